// What a caller sees from fs.getDisksInfo and fs.getDiskUsage, and whether
// their figures and listing agree with df and with the kernel's mount table.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "json_reader.h"
#include "golden_listings.h"
#include "process.h"
#include "scratch_dir.h"
#include "system_calls.h"

namespace {

// Holds one row from the tool or from a system mount table. The table readers below leave the
// sizes at 0, so rows of the two origins can be compared by name, type and options but not by
// size.
struct Disk {
  std::string device, file_system, mount, advanced_info;
  uint64_t free_size = 0, full_size = 0;
};

struct Usage {
  uint64_t free_size = 0, full_size = 0;
  bool operator==(const Usage& o) const { return free_size == o.free_size && full_size == o.full_size; }
};

// The "result" of a successful document, after checking the document's own
// shape; nothing when the run or the document is not as expected.
std::optional<JsonValue> SuccessResult(const ProcessResult& r) {
  // These expectations record a mismatch and go on, so a wrong status is reported together with
  // whatever else is wrong in the same document.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  if (r.out.empty() || r.out.back() != '\n') return std::nullopt;
  std::optional<JsonValue> doc = ParseJson(r.out);
  if (!doc || doc->kind != JsonValue::kObject) return std::nullopt;
  EXPECT_EQ(doc->Keys(), (std::vector<std::string>{"result", "error", "success"}));
  const JsonValue* error = doc->Find("error");
  const JsonValue* success = doc->Find("success");
  if (!error || error->kind != JsonValue::kNull || !success || !success->boolean) return std::nullopt;
  return *doc->Find("result");
}

// Gives nothing when the document is not a success or its result is not a list, so callers assert
// on the optional before they use the rows. An empty list is still a value.
std::optional<std::vector<Disk>> RunDisks(const std::vector<std::string>& args) {
  std::vector<std::string> full{"fs.getDisksInfo"};
  full.insert(full.end(), args.begin(), args.end());
  std::optional<JsonValue> result = SuccessResult(RunFsops(full));
  if (!result || result->kind != JsonValue::kArray) return std::nullopt;
  std::vector<Disk> disks;
  for (const JsonValue& e : result->elements) {
    // Comparing the key list pins the order of the fields as well as their names.
    EXPECT_EQ(e.Keys(),
              (std::vector<std::string>{"device", "freeSize", "fileSystem", "fullSize", "mount", "advancedInfo"}));
    if (e.Keys().size() != 6) return std::nullopt;
    Disk d;
    d.device = e.Find("device")->text;
    d.free_size = e.Find("freeSize")->number;
    d.file_system = e.Find("fileSystem")->text;
    d.full_size = e.Find("fullSize")->number;
    d.mount = e.Find("mount")->text;
    d.advanced_info = e.Find("advancedInfo")->text;
    disks.push_back(d);
  }
  return disks;
}

std::optional<Usage> RunUsage(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  std::vector<std::string> full{"fs.getDiskUsage"};
  full.insert(full.end(), args.begin(), args.end());
  std::optional<JsonValue> result = SuccessResult(RunFsops(full, options));
  if (!result || result->kind != JsonValue::kObject) return std::nullopt;
  EXPECT_EQ(result->Keys(), (std::vector<std::string>{"freeSize", "fullSize"}));
  if (result->Keys().size() != 2) return std::nullopt;
  return Usage{result->Find("freeSize")->number, result->Find("fullSize")->number};
}

// Whether a figure `d` taken between two runs of the tool (a, then b) fits
// them: equal when the file system stood still, between the two when other
// writers moved it.
bool Fits(uint64_t a, uint64_t d, uint64_t b) {
  // Two runs at 100 demand exactly 100 in between, while runs at 100 and 90 accept anything from
  // 90 to 100, ends included. A figure that moved away and came back between the runs is refused,
  // which is why the callers try several times.
  if (a == b) return d == a;
  return d >= std::min(a, b) && d <= std::max(a, b);
}

TEST(DiskUsageProcess, FailureDocuments) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_EQ(RunProgram({"/usr/bin/touch", file}).status, 0);
  const std::string enoent = "{\"result\":null,\"error\":2,\"success\":false}\n";
  // Error 2 is ENOENT, a name that does not exist; 20 is ENOTDIR, given because a regular file is
  // used as a directory. In the row with two paths, "/" would succeed if the first one counted.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"fs.getDiskUsage", "--path", dir.path() + "/missing"}, enoent},
      {{"fs.getDiskUsage"}, enoent},           // the empty path
      {{"fs.getDiskUsage", "--path="}, enoent},
      {{"fs.getDiskUsage", "/"}, enoent},      // "/" is not an option: the path stays empty
      {{"fs.getDiskUsage", "--path", "/", "--path", dir.path() + "/missing"}, enoent},  // the last counts
      {{"fs.getDiskUsage", "--path", file + "/below"}, "{\"result\":null,\"error\":20,\"success\":false}\n"},
      {{"-p", "fs.getDiskUsage", "--path", dir.path() + "/missing"},
       "{\n  \"result\": null,\n  \"error\": 2,\n  \"success\": false\n}\n"},
      {{"fs.getDiskUsage", "--path", dir.path() + "/missing", "--pretty"},
       "{\n  \"result\": null,\n  \"error\": 2,\n  \"success\": false\n}\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunFsops(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_EQ(r.err, "") << where;
    EXPECT_EQ(r.out, c.out) << where;
  }
}

