// What a caller sees from fs.getDisksInfo and fs.getDiskUsage, and whether
// their figures and listing agree with df and with the kernel's mount table.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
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

std::string Text(const Usage& u) {
  return "full " + std::to_string(u.full_size) + ", free " + std::to_string(u.free_size);
}

// A comparison with the live system reads both sides again while other
// processes mount, unmount or write between them, up to this many times. A
// reading takes a few milliseconds. With a tmpfs mounted, filled and
// unmounted some 250 times a second and another one written without pause,
// a listing read with no mount or unmount in between came within 47
// readings, and figures that fit within 11. Under a sanitizer on a machine
// loaded far beyond its CPUs, with such a tmpfs, no reading in 200 was
// still: the listings are then judged on the moving readings (DecidedMoving).
constexpr int kReadings = 200;

// An entry of a listing under its mount point, which is what a mount or an
// unmount changes: the entries of the other mount points stay as they were.
struct Entry {
  std::string mount;
  std::string fields;   // what the mount table gives
  std::string figures;  // what the tool read by path, where the listing has figures
  bool operator==(const Entry& o) const { return mount == o.mount && fields == o.fields && figures == o.figures; }
};
using Listing = std::vector<Entry>;

std::string Text(const Entry& e) { return e.figures.empty() ? e.fields : e.fields + "|" + e.figures; }

// One reading of both sides of a comparison with the live system.
struct Reading {
  bool agreed = false;     // the two sides read the same, or fit (Fits)
  bool still = false;      // the system stood still across the reading
  bool broken = false;     // a run failed: reading again is of no use
  std::string difference;  // what differed or failed, for the message
  // For a listing (Decides::FirstStill): the one under test and those it is
  // held against, read around it (the kernel's table, or the plain listing).
  Listing listed;
  std::vector<Listing> shown;
};

// Which reading decides a comparison with the live system.
enum class Decides {
  // The first one across which the system stood still: it must agree. For
  // listings, which another listing can match only by chance while mounts
  // come and go.
  FirstStill,
  // Any one that agrees. For figures read by the tool on both sides of the
  // other reading: the tool's two alike is no proof of stillness, since a
  // change and its undoing give that too, and a figure that moved agrees when
  // the other lies between the tool's two.
  AnyAgreeing,
};

std::vector<std::string> Texts(const Listing& listing) {
  std::vector<std::string> out;
  for (const Entry& e : listing) out.push_back(Text(e));
  return out;
}

// What only one of two listings has: "-" before an entry only in `a`, "+"
// before one only in `b`.
std::string Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::map<std::string, int> count;
  for (const std::string& e : a) ++count[e];
  for (const std::string& e : b) --count[e];
  std::string out;
  for (const auto& [entry, n] : count) {
    for (int i = 0; i < n; ++i) out += "\n  - " + entry;
    for (int i = 0; i > n; --i) out += "\n  + " + entry;
  }
  if (!out.empty()) return out;
  return a == b ? "none" : "the same entries in another order";
}

std::string Difference(const Listing& a, const Listing& b) { return Difference(Texts(a), Texts(b)); }

// The entries of each mount point, in their order.
std::map<std::string, std::vector<std::string>> ByMountPoint(const Listing& listing) {
  std::map<std::string, std::vector<std::string>> out;
  for (const Entry& e : listing) out[e.mount].push_back(Text(e));
  return out;
}

