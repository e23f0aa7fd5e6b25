// fs.ensureDirWritable and fs.grantWriteAccess through the real binary:
// creation, modes and failures as any account, owner changes for real as root
// with the real account `nobody`; owners and modes are read back with lstat
// afterwards.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ownership_fixture.h"
#include "process.h"
#include "system_calls.h"

namespace {

const char kSuccess[] = "{\"result\":null,\"error\":null,\"success\":true}\n";
const char kMessageFailure[] = "{\"result\":null,\"error\":{},\"success\":false}\n";

std::string PathFailureDoc(const std::string& op, const std::string& path, int err) {
  return "{\"result\":null,\"error\":{\"Op\":\"" + op + "\",\"Path\":\"" + path + "\",\"Err\":" +
         std::to_string(err) + "},\"success\":false}\n";
}

// What needs no owner change to another account (creation, modes, failures)
// runs as whoever runs the tests, and finds entries owned by that account.
class OwnershipAnyAccount : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  ProcessResult Ensure(const std::string& path, const std::string& user, int umask = 022,
                       const ProcessOptions& base = {}) {
    ProcessOptions o = base;
    o.umask = umask;
    std::vector<std::string> args{"fs.ensureDirWritable", "--path", path};
    if (!user.empty()) args.insert(args.end(), {"--username", user});
    return RunFsops(args, o);
  }

  ProcessResult GrantTo(const std::string& user, const std::string& path, bool recursive,
                        const ProcessOptions& o = {}) {
    std::vector<std::string> args{"fs.grantWriteAccess", "--path", path, "--username", user};
    if (recursive) args.push_back("--recursive");
    return RunFsops(args, o);
  }

  // The owner of what the tests make.
  static long Me() { return static_cast<long>(geteuid()); }

  ScratchDir dir_;
};

// Hands entries to the real account nobody, which needs root.
class Ownership : public OwnershipAnyAccount {
 protected:
  void SetUp() override {
    nobody_ = Nobody();
    if (const char* why = AsRootForNobody::WhyNot(nobody_)) GTEST_SKIP() << why;
    OwnershipAnyAccount::SetUp();
  }

  ProcessResult Grant(const std::string& path, bool recursive, const ProcessOptions& o = {}) {
    return GrantTo("nobody", path, recursive, o);
  }

  long nobody() const { return static_cast<long>(nobody_.uid); }

  Account nobody_;
};

ProcessOptions InDirectory(const std::string& cwd) {
  ProcessOptions o;
  o.cwd = cwd;
  return o;
}

TEST_F(OwnershipAnyAccount, EnsureCreatesLevelsWithModeUnderTheCreationMask) {
  for (int mask : {022, 077}) {
    const std::string base = dir_ / ("m" + std::to_string(mask));
    ASSERT_TRUE(MakeDir(base));
    ProcessResult r = Ensure(base + "/b/c", "", mask);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSuccess);
    const long want = 0755 & ~mask;
    EXPECT_EQ(ModeOf(base + "/b"), want) << mask;
    EXPECT_EQ(ModeOf(base + "/b/c"), want) << mask;
    EXPECT_EQ(OwnerOf(base + "/b"), Me());
    EXPECT_EQ(OwnerOf(base + "/b/c"), Me());
  }
}