TEST(DiskUsageProcess, OptionDiagnostics) {
  // Unlike the failures above, a bad option ends the process with status 2 and no document at all.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"fs.getDiskUsage", "--path"}, std::string("flag needs an argument: -path\n") + kDiskUsageUsage},
      {{"fs.getDisksInfo", "--all=yes"},
       std::string("invalid boolean value \"yes\" for -all: parse error\n") + kDisksUsage},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunFsops(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(r.err, c.err) << where;
  }
}

TEST(DiskUsageProcess, SizesOfTheHoldingFileSystem) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_EQ(RunProgram({"/usr/bin/touch", file}).status, 0);

  // A file gives the figures of its directory's file system.
  bool agreed = false;
  // Free space may move while the test runs, so the directory's run is bracketed by two runs on
  // the file. Only the free figure gets further attempts: the total has to agree every time, since
  // one file system holds both paths.
  for (int attempt = 0; attempt < 10 && !agreed; ++attempt) {
    std::optional<Usage> a = RunUsage({"--path", file});
    std::optional<Usage> b = RunUsage({"--path", dir.path()});
    std::optional<Usage> c = RunUsage({"--path", file});
    ASSERT_TRUE(a && b && c);
    EXPECT_GT(b->full_size, 0u);
    EXPECT_LE(b->free_size, b->full_size);
    EXPECT_EQ(a->full_size, b->full_size);
    agreed = Fits(a->free_size, b->free_size, c->free_size);
  }
  EXPECT_TRUE(agreed);

  // The last --path counts; what follows the options is ignored.
  std::optional<Usage> last = RunUsage({"--path", dir.path() + "/missing", "--path", dir.path(), "extra"});
  ASSERT_TRUE(last);
  EXPECT_GT(last->full_size, 0u);

  // The pattern fixes the indented layout down to its spaces. Free space may be 0 but the total
  // may not, and neither number may have a leading zero.
  ProcessResult pretty = RunFsops({"-p", "fs.getDiskUsage", "--path", dir.path()});
  EXPECT_EQ(pretty.status, 0);
  EXPECT_TRUE(std::regex_match(pretty.out, std::regex("\\{\n  \"result\": \\{\n    \"freeSize\": (0|[1-9][0-9]*),\n"
                                                       "    \"fullSize\": [1-9][0-9]*\n  \\},\n  \"error\": null,\n"
                                                       "  \"success\": true\n\\}\n")))
      << pretty.out;
}

