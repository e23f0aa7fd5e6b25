/*
 * Runs the grant command in-process against a fake file system, with a fresh tree for each case. A
 * case passes an argument list, compares the output document as exact text, then checks the owner
 * of seven paths, so a change that reaches too far fails just as a missing one does. Descriptors
 * left open are counted at the end.
 */
#include "commands/fs/grant_write.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fake_trees.h"

namespace {

const char kSuccess[] = R"({"result":null,"error":null,"success":true})";

// The command as the registry builds it, over the fake: its options, the
// work and the document, in-process.
TEST(GrantWriteAccessCommand, OptionsToDocumentAndOwners) {
  const struct {
    const char* what;
    Args args;
    const char* inject;  // call to fail with EIO, or empty
    const char* document;
    std::set<std::string> handed;  // what bob owns afterwards
  } cases[] = {
      {"recursive", {"--path", "/d", "--username", "bob", "--recursive"}, "", kSuccess,
       {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}},
      {"top only", {"--path", "/d", "--username", "bob"}, "", kSuccess, {"/d"}},
      {"recursive=false", {"--path", "/d", "--username", "bob", "--recursive=false"}, "", kSuccess, {"/d"}},
      {"single dashes", {"-path=/d/b", "-username=bob", "-recursive"}, "", kSuccess, {"/d/b", "/d/b/x"}},
      {"parsing stops at a non-option", {"--path", "/d/b", "--username", "bob", "stop", "--recursive"}, "",
       kSuccess, {"/d/b"}},
      {"missing path", {"--path", "/nope", "--username", "bob"}, "",
       R"({"result":null,"error":{"Op":"chown","Path":"/nope","Err":2},"success":false})", {}},
      {"unknown account", {"--path", "/d", "--username", "nosuch", "--recursive"}, "",
       R"({"result":null,"error":{},"success":false})", {}},
      {"no account named", {"--path", "/d", "--recursive"}, "", R"({"result":null,"error":{},"success":false})",
       {}},
      {"listing fails below the top", {"--path", "/d", "--username", "bob", "--recursive"}, "readdir /d/b",
       R"({"result":null,"error":{"Op":"readdir","Path":"/d/b","Err":5},"success":false})", {"/d", "/d/a"}},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    ExampleTree(fs);
    // The failure is queued under the text of the call it should hit, such as "readdir /d/b"; EIO
    // then appears as Err 5 in the document.
    if (*c.inject) fs.failures[c.inject] = {EIO};
    Command command = CreateGrantWriteAccessCommand(fs);
    EXPECT_EQ(command.Options->Name(), "fs.grantWriteAccess");
    EXPECT_EQ(command.Run(c.args).String(), c.document) << c.what;
    for (const char* path : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l", "/etc", "/etc/passwd"}) {
      // 501 is bob, 0 the owner the tree starts with. When the listing of /d/b fails, /d and /d/a
      // are already 501 but /d/b stays 0, because a directory changes owner after its listing.
      EXPECT_EQ(fs.Owner(path), c.handed.count(path) ? 501u : 0u) << c.what << ": " << path;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

}  // namespace
