// The tool's own path resolution against the kernel's: for each path of a
// scratch tree full of links, resolving it element by element must reach the
// object stat (or lstat) reaches, or fail with the error number they fail
// with. Run in the scratch directory, so relative paths start there.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "commands/fs/ownership/resolve_path.h"
#include "ownership_fixture.h"
#include "platform/fs.h"
#include "system_calls.h"

namespace {

// stat (`follow`) or lstat of `path`: 0 or the error number. A lookup that
// the kernel restarts, because its lock-free walk met a mount or unmount
// anywhere on the machine (other tests make them), goes on counting the
// links the abandoned walk followed: a path of more than 20 links can then
// read ELOOP once. Only a path that reads ELOOP every time has too many.
int kernelStat(const std::string& path, bool follow, struct stat* st) {
  int err = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    err = (follow ? stat(path.c_str(), st) : lstat(path.c_str(), st)) == 0 ? 0 : errno;
    if (err != ELOOP) break;
  }
  return err;
}

class ResolveLikeTheKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(Succeeds(getcwd(cwd_, sizeof cwd_)));
    const std::string d = dir_.path();
    ASSERT_TRUE(MakeDir(d + "/d"));
    ASSERT_TRUE(MakeFile(d + "/d/f"));
    ASSERT_TRUE(MakeDir(d + "/d/sub"));
    ASSERT_TRUE(MakeLink("..", d + "/d/sub/up"));
    ASSERT_TRUE(MakeLink("d", d + "/l_dir"));
    ASSERT_TRUE(MakeLink("d/f", d + "/l_file"));
    ASSERT_TRUE(MakeLink("d/f/", d + "/l_slash"));
    ASSERT_TRUE(MakeLink(d + "/d", d + "/abs"));
    ASSERT_TRUE(MakeLink("missing", d + "/dangling"));
    ASSERT_TRUE(MakeLink("loop", d + "/loop"));
    ASSERT_TRUE(MakeLink("loop_b", d + "/loop_a"));
    ASSERT_TRUE(MakeLink("loop_a", d + "/loop_b"));
    ASSERT_TRUE(MakeLink("l_dir/sub/up/sub", d + "/via"));
    // c0 -> c1 -> ... -> c40 -> d: 41 links from c0, 40 from c1.
    for (int i = 0; i < 41; ++i) {
      std::string target = i == 40 ? "d" : "c" + std::to_string(i + 1);
      ASSERT_TRUE(MakeLink(target, d + "/c" + std::to_string(i)));
    }
    ASSERT_TRUE(Succeeds(chdir(d.c_str())));
  }
  void TearDown() override { ASSERT_TRUE(Succeeds(chdir(cwd_))); }

  ScratchDir dir_;
  char cwd_[PATH_MAX];
};

TEST_F(ResolveLikeTheKernel, EveryPathReachesWhatStatAndLstatReach) {
  std::vector<std::string> relative = {
      "d", "d/", "d/.", "d/..", "d/./f", "d//sub///", "./d", ".", "..", "d/f", "d/f/", "d/f/.", "d/f/x",
      "d/f/..", "l_dir", "l_dir/", "l_dir/f", "l_dir/..", "l_dir/../d", "l_dir/sub/up", "l_dir/sub/up/",
      "l_dir/sub/up/..", "d/sub/up/sub/up/f", "l_file", "l_file/", "l_slash", "abs", "abs/", "abs/f",
      "abs/../l_dir/f", "dangling", "dangling/", "dangling/x", "loop", "loop/", "loop/x", "loop_a", "loop_a/",
      "via", "via/..", "missing", "missing/", "missing/x", "c0", "c0/", "c1", "c1/", "c1/f", "c2/sub/up",
      std::string(256, 'n'), "d/" + std::string(256, 'n'),
  };
  std::vector<std::string> paths = relative;
  for (const std::string& r : relative) paths.push_back(dir_.path() + "/" + r);
  paths.push_back("/");
  paths.push_back("//");
  paths.push_back("/..");
  paths.push_back("");
  std::string deep = dir_.path();
  while (deep.size() < PATH_MAX) deep += "/d/..";
  paths.push_back(deep);  // a path text beyond the limit

  platform::FileSystem& fs = platform::SystemFileSystem();
  for (const std::string& path : paths) {
    for (bool follow : {true, false}) {
      struct stat st;
      const int want = kernelStat(path, follow, &st);
      ResolvedPath got;
      const int err = resolvePath(fs, path, follow, &got);
      const std::string what = path.substr(0, 80) + (follow ? " (stat)" : " (lstat)");
      ASSERT_EQ(err, want) << what << ": the tool's " << ErrnoText(err) << ", the kernel's " << ErrnoText(want);
      if (err != 0) continue;
      EXPECT_EQ(got.Entry.Info.Dev, static_cast<uint64_t>(st.st_dev)) << what;
      EXPECT_EQ(got.Entry.Info.Ino, static_cast<uint64_t>(st.st_ino)) << what;
      EXPECT_EQ(got.Entry.Info.IsDir, S_ISDIR(st.st_mode)) << what;
      EXPECT_EQ(got.Entry.Info.IsLink, S_ISLNK(st.st_mode)) << what;
      struct stat own;
      const int ownErr = kernelStat(path, false, &own);
      ASSERT_EQ(ownErr, 0) << what << ": " << ErrnoText(ownErr);
      EXPECT_EQ(got.LastIsLink, S_ISLNK(own.st_mode)) << what;
      // Every link here is root's, or the test's own account's and leads to
      // that account's objects.
      EXPECT_FALSE(got.Untrusted) << what;
    }
  }
}

TEST_F(ResolveLikeTheKernel, AnotherAccountsLinkToWhatItDoesNotOwnIsUntrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  const Account nobody = Nobody();
  if (!nobody.found) GTEST_SKIP() << "no account named nobody on this machine";
  const std::string d = dir_.path();
  ASSERT_TRUE(MakeDir(d + "/home"));
  ASSERT_TRUE(Succeeds(chown((d + "/home").c_str(), nobody.uid, nobody.gid)));
  ASSERT_TRUE(MakeDir(d + "/home/mine"));
  ASSERT_TRUE(Succeeds(chown((d + "/home/mine").c_str(), nobody.uid, nobody.gid)));
  const struct {
    const char* name;
    const char* target;
    bool untrusted;
  } links[] = {
      {"home/out", "../d", true},        // to root's directory
      {"home/own", "mine", false},       // to its own directory
      {"home/via", "out/sub", true},     // through its untrusted link
      {"home/root", "../l_dir", true},   // to root's link to root's directory
  };
  for (const auto& l : links) {
    ASSERT_TRUE(MakeLink(l.target, d + "/" + l.name));
    ASSERT_TRUE(Succeeds(lchown((d + "/" + l.name).c_str(), nobody.uid, nobody.gid)));
  }
  for (const auto& l : links) {
    for (const std::string& path : {std::string(l.name), std::string(l.name) + "/", std::string(l.name) + "/."}) {
      ResolvedPath got;
      ASSERT_EQ(resolvePath(platform::SystemFileSystem(), path, true, &got), 0) << path;
      EXPECT_EQ(got.Untrusted, l.untrusted) << path;
    }
  }
  // Not followed, a final link decides nothing.
  ResolvedPath itself;
  ASSERT_EQ(resolvePath(platform::SystemFileSystem(), "home/out", false, &itself), 0);
  EXPECT_FALSE(itself.Untrusted);
  EXPECT_TRUE(itself.LastIsLink);
}

}  // namespace