TEST(DiskUsageProcess, RelativePathsFromTheWorkingDirectory) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string sub = dir.path() + "/sub";
  ASSERT_TRUE(Succeeds(mkdir(sub.c_str(), 0755)));
  ASSERT_EQ(RunProgram({"/usr/bin/touch", sub + "/file"}).status, 0);
  ProcessOptions in_sub;
  in_sub.cwd = sub;

  // Each relative form names a place on the scratch directory's file system:
  // its figures fit between two runs on the absolute path.
  for (const char* path : {".", "file", "./file", "..", "../sub/file", "../sub/."}) {
    bool agreed = false;
    for (int attempt = 0; attempt < 10 && !agreed; ++attempt) {
      // The bracketing runs use the absolute path and leave the working directory alone, so only
      // the run between them depends on the child resolving a relative name from `sub`.
      std::optional<Usage> a = RunUsage({"--path", dir.path()});
      std::optional<Usage> b = RunUsage({"--path", path}, in_sub);
      std::optional<Usage> c = RunUsage({"--path", dir.path()});
      ASSERT_TRUE(a && b && c) << path;
      EXPECT_EQ(b->full_size, a->full_size) << path;
      agreed = Fits(a->free_size, b->free_size, c->free_size);
    }
    EXPECT_TRUE(agreed) << path;
  }

  // A missing directory in the middle of a path gives 2, just like a missing last name, while
  // going through the regular file gives 20.
  const struct {
    std::string path;
    std::string out;
  } failures[] = {
      {"missing", "{\"result\":null,\"error\":2,\"success\":false}\n"},
      {"../missing/file", "{\"result\":null,\"error\":2,\"success\":false}\n"},
      {"file/below", "{\"result\":null,\"error\":20,\"success\":false}\n"},
  };
  for (const auto& c : failures) {
    ProcessResult r = RunFsops({"fs.getDiskUsage", "--path", c.path}, in_sub);
    EXPECT_EQ(r.status, 0) << c.path;
    EXPECT_EQ(r.err, "") << c.path;
    EXPECT_EQ(r.out, c.out) << c.path;
  }
}

// The listing without its free sizes, which other writers may move.
std::vector<std::string> Fixed(const std::vector<Disk>& disks) {
  std::vector<std::string> out;
  for (const Disk& d : disks) {
    // The full size stays in the text, so two runs of the tool must agree on it. Rows read from
    // the kernel table carry 0 here, which does no harm as long as they are compared with each
    // other.
    out.push_back(d.device + "|" + d.file_system + "|" + std::to_string(d.full_size) + "|" + d.mount + "|" +
                  d.advanced_info);
  }
  return out;
}

TEST(DisksInfoProcess, AllDoesNotChangeTheListing) {
  std::optional<std::vector<Disk>> plain = RunDisks({});
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->empty());
  // In the last row "x" ends the options, so the unknown option behind it is ignored instead of
  // ending the process with status 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--all"}, {"--all=false"}, {"--all", "false"},
                                               {"-all=true", "x", "--bogus-after-positional"}}) {
    std::optional<std::vector<Disk>> other = RunDisks(args);
    ASSERT_TRUE(other) << ::testing::PrintToString(args);
    EXPECT_EQ(Fixed(*other), Fixed(*plain)) << ::testing::PrintToString(args);
  }
}

// The tests below compare with what only Linux offers; elsewhere they skip.

// Undoes the kernel's \ooo escapes in a mount-table field.
std::string Unescape(const std::string& field) {
  std::string out;
  // In "sp\040ace" the digits 040 are octal for 32, a space. The index then moves past the three
  // digits and the loop steps over the backslash. A backslash without three octal digits after it,
  // or too close to the end for them, is copied as it stands.
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) {
          return c >= '0' && c <= '7';
        })) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Reads until the end instead of asking for the size first, because files under /proc report a
