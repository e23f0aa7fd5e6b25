/*
 * Drives the command through a fake file system and compares, case by case, the JSON document and
 * what is left behind: the owner of /a/b, nothing made under the file /a/f, and nothing left open.
 */
#include "commands/fs/ensure.h"

#include <gtest/gtest.h>

#include "fake_fs.h"

TEST(EnsureDirWritableCommand, OptionsToDocument) {
  const struct {
    Args args;
    const char* document;
    int owner;  // of /a/b afterwards; -1: not made
  } cases[] = {
      {{"--path", "/a/b", "--username", "bob"}, R"({"result":null,"error":null,"success":true})", 501},
      {{"-path=/a/b"}, R"({"result":null,"error":null,"success":true})", 0},
      {{"--path", "/a/f/d"}, R"({"result":null,"error":{},"success":false})", -1},
      {{"--path", "/a/b", "--username", "nosuch"}, R"({"result":null,"error":{},"success":false})", 0},
      {{"--path", "/a/b", "--username", "carol"},
       R"({"result":null,"error":{"Op":"chown","Path":"/a/b","Err":1},"success":false})", 0},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.accounts["bob"] = 501;
    fs.accounts["carol"] = 502;
    // Only the change of owner to carol fails, with EPERM, shown as Err 1; /a/b has been made by
    // then and stays with owner 0.
    fs.failures["fchown /a/b 502"] = {EPERM};
    fs.AddDir("/a");
    fs.AddFile("/a/f");
    Command command = CreateEnsureDirWritableCommand(fs);
    EXPECT_EQ(command.Options->Name(), "fs.ensureDirWritable");
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(command.Run(c.args).String(), c.document) << where;
    // A failed run can leave the directory: for nosuch it is made and stays with owner 0, while
    // the path under /a/f never touches /a/b.
    ASSERT_EQ(fs.Exists("/a/b"), c.owner >= 0) << where;
    if (c.owner >= 0) {
      EXPECT_EQ(fs.Owner("/a/b"), static_cast<uint32_t>(c.owner)) << where;
    }
    EXPECT_FALSE(fs.Exists("/a/f/d")) << where;
    EXPECT_EQ(fs.open_now, 0) << where;
  }
}