TEST_F(OwnershipAnyAccount, EnsureRelativePathsFromTheWorkingDirectory) {
  ASSERT_TRUE(MakeDir(dir_ / "w"));
  ASSERT_TRUE(MakeFile(dir_ / "w/file"));
  const struct {
    std::string path;                  // as given, from w
    std::vector<std::string> created;  // below the scratch directory, parents first
  } cases[] = {
      {"a", {"w/a"}},
      {"b/c", {"w/b", "w/b/c"}},  // one level above the last, then the last
      {"d/e/f/", {"w/d", "w/d/e", "w/d/e/f"}},
      {"./g/h", {"w/g", "w/g/h"}},
      {"i//j", {"w/i", "w/i/j"}},
      {"k/../l", {"w/k", "w/l"}},
  };
  for (const auto& c : cases) {
    ProcessResult r = Ensure(c.path, "", 022, InDirectory(dir_ / "w"));
    EXPECT_EQ(r.status, 0) << c.path;
    EXPECT_EQ(r.err, "") << c.path;
    EXPECT_EQ(r.out, kSuccess) << c.path;
    for (const std::string& made : c.created) {
      EXPECT_EQ(ModeOf(dir_ / made), 0755) << c.path << ": " << made;
      EXPECT_EQ(OwnerOf(dir_ / made), Me()) << c.path << ": " << made;
    }
  }
  // Relative failures: below a file, and a file where the directory should be.
  for (const char* path : {"file/x", "file", "a/../file/y"}) {
    EXPECT_EQ(Ensure(path, "", 022, InDirectory(dir_ / "w")).out, kMessageFailure) << path;
  }
  // Above the working directory there is no level a ".." was entered from:
  // nothing is created there.
  EXPECT_EQ(Ensure("../up/x", "", 022, InDirectory(dir_ / "w")).out, kMessageFailure);
  EXPECT_EQ(OwnerOf(dir_ / "up"), -1);
  EXPECT_EQ(OwnerOf(dir_ / "w/file/x"), -1);
}

TEST_F(OwnershipAnyAccount, EnsureLeavesAnExistingDirectoryAlone) {
  ASSERT_TRUE(MakeDir(dir_ / "e", 0700));
  ASSERT_TRUE(Succeeds(chmod((dir_ / "e").c_str(), 0700)));
  EXPECT_EQ(Ensure(dir_ / "e", "").out, kSuccess);
  EXPECT_EQ(ModeOf(dir_ / "e"), 0700);
  EXPECT_EQ(OwnerOf(dir_ / "e"), Me());
}

TEST_F(OwnershipAnyAccount, EnsureFailures) {
  ASSERT_TRUE(MakeFile(dir_ / "f"));
  ASSERT_TRUE(MakeLink(dir_ / "missing", dir_ / "dangling"));
  const struct {
    std::string path;
    std::string user;
  } cases[] = {
      {dir_ / "f", ""},           // exists, not a directory
      {dir_ / "f/d", ""},         // a level is not a directory
      {dir_ / "dangling", ""},    // a link to nothing
      {"", ""},                   // no path
      {dir_ / "new", "nosuch"},   // no such account
  };
  for (const auto& c : cases) {
    ProcessResult r = Ensure(c.path, c.user);
    EXPECT_EQ(r.status, 0) << c.path;
    EXPECT_EQ(r.out, kMessageFailure) << c.path;
    EXPECT_EQ(r.err, "") << c.path;
  }
  EXPECT_EQ(OwnerOf(dir_ / "missing"), -1);  // nothing made through the link
  // Made before the account was looked up; it stays, the process's own.
  EXPECT_EQ(OwnerOf(dir_ / "new"), Me());
}

TEST_F(OwnershipAnyAccount, GrantFailures) {
  const struct passwd* self = getpwuid(geteuid());
  if (self == nullptr) GTEST_SKIP() << "the account running the tests has no name";
  const std::string me_name = self->pw_name;
  ASSERT_TRUE(MakeDir(dir_ / "d"));
  const std::string nope = dir_ / "nope";
  EXPECT_EQ(GrantTo(me_name, nope, true).out, PathFailureDoc("chown", nope, ENOENT));
  EXPECT_EQ(GrantTo(me_name, "", true).out, PathFailureDoc("chown", "", ENOENT));
  // A relative path is named as given.
  for (const char* path : {"nope", "./d/nope", "d/../nope/x"}) {
    EXPECT_EQ(GrantTo(me_name, path, true, InDirectory(dir_.path())).out, PathFailureDoc("chown", path, ENOENT))
        << path;
  }
  // No such account, or none given: nothing changes.
  const std::string d = dir_ / "d";
  EXPECT_EQ(RunFsops({"fs.grantWriteAccess", "--path", d, "--username", "nosuch", "--recursive"}).out,
            kMessageFailure);
  EXPECT_EQ(RunFsops({"fs.grantWriteAccess", "--path", d, "--recursive"}).out, kMessageFailure);
  EXPECT_EQ(OwnerOf(d), Me());
}