// size of 0. A file that cannot be opened gives the empty text.
std::string ReadFile(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Empty parts are kept and the text after the last separator is always added, so n separators give
// n + 1 parts. Output that ends in a newline therefore yields one empty last row, which the
// callers have to pass over.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(sep, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// /proc/self/mounts, the other form of the same table: SOURCE TARGET TYPE
// OPTIONS 0 0, where OPTIONS begins with the effective ro or rw and holds
// the mount flags among the file system's options.
std::vector<Disk> KernelMounts() {
  std::vector<Disk> mounts;
  for (const std::string& line : Split(ReadFile("/proc/self/mounts"), '\n')) {
    // The split has to come before the unescaping: the kernel writes a space inside a name as
    // \040, so a plain space is always a boundary here. Decoding first would break such a name
    // into two fields.
    std::vector<std::string> f = Split(line, ' ');
    // Drops the empty row after the final newline, which splits into a single field.
    if (f.size() < 4) continue;
    Disk d;
    d.device = Unescape(f[0]);
    d.mount = Unescape(f[1]);
    d.file_system = Unescape(f[2]);
    std::vector<std::string> words = Split(f[3], ',');
    d.advanced_info = words[0];
    // Rebuilds the options in the tool's own order whatever order the kernel uses, and leaves out
    // words that are not in this list. For example "rw,nosuid,nodev,noexec,relatime" becomes
    // "rw,noexec,nosuid,nodev".
    for (const char* w : {"sync", "noexec", "nosuid", "noatime", "nodev"}) {
      // The search starts after the first word, which is the ro or rw already taken.
      if (std::find(words.begin() + 1, words.end(), w) != words.end()) d.advanced_info += std::string(",") + w;
    }
    mounts.push_back(d);
  }
  return mounts;
}

TEST(DisksInfoProcess, AgreesWithTheKernelMountTable) {
#ifndef __linux__
  GTEST_SKIP() << "compares with /proc/self/mounts, which only Linux has";
#endif
  std::vector<Disk> before, after;
  std::optional<std::vector<Disk>> disks;
  // A mount or unmount during the run would make the tables differ.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The tool runs between two readings of the table. When both readings agree the listing should
    // match them; if they still differ after three attempts, the last listing is compared all the
    // same.
    before = KernelMounts();
    disks = RunDisks({});
    after = KernelMounts();
    if (Fixed(before) == Fixed(after)) break;
  }
  ASSERT_TRUE(disks);
  // Equal sizes have to be certain before both lists are indexed together. Comparing by index also
  // requires the tool to keep the kernel's order, which matters for mounts stacked on one
  // directory.
  ASSERT_EQ(disks->size(), after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ((*disks)[i].device, after[i].device) << i;
    EXPECT_EQ((*disks)[i].mount, after[i].mount) << i;
    EXPECT_EQ((*disks)[i].file_system, after[i].file_system) << i;
    EXPECT_EQ((*disks)[i].advanced_info, after[i].advanced_info) << after[i].mount;
  }
}

// Looks in fixed directories and does not consult PATH. The empty text means not found, and the
// tests that call this skip on it.
std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Sizes are in bytes, because df is run with -B1, so they compare with the tool's figures without
// rounding.
struct DfLine {
  std::string target;
  uint64_t size = 0, avail = 0;
};

// `df -B1 -a --output=target,size,avail`: the target may hold spaces, the two
// numbers end the line. Lines without figures are left out.
std::vector<DfLine> RunDf(const std::string& df) {
  std::vector<DfLine> lines;
  ProcessResult r = RunProgram({df, "-B1", "-a", "--output=target,size,avail"});
  std::vector<std::string> rows = Split(r.out, '\n');
  // Row 0 is df's heading.
  for (size_t i = 1; i < rows.size(); ++i) {
    std::smatch m;
    // The target takes everything before the last two numbers: "/mnt/disk 2  100  40" gives
    // "/mnt/disk 2", 100 and 40. A row with "-" in place of a figure does not match and is left
    // out.
    static const std::regex row("(.*\\S)\\s+([0-9]+)\\s+([0-9]+)");
    if (!std::regex_match(rows[i], m, row)) continue;
    lines.push_back({m[1], std::stoull(m[2]), std::stoull(m[3])});
  }
  return lines;
}