Listing Without(const Listing& listing, const std::set<std::string>& mounts) {
  Listing out;
  for (const Entry& e : listing) {
    if (!mounts.count(e.mount)) out.push_back(e);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return "nothing";
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

// Judges listings read while the system never stood still. A mount point
// churned when its entries differ between any two listings shown, in one
// reading or in two; every other mount stood still through all the readings,
// so each listing under test must hold exactly its entries, in their order,
// as the listings shown around it do. Each entry that a listing under test
// holds for a churning mount point must be one that some listing shown held
// for it, up to the figures: a path read just after an unmount gives those
// of the file system beneath. Only the listings shown say what churned: a
// mount point where only the listing under test differs is still compared
// exactly, as leaving it out would let the tool drop an entry that never
// moved. So a mount made and undone where only the listing under test
// caught it fails the run: nothing tells it from an entry made up.
::testing::AssertionResult DecidedMoving(const std::vector<Reading>& readings) {
  std::vector<std::map<std::string, std::vector<std::string>>> shown;
  std::map<std::string, std::set<std::string>> shown_fields;  // by mount point, over all the listings shown
  for (const Reading& r : readings) {
    for (const Listing& s : r.shown) {
      shown.push_back(ByMountPoint(s));
      for (const Entry& e : s) shown_fields[e.mount].insert(e.fields);
    }
  }
  std::set<std::string> churned;
  std::string churned_text;
  for (const auto& shown_at : shown_fields) {
    const std::string& mount = shown_at.first;
    std::set<std::vector<std::string>> forms;
    for (const auto& by_mount : shown) {
      auto entries = by_mount.find(mount);
      forms.insert(entries == by_mount.end() ? std::vector<std::string>{} : entries->second);
    }
    if (forms.size() < 2) continue;
    churned.insert(mount);
    churned_text += "\n  " + mount + ", shown in " + std::to_string(forms.size()) + " forms:";
    for (const std::vector<std::string>& entries : forms) churned_text += "\n    " + Joined(entries);
  }
  std::printf("the system never stood still in %zu readings (%zu listings shown); left out of the exact "
              "comparison, as their entries changed:%s\n",
              readings.size(), shown.size(), churned_text.empty() ? " none" : churned_text.c_str());
  if (churned.size() == shown_fields.size()) {
    return ::testing::AssertionFailure() << "no reading was still, and no mount stood still to be compared";
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    const Reading& r = readings[i];
    const std::string where = "reading " + std::to_string(i + 1) + " of " + std::to_string(readings.size()) +
                              ", none of which was still: ";
    Listing stable = Without(r.listed, churned);
    if (std::none_of(r.shown.begin(), r.shown.end(),
                     [&](const Listing& s) { return Without(s, churned) == stable; })) {
      return ::testing::AssertionFailure() << where << "the mounts that stood still differ:"
                                           << Difference(Without(r.shown.front(), churned), stable)
                                           << "\nleft out, as they changed:" << churned_text;
    }
    for (const Entry& e : r.listed) {
      if (churned.count(e.mount) && !shown_fields[e.mount].count(e.fields)) {
        return ::testing::AssertionFailure() << where << "it holds " << Text(e) << " for " << e.mount
                                             << ", which changed, and no listing shown held that for it";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Reads both sides, again and again up to kReadings times, until a reading
// decides; fails with the last difference when none does. Listings that
// never stood still are judged by DecidedMoving.
template <typename Read>
::testing::AssertionResult ReadUntilDecided(Read read, Decides decides) {
  std::string still_difference, moved_difference;
  std::vector<Reading> moving;
  bool all_shown = true;
  for (int i = 0; i < kReadings; ++i) {
    Reading r = read();
    if (r.broken) return ::testing::AssertionFailure() << r.difference;
    if (decides == Decides::FirstStill && r.still) {
      std::printf("decided by reading %d, across which nothing changed\n", i + 1);
      if (r.agreed) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "they differ while nothing changed: " << r.difference;
    }
    if (decides == Decides::AnyAgreeing && r.agreed) return ::testing::AssertionSuccess();
    (r.still ? still_difference : moved_difference) = r.difference;
    if (decides == Decides::FirstStill) {
      all_shown = all_shown && !r.shown.empty();
      moving.push_back(std::move(r));
    }
  }
  if (decides == Decides::FirstStill && all_shown) return DecidedMoving(moving);
  if (!still_difference.empty()) {
    return ::testing::AssertionFailure() << "they differ in readings where the figures stood still; the last: "
                                         << still_difference;
  }
  return ::testing::AssertionFailure() << "gave up after " << kReadings
                                       << " readings: the system kept changing; the last difference: "
                                       << moved_difference;
}

// Whether a figure `mid` read between two of the tool's fits them: equal
// when the figure stood still, between the two when other writers moved it.
bool Fits(uint64_t before, uint64_t mid, uint64_t after) {
  return mid >= std::min(before, after) && mid <= std::max(before, after);
}

bool Fits(const Usage& before, const Usage& mid, const Usage& after) {
  return Fits(before.free_size, mid.free_size, after.free_size) &&
         Fits(before.full_size, mid.full_size, after.full_size);
}

// The figures of one file system read by the tool on both sides of another
// reading `mid` of it: still when the tool's two are the same.
Reading ReadingAround(const std::optional<Usage>& before, const std::optional<Usage>& mid,
                      const std::optional<Usage>& after) {
  Reading r;
  if (!before || !mid || !after) {
    r.broken = true;
    r.difference = "a run gave no figures";
    return r;
  }
  r.agreed = Fits(*before, *mid, *after);
  r.still = *before == *after;
  r.difference = Text(*before) + " then " + Text(*after) + " around " + Text(*mid);
  return r;
}

// Whether the mount table changed. Linux marks /proc/self/mounts with an
// exceptional condition (POLLPRI) after every mount, unmount or remount
// since it was opened or last polled, so a listing read with no mark in
// between was read from one table. Where there is no such file the watch
// cannot tell, and says so with told().
class MountTableWatch {
 public:
  MountTableWatch() : fd_(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC)) {}
  ~MountTableWatch() {
    if (fd_ >= 0) close(fd_);
  }
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;

  bool told() const { return fd_ >= 0; }

  // Whether the table changed since the last call, or since the watch was made.
  bool Changed() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLPRI, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLPRI) != 0;
  }

 private:
  int fd_;
};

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

  // A file gives the figures of its directory's file system: those of the
  // directory, read between two of the file's.
  std::optional<Usage> of_dir;
  auto read = [&] {
    std::optional<Usage> a = RunUsage({"--path", file});
    of_dir = RunUsage({"--path", dir.path()});
    return ReadingAround(a, of_dir, RunUsage({"--path", file}));
  };
  EXPECT_TRUE(ReadUntilDecided(read, Decides::AnyAgreeing));
  ASSERT_TRUE(of_dir);
  EXPECT_GT(of_dir->full_size, 0u);
  EXPECT_LE(of_dir->free_size, of_dir->full_size);

  // The last --path counts; what follows the options is ignored.
  std::optional<Usage> last = RunUsage({"--path", dir.path() + "/missing", "--path", dir.path(), "extra"});
  ASSERT_TRUE(last);
  EXPECT_GT(last->full_size, 0u);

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
  // its figures are those of the absolute path, read on both sides of it.
  for (const char* path : {".", "file", "./file", "..", "../sub/file", "../sub/."}) {
    auto read = [&] {
      std::optional<Usage> a = RunUsage({"--path", dir.path()});
      std::optional<Usage> b = RunUsage({"--path", path}, in_sub);
      return ReadingAround(a, b, RunUsage({"--path", dir.path()}));
    };
    EXPECT_TRUE(ReadUntilDecided(read, Decides::AnyAgreeing)) << path;
  }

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
Listing Fixed(const std::vector<Disk>& disks) {
  Listing out;
  for (const Disk& d : disks) {
    out.push_back({d.mount, d.device + "|" + d.file_system + "|" + d.mount + "|" + d.advanced_info,
                   std::to_string(d.full_size)});
  }
  return out;
}

TEST(DisksInfoProcess, AllDoesNotChangeTheListing) {
  MountTableWatch watch;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--all"}, {"--all=false"}, {"--all", "false"},
                                               {"-all=true", "x", "--bogus-after-positional"}}) {
    // The plain listing is read on both sides of the other: where nothing
    // tells of a change, the two alike tell that nothing changed, and they
    // are what the other is held against when nothing stood still.
    std::optional<std::vector<Disk>> plain;
    auto read = [&] {
      watch.Changed();
      plain = RunDisks({});
      std::optional<std::vector<Disk>> other = RunDisks(args);
      std::optional<std::vector<Disk>> again = RunDisks({});
      Reading r;
      if (!plain || !other || !again) {
        r.broken = true;
        r.difference = "a listing failed";
        return r;
      }
      r.listed = Fixed(*other);
      r.shown = {Fixed(*plain), Fixed(*again)};
      r.agreed = r.listed == r.shown.front();
      r.difference = Difference(r.shown.front(), r.listed);
      r.still = watch.told() ? !watch.Changed() : r.shown.back() == r.shown.front();
      return r;
    };
    EXPECT_TRUE(ReadUntilDecided(read, Decides::FirstStill)) << ::testing::PrintToString(args);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->empty());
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

// What the kernel's table and the tool's listing both give: device, mount
// point, type and flags, in order.
Listing Listed(const std::vector<Disk>& disks) {
  Listing out;
  for (const Disk& d : disks) {
    out.push_back({d.mount, d.device + "|" + d.mount + "|" + d.file_system + "|" + d.advanced_info, ""});
  }
  return out;
}

TEST(DisksInfoProcess, AgreesWithTheKernelMountTable) {
#ifndef __linux__
  GTEST_SKIP() << "compares with /proc/self/mounts, which only Linux has";
#endif
  // The table read on both sides of the tool's run: the same twice, with no
  // change reported in between, it is the one the tool read.
  MountTableWatch watch;
  auto read = [&] {
    watch.Changed();
    std::vector<Disk> before = KernelMounts();
    std::optional<std::vector<Disk>> disks = RunDisks({});
    std::vector<Disk> after = KernelMounts();
    Reading r;
    r.shown = {Listed(before), Listed(after)};
    r.still = !watch.Changed() && r.shown.front() == r.shown.back();
    if (!disks) {
      r.broken = true;
      r.difference = "the listing failed";
      return r;
    }
    r.listed = Listed(*disks);
    r.agreed = r.listed == r.shown.back();
    r.difference = Difference(r.shown.back(), r.listed);
    return r;
  };
  EXPECT_TRUE(ReadUntilDecided(read, Decides::FirstStill));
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

// Figures by mount point and occurrence: "/a#1" is the second mount on /a.
std::map<std::string, Usage> ByMount(const std::vector<Disk>& disks) {
  std::map<std::string, Usage> out;
  std::map<std::string, int> seen;
  for (const Disk& d : disks) {
    out[d.mount + "#" + std::to_string(seen[d.mount]++)] = Usage{d.free_size, d.full_size};
  }
  return out;
}

std::map<std::string, Usage> ByMount(const std::vector<DfLine>& lines) {
  std::map<std::string, Usage> out;
  std::map<std::string, int> seen;
  for (const DfLine& l : lines) out[l.target + "#" + std::to_string(seen[l.target]++)] = Usage{l.avail, l.size};
  return out;
}

std::vector<std::string> MountPoints(const std::vector<Disk>& disks) {
  std::vector<std::string> out;
  for (const Disk& d : disks) out.push_back(d.mount);
  return out;
}

// `df -B1 --output=size,avail PATH`: the two figures under the heading.
std::optional<Usage> DfUsage(const std::string& out) {
  std::smatch m;
  std::string body = out.substr(out.find('\n') + 1);
  if (!std::regex_search(body, m, std::regex("([0-9]+)\\s+([0-9]+)"))) return std::nullopt;
  return Usage{std::stoull(m[2]), std::stoull(m[1])};
}

TEST(DisksInfoProcess, AgreesWithDf) {
#ifndef __linux__
  GTEST_SKIP() << "needs the -B1 and --output options of Linux's df";
#endif
  std::string df = FindProgram("df");
  if (df.empty()) GTEST_SKIP() << "no df";
  // Every mount (point and occurrence) of the first listing that df reports
  // must fit df's figures in some reading, df's read between two of the
  // tool's; where the tool's two agree, the figures stood still. A mount
  // that one of the three no longer shows after the table changed was
  // unmounted meanwhile: it is gone, not compared. With the table still,
  // the tool lists the same mounts twice.
  MountTableWatch watch;
  std::set<std::string> pending;
  size_t compared = 0;
  bool first = true, table_changed = false;
  auto read_listings = [&] {
    table_changed |= watch.Changed();
    std::optional<std::vector<Disk>> a = RunDisks({});
    std::vector<DfLine> d = RunDf(df);
    std::optional<std::vector<Disk>> b = RunDisks({});
    bool changed_now = watch.Changed();
    table_changed |= changed_now;
    Reading r;
    if (!a || !b) {
      r.broken = true;
      r.difference = "a listing failed";
      return r;
    }
    if (!changed_now && MountPoints(*a) != MountPoints(*b)) {
      r.broken = true;
      r.difference = "with no mount or unmount in between, the second listing has other mounts:" +
                     Difference(MountPoints(*a), MountPoints(*b));
      return r;
    }
    std::map<std::string, Usage> x = ByMount(*a), y = ByMount(*b), z = ByMount(d);
    if (first) {
      for (const auto& [key, figures] : x) {
        if (z.count(key)) pending.insert(key);
      }
      compared = pending.size();
      first = false;
    }
    r.still = true;
    for (auto key = pending.begin(); key != pending.end();) {
      auto tool = x.find(*key), tool_again = y.find(*key), shown = z.find(*key);
      if (tool == x.end() || tool_again == y.end() || shown == z.end()) {
        if (table_changed) {
          key = pending.erase(key);
          continue;
        }
        r.difference += "\n  " + *key + ": missing from " +
                        (shown == z.end() ? "df" : tool == x.end() ? "the first listing" : "the second listing");
      } else if (Fits(tool->second, shown->second, tool_again->second)) {
        key = pending.erase(key);
        continue;
      } else {
        r.still = r.still && tool->second == tool_again->second;
        r.difference += "\n  " + *key + ": tool " + Text(tool->second) + " then " + Text(tool_again->second) +
                        ", df " + Text(shown->second);
      }
      ++key;
    }
    r.agreed = pending.empty();
    return r;
  };
  EXPECT_TRUE(ReadUntilDecided(read_listings, Decides::AnyAgreeing));
  EXPECT_GT(compared, 0u);

  // The usage of "/" against `df -B1 /` in the same way.
  auto read_root = [&] {
    std::optional<Usage> before = RunUsage({"--path", "/"});
    ProcessResult shown = RunProgram({df, "-B1", "--output=size,avail", "/"});
    std::optional<Usage> figures = DfUsage(shown.out);
    if (!figures) {
      Reading r;
      r.broken = true;
      r.difference = "no figures from df: " + shown.out + shown.err;
      return r;
    }
    return ReadingAround(before, figures, RunUsage({"--path", "/"}));
  };
  EXPECT_TRUE(ReadUntilDecided(read_root, Decides::AnyAgreeing));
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
  if (geteuid() != 0 || unshare.empty() || setpriv.empty()) GTEST_SKIP() << "needs root, unshare and setpriv";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(Succeeds(chmod(dir.path().c_str(), 0755)));
  const std::string d = dir.path();
  const char* names[] = {"sp ace", "t\tab", "nl\nx", "back\\slash", "ro", "locked", "locked/inner"};
  for (const char* n : names) ASSERT_TRUE(Succeeds(mkdir((d + "/" + n).c_str(), 0755))) << n;
  ASSERT_TRUE(Succeeds(chmod((d + "/locked").c_str(), 0700)));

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
  ProcessResult r =
      RunProgram({unshare, "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", d, ReachableFsopsBinary()});
  // Run as root only, where CI has mount namespaces: their absence is a fault.
  ASSERT_FALSE(r.status != 0 && r.out.empty()) << "no private mount namespace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> parts = Split(r.out, '#');
  ASSERT_EQ(parts.size(), 3u) << r.out;

  const std::string m = "1048576";
  const std::string two = "2097152";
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
  const std::string as_root = entry("src with space", m, "sp ace", "rw") + "," +
                             entry("bs\\src", m, "t\tab", "ro,sync,noexec,nosuid,noatime,nodev") + "," +
                             entry("x", m, "nl\nx", "rw") + "," +
                             // Both stacked mounts carry the figures of the one on top.
                             entry("y", two, "back\\slash", "rw") + "," + entry("over", two, "back\\slash", "rw") +
                             "," + entry("src with space", m, "ro", "ro") + "," +
                             entry("hidden", m, "locked/inner", "rw");
  EXPECT_NE(parts[0].find(as_root + "],\"error\":null,\"success\":true}\n"), std::string::npos) << parts[0];
  // Unprivileged, the unreachable mount point is still listed, with no sizes.
  std::string unreachable = entry("hidden", "0", "locked/inner", "rw");
  EXPECT_NE(parts[1].find("," + unreachable + "],\"error\":null,\"success\":true}\n"), std::string::npos) << parts[1];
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

Listing Identities(const std::vector<Disk>& disks) {
  Listing out;
  for (const Disk& d : disks) out.push_back({d.mount, d.device + " | " + d.mount + " | " + d.file_system, ""});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.fields < b.fields; });
  return out;
}

TEST(DisksInfoProcess, AgreesWithMacMountAndDf) {
#ifndef __APPLE__
  GTEST_SKIP() << "compares with /sbin/mount and df -k of macOS; runs on a Mac (the hosted macOS runners)";
#endif
  // Device, mount point and type of every mounted file system, as mount
  // prints them; read on both sides of the tool's run, the same twice, they
  // are what the tool read.
  auto read_listing = [&] {
    ProcessResult before = RunProgram({"/sbin/mount"});
    std::optional<std::vector<Disk>> disks = RunDisks({});
    ProcessResult after = RunProgram({"/sbin/mount"});
    Listing shown = Identities(MacMounts(before));
    Reading r;
    if (before.status != 0 || after.status != 0 || !disks) {
      r.broken = true;
      r.difference = "/sbin/mount or the listing failed: " + before.err + after.err;
      return r;
    }
    if (shown.empty()) {
      r.broken = true;
      r.difference = "nothing read from /sbin/mount";
      return r;
    }
    r.listed = Identities(*disks);
    r.shown = {shown, Identities(MacMounts(after))};
    r.agreed = r.listed == shown;
    r.still = shown == r.shown.back();
    r.difference = Difference(shown, r.listed);
    return r;
  };
  EXPECT_TRUE(ReadUntilDecided(read_listing, Decides::FirstStill));

  // The usage of "/" against df -k /, in whole KiB rounded down as df
  // rounds, df's read between two of the tool's.
  auto read_root = [&] {
    auto in_kib = [](std::optional<Usage> u) {
      if (u) *u = Usage{u->free_size / 1024, u->full_size / 1024};
      return u;
    };
    std::optional<Usage> before = in_kib(RunUsage({"--path", "/"}));
    ProcessResult shown = RunProgram({"/bin/df", "-k", "/"});
    std::string body = shown.out.substr(shown.out.find('\n') + 1);
    std::smatch m;
    static const std::regex figures("\\s([0-9]+)\\s+([0-9]+)\\s+([0-9]+)\\s+[0-9]+%");
    if (shown.status != 0 || !std::regex_search(body, m, figures)) {
      Reading r;
      r.broken = true;
      r.difference = "no figures from df -k: " + shown.out + shown.err;
      return r;
    }
    return ReadingAround(before, Usage{std::stoull(m[3]), std::stoull(m[1])},
                         in_kib(RunUsage({"--path", "/"})));
  };
  EXPECT_TRUE(ReadUntilDecided(read_root, Decides::AnyAgreeing));
}

}  // namespace