TEST_F(Ownership, EnsureWithAccountHandsOverOnlyTheDirectory) {
  ProcessResult r = Ensure(dir_ / "b/c", "nobody");
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(OwnerOf(dir_ / "b/c"), nobody());
  EXPECT_EQ(OwnerOf(dir_ / "b"), 0);
  EXPECT_EQ(OwnerOf(dir_.path()), 0);

  // The same from a working directory, with a relative path.
  r = Ensure("x/y", "nobody", 022, InDirectory(dir_.path()));
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(OwnerOf(dir_ / "x/y"), nobody());
  EXPECT_EQ(OwnerOf(dir_ / "x"), 0);
}

TEST_F(Ownership, EnsureOnALinkToADirectoryHandsOverItsTarget) {
  ASSERT_TRUE(MakeDir(dir_ / "target"));
  ASSERT_TRUE(MakeLink(dir_ / "target", dir_ / "l"));
  EXPECT_EQ(Ensure(dir_ / "l", "nobody").out, kSuccess);
  EXPECT_EQ(OwnerOf(dir_ / "target"), nobody());
  EXPECT_EQ(OwnerOf(dir_ / "l"), 0);
}

TEST_F(Ownership, GrantWithoutRecursiveChangesOnlyThePath) {
  ASSERT_TRUE(MakeDir(dir_ / "d"));
  ASSERT_TRUE(MakeFile(dir_ / "d/a"));
  EXPECT_EQ(Grant(dir_ / "d", false).out, kSuccess);
  EXPECT_EQ(OwnerOf(dir_ / "d"), nobody());
  EXPECT_EQ(OwnerOf(dir_ / "d/a"), 0);
}

TEST_F(Ownership, GrantRecursiveChangesLinksNotTheirTargets) {
  const std::string out = dir_ / "outside";
  ASSERT_TRUE(MakeDir(out));
  ASSERT_TRUE(MakeFile(out + "/o"));
  const std::string d = dir_ / "d";
  ASSERT_TRUE(MakeDir(d));
  ASSERT_TRUE(MakeFile(d + "/file"));
  ASSERT_TRUE(MakeDir(d + "/sub"));
  ASSERT_TRUE(MakeFile(d + "/sub/inner"));
  ASSERT_TRUE(MakeDir(d + "/sub/empty"));
  ASSERT_TRUE(MakeLink(d + "/sub", d + "/in"));
  ASSERT_TRUE(MakeLink(out, d + "/outdir"));
  ASSERT_TRUE(MakeLink(out + "/o", d + "/outfile"));
  ASSERT_TRUE(MakeLink(dir_ / "nothing", d + "/dangling"));

  ProcessResult r = Grant(d, true);
  EXPECT_EQ(r.out, kSuccess);
  for (const char* p : {"", "/file", "/sub", "/sub/inner", "/sub/empty", "/in", "/outdir", "/outfile", "/dangling"}) {
    EXPECT_EQ(OwnerOf(d + p), nobody()) << p;
  }
  EXPECT_EQ(OwnerOf(out), 0);
  EXPECT_EQ(OwnerOf(out + "/o"), 0);
}