TEST(DisksInfoProcess, AgreesWithDf) {
#ifndef __linux__
  GTEST_SKIP() << "needs the -B1 and --output options of Linux's df";
#endif
  std::string df = FindProgram("df");
  if (df.empty()) GTEST_SKIP() << "no df";
  // Every (mount, occurrence) the tool lists and df reports must fit in some
  // attempt; a still file system must match df exactly.
  std::map<std::string, std::string> unmatched;
  // Counts the pairs that were really compared, so that the test cannot pass merely because no
  // mount point of the tool was found in df's output.
  size_t compared = 0;
  bool first = true;
  // The first attempt decides which mounts are still open; later ones only remove entries, so a
  // mount that has fitted once is not taken up again. The loop ends early when nothing is open.
  for (int attempt = 0; attempt < 5 && (first || !unmatched.empty()); ++attempt) {
    std::optional<std::vector<Disk>> a = RunDisks({});
    std::vector<DfLine> d = RunDf(df);
    std::optional<std::vector<Disk>> b = RunDisks({});
    ASSERT_TRUE(a && b);
    // The rows of the two runs are paired by index, so the lists must have the same length, and
    // the mount points are checked pair by pair as well. A mount or unmount between the runs fails
    // the test here.
    ASSERT_EQ(a->size(), b->size());
    std::map<std::string, int> seen;
    for (size_t i = 0; i < a->size(); ++i) {
      const Disk& x = (*a)[i];
      const Disk& y = (*b)[i];
      ASSERT_EQ(x.mount, y.mount);
      // Several mounts may share a directory, so a mount point alone does not name a row. The
      // second row for "/mnt" gets occurrence 1 and is paired with df's second line for "/mnt".
      int occurrence = seen[x.mount]++;
      const DfLine* line = nullptr;
      int k = 0;
      for (const DfLine& l : d) {
        // The counter moves only on lines with the wanted target, because the right side of && is
        // not evaluated for the others. For occurrence 1 the first match compares 0 and moves on,
        // and the second compares 1 and is taken.
        if (l.target == x.mount && k++ == occurrence) line = &l;
      }
      // A mount that df gives no figures for has nothing to be compared with, and does not count
      // as a failure.
      if (!line) continue;
      std::string key = x.mount + "#" + std::to_string(occurrence);
      bool fits = Fits(x.full_size, line->size, y.full_size) && Fits(x.free_size, line->avail, y.free_size);
      if (first) {
        ++compared;
        if (!fits) unmatched[key] = "";
      } else if (fits) {
        unmatched.erase(key);
      }
      // Keeps the figures of the latest attempt that did not fit, for the failure message. Mounts
      // already settled are no longer in the map, so a later misfit does not bring them back.
      if (!fits && unmatched.count(key)) {
        unmatched[key] = "tool " + std::to_string(x.full_size) + "/" + std::to_string(x.free_size) + " then " +
                         std::to_string(y.full_size) + "/" + std::to_string(y.free_size) + ", df " +
                         std::to_string(line->size) + "/" + std::to_string(line->avail);
      }
    }
    first = false;
  }
  EXPECT_GT(compared, 0u);
  for (const auto& [key, why] : unmatched) ADD_FAILURE() << key << ": " << why;

  // The usage of "/" against `df -B1 /` in the same way.
  bool root_fits = false;
  for (int attempt = 0; attempt < 5 && !root_fits; ++attempt) {
    std::optional<Usage> a = RunUsage({"--path", "/"});
    ProcessResult r = RunProgram({df, "-B1", "--output=size,avail", "/"});
    std::optional<Usage> b = RunUsage({"--path", "/"});
    ASSERT_TRUE(a && b);
    std::smatch m;
    // Cuts off the heading line. The match holds iterators into the searched text, so that text
    // needs a variable that lives as long as the match.
    std::string body = r.out.substr(r.out.find('\n') + 1);
    ASSERT_TRUE(std::regex_search(body, m, std::regex("([0-9]+)\\s+([0-9]+)"))) << r.out;
    root_fits = Fits(a->full_size, std::stoull(m[1]), b->full_size) &&
                Fits(a->free_size, std::stoull(m[2]), b->free_size);
  }
  EXPECT_TRUE(root_fits);
}

