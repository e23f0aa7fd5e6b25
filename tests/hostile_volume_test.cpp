// A volume the account made: an ext4 image it built in its own file,
// storing a directory of root's and in it root's link to a directory
// outside, which root then mounts for it (as a Mac attaches any user's disk
// image, and desktop Linux mounts images and drives through udisks). The
// owners read there are the account's word: the tool, as root, hands
// nothing outside over through them, and refuses a device there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "account_image.h"
#include "hostile_fixture.h"
#include "process.h"
#include "scratch_dir.h"
#include "system_calls.h"

namespace {

constexpr uid_t kNobody = 65534;

TEST(HostileVolume, AnImageTheAccountMadeHandsNothingOutsideOver) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's loop devices and mount namespaces";
#endif
  const ImageTools tools;
  FSOPS_REQUIRE_IMAGE_TOOLS(tools);
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  // Root's outside, in the scratch: a directory with a file and a level.
  ASSERT_TRUE(MakeDir(d + "/outside"));
  ASSERT_TRUE(MakeFile(d + "/outside/secret"));
  ASSERT_TRUE(MakeDir(d + "/outside/sub"));
  ASSERT_TRUE(MakeFile(d + "/outside/sub/f"));
  // Root's mount point, and the account's home with its link to it.
  ASSERT_TRUE(MakeDir(d + "/mnt"));
  ASSERT_TRUE(MakeDir(d + "/home"));
  ASSERT_TRUE(GiveTo(d + "/home", kNobody));
  ASSERT_TRUE(MakeLinkOwnedBy(d + "/mnt", d + "/home/Library", kNobody));
  const std::map<std::string, long> outside = OwnersBelow(d + "/outside");
  ASSERT_EQ(outside.size(), 3u);

  // Each run on a fresh image, whatever the last one handed over on its
  // own: its root the account's, App and App/Data root's, App/Data a link
  // to the outside, and the account's device.
  const std::string tool = FsopsBinary();
  int images = 0;
  const auto run = [&](const std::vector<std::string>& args) {
    const std::string home = d + "/home/img" + std::to_string(++images);
    std::string image;
    ProcessResult r;
    r.status = 125;
    if (!MakeDir(home) || !GiveTo(home, kNobody)) return r;
    const ::testing::AssertionResult made = MakeAccountImage(
        tools, home, kNobody, {{"App", "", 0}, {"App/Data", d + "/outside", 0}, {"tty", "", kNobody, true}}, &image);
    if (!made) {
      r.err = made.message();
      return r;
    }
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--username", "nobody"});
    return RunOnImage(tools, image, d + "/mnt", d, argv);
  };

  // The image is in place: what the path reaches on it without a link of
  // the image's is the account's to have.
  const ProcessResult reached = run({"fs.grantWriteAccess", "--path", "home/Library/App"});
  ASSERT_NE(reached.status, 125) << "the image could not be made or mounted: " << reached.err;
  EXPECT_EQ(reached.out, SuccessDocument()) << reached.err;

  // Paths relative to the scratch, whose chain from the working directory
  // is root's alone: only the volume decides.
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool refused;  // otherwise harmless: nothing outside changes
    const char* named = nullptr;  // the path a refused grant names, when not the one given
  } cases[] = {
      {"the link last", {"fs.grantWriteAccess", "--path", "home/Library/App/Data/"}, true},
      {"the link last, recursive", {"fs.grantWriteAccess", "--path", "home/Library/App/Data/", "--recursive"}, true},
      {"the link in the middle", {"fs.grantWriteAccess", "--path", "home/Library/App/Data/sub"}, true},
      {"the link in the middle, recursive",
       {"fs.grantWriteAccess", "--path", "home/Library/App/Data/sub", "--recursive"}, true},
      {"ensure, the link in the middle", {"fs.ensureDirWritable", "--path", "home/Library/App/Data/newdir"}, true},
      {"ensure, the link last", {"fs.ensureDirWritable", "--path", "home/Library/App/Data"}, true},
      {"ensure, the link last with a separator", {"fs.ensureDirWritable", "--path", "home/Library/App/Data/"}, true},
      {"the link itself", {"fs.grantWriteAccess", "--path", "home/Library/App/Data"}, false},
      {"the link itself, recursive", {"fs.grantWriteAccess", "--path", "home/Library/App/Data", "--recursive"},
       false},
      {"the account's device there", {"fs.grantWriteAccess", "--path", "home/Library/tty"}, true},
      {"the account's device in the tree", {"fs.grantWriteAccess", "--path", "home/Library/", "--recursive"}, true,
       "home/Library/tty"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    ASSERT_NE(r.status, 125) << c.what << ": the image could not be made or mounted: " << r.err;
    if (c.refused) {
      EXPECT_NE(r.out.find("\"success\":false"), std::string::npos) << c.what << ": " << r.out << r.err;
    }
    if (std::string(c.args[0]) == "fs.grantWriteAccess" && c.refused) {
      EXPECT_EQ(r.out, PathFailureDocument("chown", c.named ? c.named : c.args[2], EPERM)) << c.what;
    }
    EXPECT_EQ(OwnerDifferences(outside, OwnersBelow(d + "/outside")), "") << c.what << ": " << r.out;
  }
}

}  // namespace