// A socket of root's in the tree: on Linux it changes owner through a path
// descriptor like any entry; under the macOS rules, where it cannot be
// opened, it is refused and keeps its owner. Root's device is refused under
// both, as the top.
TEST_F(Ownership, RootsSocketsAndDevicesFollowTheSystemsRules) {
  const std::string d = dir_ / "d";
  ASSERT_TRUE(MakeDir(d));
  const std::string sock = d + "/sock", dev = dir_ / "dev";
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr), 0) << errno;
  close(listener);
  ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << errno;  // like /dev/null, in scratch space
  ProcessResult walked = Grant(d, true);
  ProcessResult top = Grant(dev, false);
  EXPECT_EQ(top.out, "{\"result\":null,\"error\":{\"Op\":\"chown\",\"Path\":\"" + dev +
                         "\",\"Err\":1},\"success\":false}\n");
  EXPECT_EQ(OwnerOf(dev), 0);
#ifdef FSOPS_MACOS_RULES
  EXPECT_EQ(walked.out, "{\"result\":null,\"error\":{\"Op\":\"chown\",\"Path\":\"" + sock +
                            "\",\"Err\":1},\"success\":false}\n");
  EXPECT_EQ(OwnerOf(sock), 0);
#else
  EXPECT_EQ(walked.out, kSuccess);
  EXPECT_EQ(OwnerOf(sock), nobody());
#endif
}

TEST_F(Ownership, GrantRelativePathsFromTheWorkingDirectory) {
  const std::string out = dir_ / "outside";
  ASSERT_TRUE(MakeDir(out));
  ASSERT_TRUE(MakeFile(out + "/o"));
  const std::string t = dir_ / "w/t";
  ASSERT_TRUE(MakeDir(dir_ / "w"));
  ASSERT_TRUE(MakeDir(t));
  ASSERT_TRUE(MakeFile(t + "/f"));
  ASSERT_TRUE(MakeDir(t + "/sub"));
  ASSERT_TRUE(MakeFile(t + "/sub/g"));
  ASSERT_TRUE(MakeLink(out, t + "/abs"));
  ASSERT_TRUE(MakeLink("../../../outside", t + "/sub/rel"));
  const char* inside[] = {"", "/f", "/sub", "/sub/g", "/abs", "/sub/rel"};

  const struct {
    std::string cwd;  // below the scratch directory
    std::string path;
  } cases[] = {
      {"w", "t"}, {"w", "./t/"}, {"w/t", "."}, {"w", "t//sub/.."}, {"w", "t/sub/../../t"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RunProgram({"/bin/chown", "-R", "root", t}).status, 0);
    ProcessResult r = Grant(c.path, true, InDirectory(dir_ / c.cwd));
    EXPECT_EQ(r.out, kSuccess) << c.cwd << " " << c.path;
    for (const char* p : inside) EXPECT_EQ(OwnerOf(t + p), nobody()) << c.cwd << " " << c.path << ": " << p;
    EXPECT_EQ(OwnerOf(out), 0) << c.path;
    EXPECT_EQ(OwnerOf(out + "/o"), 0) << c.path;
  }

  // A ".." above the working directory returns to no level it came from.
  ASSERT_EQ(RunProgram({"/bin/chown", "-R", "root", t}).status, 0);
  EXPECT_EQ(Grant("../../t", true, InDirectory(dir_ / "w/t/sub")).out,
            "{\"result\":null,\"error\":{\"Op\":\"chown\",\"Path\":\"../../t\",\"Err\":1},\"success\":false}\n");
  for (const char* p : inside) EXPECT_EQ(OwnerOf(t + p), 0) << p;

  ASSERT_EQ(RunProgram({"/bin/chown", "-R", "root", t}).status, 0);
  EXPECT_EQ(Grant("t/f", false, InDirectory(dir_ / "w")).out, kSuccess);
  EXPECT_EQ(OwnerOf(t + "/f"), nobody());
  EXPECT_EQ(OwnerOf(t), 0);

  // A failure below a relative top names the entry by the reduced path: run
  // as nobody, who owns the tree but may not list one of its directories.
  ASSERT_EQ(RunProgram({"/bin/chown", "-R", "nobody", t}).status, 0);
  ASSERT_TRUE(MakeDir(t + "/locked", 0));
  ASSERT_TRUE(Succeeds(chown((t + "/locked").c_str(), nobody_.uid, nobody_.gid)));
  ProcessOptions as_nobody = InDirectory(dir_ / "w");
  as_nobody.uid = static_cast<int>(nobody_.uid);
  as_nobody.gid = static_cast<int>(nobody_.gid);
  EXPECT_EQ(Grant("./t/", true, as_nobody).out, PathFailureDoc("open", "t/locked", EACCES));
  as_nobody.cwd = t;
  EXPECT_EQ(Grant(".", true, as_nobody).out, PathFailureDoc("open", "locked", EACCES));
  EXPECT_EQ(OwnerOf(out), 0);
}