// In a mount namespace of its own, mounts whose names need the kernel's
// escapes, mounts stacked on one directory, a read-only bind mount, and a
// mount point an unprivileged user may not reach.
TEST(DisksInfoProcess, NamesFlagsAndStackedMountsInAPrivateNamespace) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's mount namespaces and tmpfs";
#endif
  std::string unshare = FindProgram("unshare");
  std::string setpriv = FindProgram("setpriv");
  // Root is needed to create the namespace and mount in it, and setpriv to run the tool there a
  // second time without privileges.
  if (geteuid() != 0 || unshare.empty() || setpriv.empty()) GTEST_SKIP() << "needs root, unshare and setpriv";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The unprivileged user has to get through the scratch directory itself, so that `locked`,
  // closed further down with mode 0700, is what stops it.
  ASSERT_TRUE(Succeeds(chmod(dir.path().c_str(), 0755)));
  const std::string d = dir.path();
  // A parent has to stand before its child, because mkdir creates one level at a time: "locked"
  // comes before "locked/inner".
  const char* names[] = {"sp ace", "t\tab", "nl\nx", "back\\slash", "ro", "locked", "locked/inner"};
  for (const char* n : names) ASSERT_TRUE(Succeeds(mkdir((d + "/" + n).c_str(), 0755))) << n;
  ASSERT_TRUE(Succeeds(chmod((d + "/locked").c_str(), 0700)));

  // With set -e a failed mount stops the script before the tool has printed anything, which the
  // check after the run takes as a reason to skip. The "#" lines divide the output into the root
  // listing, the unprivileged listing and the unprivileged usage. Nothing is unmounted, because
  // the mounts go away with the namespace when its last process ends.
  const std::string script =
      "set -e; d=$1; tool=$2\n"
      "mount -t tmpfs -o size=1m 'src with space' \"$d/sp ace\"\n"
      "mount -t tmpfs -o size=1m,ro,sync,noexec,nosuid,noatime,nodev 'bs\\src' \"$d/t\tab\"\n"
      "mount -t tmpfs -o size=1m x \"$d/nl\nx\"\n"
      "mount -t tmpfs -o size=1m y \"$d/back\\slash\"\n"
      "mount -t tmpfs -o size=2m over \"$d/back\\slash\"\n"
      "mount --bind \"$d/sp ace\" \"$d/ro\"\n"
      "mount -o remount,bind,ro \"$d/ro\"\n"
      "mount -t tmpfs -o size=1m hidden \"$d/locked/inner\"\n"
      "\"$tool\" fs.getDisksInfo; echo '#'\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$tool\" fs.getDisksInfo; echo '#'\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$tool\" fs.getDiskUsage --path \"$d/locked/inner\"\n";
  // The word "sh" after the script becomes $0, so the directory is $1 and the tool $2. Private
  // propagation keeps the mounts from showing outside the namespace. The tool is the copy that
  // other accounts are able to run.
  ProcessResult r =
      RunProgram({unshare, "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", d, ReachableFsopsBinary()});
  // A failure without output means that the namespace or a mount was refused. Once the tool has
  // printed something, a non-zero status is a real failure and is caught by the next assertion.
  if (r.status != 0 && r.out.empty()) GTEST_SKIP() << "no private mount namespace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> parts = Split(r.out, '#');
  ASSERT_EQ(parts.size(), 3u) << r.out;

  // The mount option size=1m is 1048576 bytes and size=2m is 2097152. The file systems are new and
  // nothing is written to them, so free and full size are equal and one number serves for both.
  const std::string m = "1048576";
  const std::string two = "2097152";
  // Builds the exact JSON text of one entry, so key order, number format and escaping are compared
  // together. It escapes just the tab, newline and backslash, the special characters that the
  // names in this test use.
  auto entry = [&](const std::string& device, const std::string& size, const std::string& mount,
                   const std::string& opts) {
    std::string json = d + "/" + mount;
    std::string escaped;
    for (char c : json) {
      if (c == '\t') {
        escaped += "\\t";
      } else if (c == '\n') {
        escaped += "\\n";
      } else if (c == '\\') {
        escaped += "\\\\";
      } else {
        escaped += c;
      }
    }
    std::string dev;
    for (char c : device) dev += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "{\"device\":\"" + dev + "\",\"freeSize\":" + size + ",\"fileSystem\":\"tmpfs\",\"fullSize\":" + size +
           ",\"mount\":\"" + escaped + "\",\"advancedInfo\":\"" + opts + "\"}";
  };
  // The entries stand in the order of the mount commands. The bind mount at "ro" shows the same
  // device and size as "sp ace" but is read-only while the other stays "rw", so the option has to
  // come from the mount and not from the file system they share.
  const std::string as_root = entry("src with space", m, "sp ace", "rw") + "," +
                             entry("bs\\src", m, "t\tab", "ro,sync,noexec,nosuid,noatime,nodev") + "," +
                             entry("x", m, "nl\nx", "rw") + "," +
                             // Both stacked mounts carry the figures of the one on top.
                             entry("y", two, "back\\slash", "rw") + "," + entry("over", two, "back\\slash", "rw") +
                             "," + entry("src with space", m, "ro", "ro") + "," +
                             entry("hidden", m, "locked/inner", "rw");
  // The expected text runs up to the end of the document, so these entries must close the list.
  // Mounts inherited from the machine come before them and are not looked at.
  EXPECT_NE(parts[0].find(as_root + "],\"error\":null,\"success\":true}\n"), std::string::npos) << parts[0];
  // Unprivileged, the unreachable mount point is still listed, with no sizes.
  std::string unreachable = entry("hidden", "0", "locked/inner", "rw");
  EXPECT_NE(parts[1].find("," + unreachable + "],\"error\":null,\"success\":true}\n"), std::string::npos) << parts[1];
  // The leading newline is the rest of the last echo '#'. Asking for the usage of the closed path
  // fails with 13 (EACCES), although the listing run by the same user succeeds and shows zeros for
  // it.
  EXPECT_EQ(parts[2], "\n{\"result\":null,\"error\":13,\"success\":false}\n");
}

