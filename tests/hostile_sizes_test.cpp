// Hostile sizes and exhausted resources through the real binary: paths of
// tens of thousands of levels, a small stack, few descriptors, an address
// space too small for a listing. Each run must end in a whole document with
// exit status 0.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ownership_fixture.h"
#include "process.h"

namespace {

const char kSuccess[] = "{\"result\":null,\"error\":null,\"success\":true}\n";
const char kMessageFailure[] = "{\"result\":null,\"error\":{},\"success\":false}\n";

// "a/a/.../a" with `levels` elements.
std::string Levels(size_t levels) {
  std::string path = "a";
  for (size_t i = 1; i < levels; ++i) path += "/a";
  return path;
}

// How many directories named "a" are chained below `top`, each inside the
// last; read with descriptors, since the deep ones have no path short enough.
size_t ChainDepth(const std::string& top) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t depth = 0;
  while (fd >= 0) {
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    if (fd >= 0) ++depth;
  }
  return depth;
}

class HostileSizes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  ProcessResult Ensure(const std::string& cwd, const std::string& path, ProcessOptions o = {}) {
    o.cwd = cwd;
    return RunFsops({"fs.ensureDirWritable", "--path", path}, o);
  }

  ScratchDir dir_;
};

TEST_F(HostileSizes, ThirtyThousandLevelsEndInADocument) {
  // 60 KB. Levels are made outermost first up to level 2048 (4095 bytes);
  // level 2049, 4097 bytes, is too long for the system.
  ProcessResult r = Ensure(dir_.path(), Levels(30000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kMessageFailure);
  EXPECT_EQ(ChainDepth(dir_.path()), 2048u);
}

TEST_F(HostileSizes, TimeGrowsLinearlyWithTheLevels) {
  // A run costs its start plus what it does per level, so ten times the
  // levels may cost at most ten times as long. Once in a fresh directory,
  // where as many levels are made as the system takes; once below a file
  // named "a", where no level can be made and the run's own handling of the
  // path is most of its cost. The fastest of five runs of each.
  const struct {
    const char* what;
    bool blocked;
  } setups[] = {{"fresh directory", false}, {"a file at the first level", true}};
  for (const auto& setup : setups) {
    auto fastest = [&](size_t levels) {
      const std::string path = Levels(levels);
      double best = 1e9;
      for (int i = 0; i < 5; ++i) {
        const std::string cwd = dir_ / (std::to_string(levels) + "-" + std::to_string(i) + (setup.blocked ? "f" : "d"));
        if (!MakeDir(cwd) || (setup.blocked && !MakeFile(cwd + "/a"))) {
          ADD_FAILURE() << cwd;
          return best;
        }
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = Ensure(cwd, path);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 0) << setup.what << ", " << levels;
        EXPECT_EQ(r.out, kMessageFailure) << setup.what << ", " << levels;
        best = std::min(best, took.count());
      }
      return best;
    };
    const double few = fastest(6000);
    const double many = fastest(60000);
    EXPECT_LE(many, 10 * few) << setup.what << ": 6,000 levels " << few << " s, 60,000 levels " << many << " s";
  }
}

