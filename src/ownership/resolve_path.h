// Resolving a path ourselves, one element at a time, with the system's
// meaning and error numbers, and telling whether anyone but root and the
// owner of what it reaches could have chosen the way there (Untrusted).
// The rule and its reasons: docs/security.md, "Resolving a path".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ownership/open_fd.h"
#include "ownership/trust_rules.h"
#include "platform/fs.h"

// An entry reached by resolution: open on the entry itself, unless the
// system cannot open it without side effects (Info.Unopenable); for an
// entry other than a directory also its directory and its name there.
struct ExaminedEntry {
  OpenFd Fd;
  platform::FileInfo Info;
  OpenFd Dir;        // only for an entry other than a directory
  std::string Name;  // its name in Dir
};

// What a step does with its element.
enum StepFlag : unsigned {
  kEntryItself = 0,       // neither: the element as lstat would examine it
  kFollowLink = 1u << 0,  // a link is followed (every element but a final one without a trailing separator)
  kMustBeDir = 1u << 1,   // anything but a directory fails with ENOTDIR
};
using StepFlags = unsigned;

class PathResolver {
 public:
  explicit PathResolver(platform::FileSystem& fs) : fs_(fs), system_(fs.constants()) {}

  // Stands in the directory `path` is resolved from: the root for an
  // absolute path, the working directory otherwise.
  int Start(const std::string& path);

  // One element `name` from the directory the resolution stands in. A
  // directory reached becomes the one it stands in; anything else is
  // reached, and no step follows it. `was_link` tells whether the element
  // itself was a link. A failed step leaves the resolution where it stood.
  int Step(const std::string& name, StepFlags flags, bool* was_link);

  // Every element of `text`; `last` are the flags of the final one, which a
  // trailing separator makes follow and must be a directory. `last_is_link`
  // tells whether an lstat of the text would report a link.
  int Walk(const std::string& text, StepFlags last, bool* last_is_link);

  // The directory the resolution stands in: its descriptor and examination.
  int HereFd() const { return stack_.back().fd; }
  const platform::FileInfo& Here() const { return stack_.back().info; }
  // What the last step reached: the directory it stands in, or the entry
  // after it; its descriptor and examination.
  int ReachedFd() const { return reached_ ? reached_->fd.Get() : HereFd(); }
  const platform::FileInfo& Reached() const { return reached_ ? reached_->info : Here(); }
  // Hands over what the last step reached; the resolution ends.
  void Take(ExaminedEntry* out);

  // Whether the way so far could have been laid by anyone but root and the
  // owner of what it reached (docs/security.md): a link LinkIsTrusted
  // refuses, a ".." that does not return to the directory it came from or
  // that DotDotKeepsBinding or DotDotFromPlacedLevel refuses, any link on a
  // volume that does not vouch for its owners (VolumeVouches), or an element
  // on a volume that HoldsDescriptorNodes, or a device on one that does not
  // vouch (the step fails with EPERM).
  bool Untrusted() const { return untrusted_; }

  // Counts the directory examined as `made`, which this run created, as the
  // owner's of the link that binds later ".." steps.
  void Made(const platform::FileInfo& made) { made_.emplace_back(made.Dev, made.Ino); }

 private:
  // A level the resolution stands in. While a link's text is resolved, the
  // levels from before it are borrowed (owned empty), so that a failed text
  // can leave them as they were.
  struct Level {
    OpenFd owned;
    int fd = -1;
    platform::FileInfo info;
    // Its volume vouches for the owners and modes read from it
    // (VolumeVouches): asked where the device changes, kept below.
    bool vouched = false;
    // Who could have put it where the path meets it (WhoCouldHavePlaced):
    // nobody but root for the first level, anyone for one reached by a
    // ".." that could not be checked. Read only when a link or a ".." asks,
    // from the level below, which stays open until then.
    bool placers_known = false;
    Writers placers;
    // Its access list, read at most once.
    bool list_read = false;
    AccessEntries list;
  };
  struct Other {
    OpenFd fd;
    platform::FileInfo info;
    std::string name;
  };

  int Open(int at, const std::string& name, OpenFd* fd, platform::FileInfo* info);
  void Push(OpenFd fd, const platform::FileInfo& info, bool vouched);
  void PushKnown(OpenFd fd, const platform::FileInfo& info, bool vouched, Writers placers);
  const Writers& PlacersOf(size_t level);
  void GiveUpFirstLevel();
  int DotDot();
  int ListOf(Level& level, const AccessEntries** list);
  int MoversOf(Level& dir, int entry, const AccessEntries* entry_list, Writers* movers);
  int FollowLink(OpenFd link, const platform::FileInfo& info, const std::string& name, StepFlags flags);
  int WalkLinkText(const std::string& text, StepFlags flags);
  int AskVolume(const OpenFd& entry, bool* vouched);
  bool MadeHere(const platform::FileInfo& info) const;

  platform::FileSystem& fs_;
  const platform::SystemConstants system_;
  // The directories the resolution stands in, the last the current one,
  // each held open so that a ".." can be checked against the one below.
  std::vector<Level> stack_;
  std::unique_ptr<Other> reached_;
  size_t links_ = 0;
  bool untrusted_ = false;
  DotDotBinding binding_;  // of the last link followed that binds the ".." steps after it
  std::vector<std::pair<uint64_t, uint64_t>> made_;  // device and inode
};

// The most directories a resolution holds open (fewer when the process runs
// short of descriptors); a ".." back into one given up is untrusted.
constexpr size_t kHeldLevels = 64;

// What `path` names, resolved as stat (`follow_last`) or lstat would.
struct ResolvedPath {
  ExaminedEntry Entry;
  bool LastIsLink = false;  // an lstat of the path reports a link
  bool Untrusted = false;   // see PathResolver::Untrusted
};

int ResolvePath(platform::FileSystem& fs, const std::string& path, bool follow_last, ResolvedPath* out);