// macOS's own view of the same figures: /sbin/mount and df -k, which read
// the same kernel table and statfs records through the C library.

// `/sbin/mount`: "DEVICE on MOUNT (TYPE, OPTION, ...)", where the device may
// hold spaces ("map auto_home").
std::vector<Disk> MacMounts(const ProcessResult& r) {
  std::vector<Disk> mounts;
  // The first group is as short as possible and ends at the first " on "; the second is as long as
  // possible and ends at the last opening parenthesis, so a mount point may hold parentheses. "map
  // auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)" gives the device "map
  // auto_home" and the type "autofs". The options are matched but not kept.
  static const std::regex line("(.+?) on (.+) \\(([^,()]+)(, [^()]*)?\\)");
  for (const std::string& row : Split(r.out, '\n')) {
    std::smatch m;
    if (!std::regex_match(row, m, line)) continue;
    Disk d;
    d.device = m[1];
    d.mount = m[2];
    d.file_system = m[3];
    mounts.push_back(d);
  }
  return mounts;
}

// Sorting makes the comparison independent of the order in which each program lists its mounts,
// while duplicates still count. Sizes and options stay out, since the rows read from mount do not
// carry them.
std::vector<std::string> Identities(const std::vector<Disk>& disks) {
  std::vector<std::string> out;
  for (const Disk& d : disks) out.push_back(d.device + " | " + d.mount + " | " + d.file_system);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DisksInfoProcess, AgreesWithMacMountAndDf) {
#ifndef __APPLE__
  GTEST_SKIP() << "compares with /sbin/mount and df -k of macOS; runs on a Mac (the hosted macOS runners)";
#endif
  // Device, mount point and type of every mounted file system, as mount
  // prints them; a mount or unmount during the run makes the tables differ.
  std::vector<std::string> listed, shown, shown_after;
  // The tool runs between two runs of mount, and equal output on both sides ends the attempts. If
  // the table never settles, the last listing is compared with the last table read before it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ProcessResult before = RunProgram({"/sbin/mount"});
    ASSERT_EQ(before.status, 0) << before.err;
    std::optional<std::vector<Disk>> disks = RunDisks({});
    ASSERT_TRUE(disks);
    ProcessResult after = RunProgram({"/sbin/mount"});
    shown = Identities(MacMounts(before));
    shown_after = Identities(MacMounts(after));
    listed = Identities(*disks);
    if (shown == shown_after) break;
  }
  // Two empty tables would count as settled, so this tells a failure to parse mount's output apart
  // from a wrong listing by the tool.
  ASSERT_FALSE(shown.empty()) << "nothing read from /sbin/mount";
  EXPECT_EQ(listed, shown);

  // The usage of "/" against df -k /, in whole KiB rounded down as df
  // rounds; the free figure may move between the runs.
  bool fits = false;
  std::string last;
  for (int attempt = 0; attempt < 5 && !fits; ++attempt) {
    std::optional<Usage> a = RunUsage({"--path", "/"});
    ProcessResult r = RunProgram({"/bin/df", "-k", "/"});
    std::optional<Usage> b = RunUsage({"--path", "/"});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    std::string body = r.out.substr(r.out.find('\n') + 1);
    // The percentage after the third number ties the three to total, used and available blocks.
    // The used figure, m[2], is passed over.
    static const std::regex figures("\\s([0-9]+)\\s+([0-9]+)\\s+([0-9]+)\\s+[0-9]+%");
    ASSERT_TRUE(std::regex_search(body, m, figures)) << r.out;
    uint64_t blocks = std::stoull(m[1]), avail = std::stoull(m[3]);
    // Both runs are rounded down before they are compared, so they may differ in bytes and still
    // demand an exact match: 5000 and 4900 bytes are both 4 KiB, and df then has to show 4.
    fits = Fits(a->full_size / 1024, blocks, b->full_size / 1024) &&
           Fits(a->free_size / 1024, avail, b->free_size / 1024);
    last = "tool " + std::to_string(a->full_size) + "/" + std::to_string(a->free_size) + ", df -k " + m[1].str() + "/" +
           m[3].str();
  }
  EXPECT_TRUE(fits) << last;
}

}  // namespace