TEST_F(HostileSizes, ThousandLevelsWithASmallStack) {
  // 2 KB, well within the system's limit: every level is made.
  ProcessOptions o;
  o.stack_bytes = 256 * 1024;
  ProcessResult r = Ensure(dir_.path(), Levels(1000), o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(ChainDepth(dir_.path()), 1000u);
}

TEST_F(HostileSizes, DeepTreeWithFewDescriptors) {
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  // Three descriptors are standard input, output and error: two are left
  // for the walk, which goes down 60 levels and back up again.
  const std::string top = dir_ / "deep";
  ASSERT_TRUE(MakeDir(top));
  std::vector<std::string> entries{top};
  std::string p = top;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(MakeFile(p + "/f"));
    p += "/a";
    ASSERT_TRUE(MakeDir(p));
    entries.push_back(p + "/../f");
    entries.push_back(p);
  }
  ASSERT_TRUE(MakeFile(p + "/z"));
  entries.push_back(p + "/z");
  ProcessOptions o;
  o.nofile = 5;
#ifdef FSOPS_SANITIZED
  // UndefinedBehaviorSanitizer checks that memory is readable through a
  // pipe the first time it meets a class (the walk's directory stream):
  // without two descriptors to spare it reports the object as invalid. The
  // walk still has four, against 60 levels.
  o.nofile += 2;
#endif
  // Files changed within the last seconds are watched for link changes
  // through a queue of the run's own, which takes a descriptor once.
  o.nofile += 1;
#ifdef FSOPS_MACOS_RULES
  // macOS waits for renames in a directory through a stream of its own,
  // which takes one descriptor more while a file is checked.
  o.nofile += 1;
#endif
  ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", top, "--username", "nobody", "--recursive"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kSuccess);
  for (const std::string& e : entries) EXPECT_EQ(OwnerOf(e), static_cast<long>(nobody.uid)) << e;
}

// The address space is cut at a sweep of sizes, from the least the binary
// starts with up to one that holds the whole listing. Every run must end in
// a whole document: the listing's own failure where its names ran out of
// room, a message failure where memory ran out elsewhere, success where it
// did not run out.
TEST_F(HostileSizes, ListingUnderAnAddressSpaceLimitEndsInADocument) {
#ifdef FSOPS_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can leave the tool room to run";
#endif
  // The test's own account, so that no owner actually changes hands.
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_TRUE(pw);
  const std::string user = pw->pw_name;
  // 40,000 names of 255 bytes: 10 MB of names in one directory.
  const std::string wide = dir_ / "wide";
  ASSERT_TRUE(MakeDir(wide));
  int fd = open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 40000; ++i) {
    std::string name = std::to_string(i);
    name.resize(255, 'n');
    int f = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << i;
    close(f);
  }
  close(fd);

  const std::string readdir_failure = "{\"result\":null,\"error\":{\"Op\":\"readdir\",\"Path\":\"" + wide +
                                     "\",\"Err\":" + std::to_string(ENOMEM) + "},\"success\":false}\n";
  auto run = [&](long bytes) {
    ProcessOptions o;
    o.address_space_bytes = bytes;
    return RunFsops({"fs.grantWriteAccess", "--path", wide, "--username", user, "--recursive"}, o);
  };
  // The least size the binary starts with: below it the system cannot even
  // load it (the loader ends it with 127, before any of the tool runs).
  long lo = 1 << 20, hi = 1L << 30;
  ASSERT_EQ(run(lo).status, 127);
  ASSERT_NE(run(hi).status, 127);
  while (hi - lo > 4096) {
    long mid = (lo + hi) / 2 / 4096 * 4096;
    (run(mid).status == 127 ? lo : hi) = mid;
  }

  std::map<std::string, int> seen;
  auto check = [&](long bytes) {
    ProcessResult r = run(bytes);
    EXPECT_EQ(r.status, 0) << bytes << " bytes: " << r.err;
    const bool known = r.out == kSuccess || r.out == kMessageFailure || r.out == readdir_failure;
    EXPECT_TRUE(known) << bytes << " bytes: " << r.out.substr(0, 300);
    ++seen[r.out];
    return r.out == kSuccess;
  };
  // Finely just above the least size, where even the C++ runtime found no
  // memory to spare; then by the MiB until the listing fits.
  for (long bytes = hi; bytes < hi + (1 << 20); bytes += 16384) check(bytes);
  bool fits = false;
  for (long bytes = hi + (1 << 20); !fits && bytes < hi + (256L << 20); bytes += 1 << 20) fits = check(bytes);
  EXPECT_TRUE(fits);
  EXPECT_GT(seen[readdir_failure], 0);
  EXPECT_GT(seen[kMessageFailure], 0);
}

}  // namespace