TEST_F(Ownership, GrantOnALinkAsTop) {
  const std::string e = dir_ / "e";
  ASSERT_TRUE(MakeDir(e));
  ASSERT_TRUE(MakeFile(e + "/a"));
  ASSERT_TRUE(MakeDir(e + "/sub"));
  ASSERT_TRUE(MakeFile(e + "/sub/b"));
  ASSERT_TRUE(MakeLink(e, dir_ / "l"));

  // Examined as a link: its target changes, nothing below it.
  EXPECT_EQ(Grant(dir_ / "l", true).out, kSuccess);
  EXPECT_EQ(OwnerOf(e), nobody());
  EXPECT_EQ(OwnerOf(dir_ / "l"), 0);
  EXPECT_EQ(OwnerOf(e + "/a"), 0);
  EXPECT_EQ(OwnerOf(e + "/sub"), 0);

  // With a trailing separator the walk lists through it.
  EXPECT_EQ(Grant(dir_ / "l/", true).out, kSuccess);
  EXPECT_EQ(OwnerOf(e + "/a"), nobody());
  EXPECT_EQ(OwnerOf(e + "/sub"), nobody());
  EXPECT_EQ(OwnerOf(e + "/sub/b"), nobody());
  EXPECT_EQ(OwnerOf(dir_ / "l"), 0);
}

TEST_F(Ownership, GrantRecursiveOnAFile) {
  ASSERT_TRUE(MakeFile(dir_ / "f"));
  EXPECT_EQ(Grant(dir_ / "f", true).out, kSuccess);
  EXPECT_EQ(OwnerOf(dir_ / "f"), nobody());
}

TEST_F(Ownership, NamesAreVisitedInByteOrder) {
  // B, a, b: the walk stops in a (a path too long below it), so what
  // changed tells the order: B and a before the failure, b after it.
  const std::string d = dir_ / "d";
  ASSERT_TRUE(MakeDir(d));
  ASSERT_TRUE(MakeFile(d + "/b"));
  ASSERT_TRUE(MakeDir(d + "/a"));
  ASSERT_TRUE(MakeFile(d + "/B"));
  size_t levels = 0;
  const std::string too_long = MakeChainBeyondPathMax(d + "/a", "x", "", &levels);
  ASSERT_FALSE(too_long.empty());

  ProcessResult r = Grant(d, true);
  EXPECT_EQ(r.out, PathFailureDoc("lstat", too_long, ENAMETOOLONG));
  EXPECT_EQ(OwnerOf(d + "/B"), nobody());
  EXPECT_EQ(OwnerOf(d + "/a"), nobody());
  EXPECT_EQ(OwnerOf(d + "/a/x"), nobody());
  EXPECT_EQ(OwnerOf(d + "/b"), 0);
}

TEST_F(Ownership, UnprivilegedRunIsRefusedAndChangesNothing) {
  const std::string d = dir_ / "d";
  ASSERT_TRUE(MakeDir(d));
  ASSERT_TRUE(MakeFile(d + "/a"));
  ProcessOptions as_nobody;
  as_nobody.uid = static_cast<int>(nobody_.uid);
  as_nobody.gid = static_cast<int>(nobody_.gid);
  ProcessResult r = Grant(d, true, as_nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, PathFailureDoc("chown", d, EPERM));
  EXPECT_EQ(OwnerOf(d), 0);
  EXPECT_EQ(OwnerOf(d + "/a"), 0);

  ProcessResult root = RunFsops({"fs.grantWriteAccess", "--path", d, "--username", "root"}, as_nobody);
  EXPECT_EQ(root.out, PathFailureDoc("chown", d, EPERM));
  EXPECT_EQ(OwnerOf(d), 0);
}

TEST_F(Ownership, TreeDeeperThanThePathLimitUnderALowDescriptorLimit) {
  // Each level holds a file 0 before its directory a; the walk changes
  // everything in its order until the first path text that is too long.
  const std::string d = dir_ / "deep";
  ASSERT_TRUE(MakeDir(d));
  ASSERT_TRUE(MakeFile(d + "/z"));  // after the chain in the walk's order
  size_t levels = 0;
  const std::string too_long = MakeChainBeyondPathMax(d, "a", "0", &levels);
  ASSERT_FALSE(too_long.empty());
  ASSERT_GT(levels, PATH_MAX / 4u);  // far more than 64 descriptors' worth, on macOS too

  ProcessOptions o;
  o.nofile = 64;
  ProcessResult r = Grant(d, true, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, PathFailureDoc("lstat", too_long, ENAMETOOLONG));

  // Changed: every level on the way down and its file 0, the deepest
  // directory included; unchanged: the too-long file and what comes after.
  const std::string deepest = too_long.substr(0, too_long.size() - 2);
  std::string p = d;
  size_t checked = 0;
  for (; p.size() < deepest.size() && p.size() + 2 < PATH_MAX; p += "/a") {
    ASSERT_EQ(OwnerOf(p), nobody()) << p.size();
    ASSERT_EQ(OwnerOf(p + "/0"), nobody()) << p.size();
    ++checked;
  }
  EXPECT_GT(checked, PATH_MAX / 4u);
  EXPECT_EQ(OwnerOf(d + "/z"), 0);
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(Succeeds(fd));
  for (size_t i = 1; i < levels; ++i) {
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(Succeeds(next)) << "level " << i;
    close(fd);
    fd = next;
  }
  struct stat st;
  ASSERT_TRUE(Succeeds(fstat(fd, &st)));
  EXPECT_EQ(static_cast<long>(st.st_uid), nobody());  // the deepest directory
  ASSERT_TRUE(Succeeds(fstatat(fd, "0", &st, AT_SYMLINK_NOFOLLOW)));
  EXPECT_EQ(static_cast<long>(st.st_uid), 0);  // the too-long entry
  close(fd);
}

TEST_F(Ownership, DeepTreeWalkedBackUpUnderALowDescriptorLimit) {
  // 300 levels, each with a file f after its directory a: the walk comes
  // back up through every level, reopening what it let go.
  const std::string d = dir_ / "deep";
  ASSERT_TRUE(MakeDir(d));
  std::string p = d;
  for (int i = 0; i < 300; ++i) {
    p += "/a";
    ASSERT_TRUE(MakeDir(p));
    ASSERT_TRUE(MakeFile(p + "/f"));
  }
  // 32 leaves room for the walk's own bound; 8 is fewer than it assumes,
  // so it must give up ancestors when the system refuses to open more.
  const char* chown_program = access("/bin/chown", X_OK) == 0 ? "/bin/chown" : "/usr/sbin/chown";  // macOS
  for (long nofile : {32L, 8L}) {
    ASSERT_EQ(RunProgram({chown_program, "-R", "root", d}).status, 0);
    ProcessOptions o;
    o.nofile = nofile;
    EXPECT_EQ(Grant(d, true, o).out, kSuccess) << nofile;
    for (p = d; p.size() <= d.size() + 600; p += "/a") {
      ASSERT_EQ(OwnerOf(p), nobody()) << nofile << " " << p.size();
      if (p != d) {
        ASSERT_EQ(OwnerOf(p + "/f"), nobody()) << nofile << " " << p.size();
      }
    }
  }
}

}  // namespace
