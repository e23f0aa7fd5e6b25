#include "commands/fs/ownership/walk_tree.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "commands/fs/ownership/clean_path.h"
#include "commands/fs/ownership/list_entry_names.h"
#include "platform/interrupted.h"

namespace {

// One directory on the way from the top to the current entry.
struct Frame {
  // Its Fd is -1 while closed to bound the descriptors held; the walk
  // reopens it on the way back.
  Listing listing;
  size_t next = 0;
  platform::FileInfo info;
  size_t path_length = 0;  // its entries' paths begin with this many bytes of below_
};

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

class Walker {
 public:
  Walker(platform::FileSystem& fs, const std::string& top, const WalkVisit& visit, const WalkLimits& limits)
      : fs_(fs),
        top_(top),
        visit_(visit),
        limit_(limits.OpenDirectories < 1 ? 1 : limits.OpenDirectories),
        by_name_(limits.ByName) {}

  ~Walker() {
    for (const Frame& f : frames_) {
      if (f.listing.Fd >= 0) fs_.Close(f.listing.Fd);
    }
  }

  MaybeFailure Run(Place top) {
    // Listed names are single elements, neither "." nor "..", so reducing
    // the top once gives every path below it by plain joining.
    const std::string base = cleanPath(top_);
    below_ = base == "/" ? base : base == "." ? "" : base + "/";
    const std::string dot = ".";
    WalkEntry entry{top_, true, top.Fd.Get(), dot, -1, top.Info};
    // The listing's own descriptor replaces the one resolution held.
    if (!Enter(entry, top.Info, [&] { top.Fd.Reset(); })) return outcome_;

    platform::FileInfo info;
    while (!frames_.empty()) {
      Frame& dir = frames_.back();
      if (dir.next == dir.listing.Names.size()) {
        if (!Leave()) return outcome_;
        continue;
      }
      const ListedName& listed = dir.listing.Names[dir.next++];
      name_.assign(dir.listing.Name(listed));  // reused: no allocation per entry
      path_.assign(below_, 0, dir.path_length);
      path_ += name_;
      const int at = dir.listing.Fd;
      WalkEntry below{path_, false, at, name_, -1, info};

      // The path call would refuse this text; the relative one would not.
      int err = path_.size() >= fs_.PathMax() ? ENAMETOOLONG : 0;
      if (err == 0 && (listed.Kind != platform::EntryKind::Other || by_name_)) {
        err = platform::RepeatIfInterruptedError([&] { return fs_.StatAt(at, name_, &info); });
        if (err == 0 && info.IsDir) {
          if (!Enter(below, info, [] {})) return outcome_;
          continue;
        }
      }
      int fd = -1;
      if (err == 0 && !by_name_ && !info.ChangeByName) {
        err = Shedding([&] { return fs_.OpenEntry(at, name_, &fd, &info); });
        if (err == 0 && info.IsDir) {
          // It became a directory since it was listed: walk it as one.
          fs_.Close(fd);
          if (!Enter(below, info, [] {})) return outcome_;
          continue;
        }
      }
      below.Fd = fd;
      MaybeFailure result =
          visit_(below, err != 0 ? MaybeFailure(Failure::Path(PathOp::Lstat, path_, err)) : std::nullopt);
      if (fd >= 0) fs_.Close(fd);
      if (result) return result;
    }
    return std::nullopt;
  }

 private:
  // Repeats `call` while it is interrupted, and while the system is out of
  // descriptors and a held ancestor can be given up.
  template <typename Call>
  int Shedding(Call call) {
    int err;
    while (outOfDescriptors(err = platform::RepeatIfInterruptedError(call)) && ReleaseShallowest()) {
    }
    return err;
  }

  // Lists a directory, visits it and makes it the current one. False when
  // the walk ends, with outcome_ set. `listed` runs once the listing is open.
  template <typename Listed>
  bool Enter(WalkEntry& entry, const platform::FileInfo& info, Listed listed) {
    Fallible<Listing> listing = listEntryNames(fs_, entry.At, entry.Name, entry.Path, info, true);
    while (!listing.ok() && OutOfDescriptors(listing.failure()) && ReleaseShallowest()) {
      listing = listEntryNames(fs_, entry.At, entry.Name, entry.Path, info, true);
    }
    listed();
    MaybeFailure failure;
    if (!listing.ok()) failure = listing.failure();
    entry.Fd = listing.ok() ? listing->Fd : -1;
    MaybeFailure result = visit_(entry, failure);
    if (failure || result) {
      if (listing.ok()) fs_.Close(listing->Fd);
      outcome_ = result;
      return !result;  // a visit that forgives a listing failure goes on
    }
    Frame frame;
    frame.listing = std::move(*listing);
    frame.info = info;
    if (frames_.empty()) {
      frame.path_length = below_.size();
    } else {
      below_.assign(entry.Path);
      below_ += '/';
      frame.path_length = below_.size();
    }
    frames_.push_back(std::move(frame));
    BoundDescriptors();
    return true;
  }

  static bool OutOfDescriptors(const Failure& failure) {
    const PathFailure* p = failure.AsPath();
    return p && (p->Op == PathOp::Open || p->Op == PathOp::Fcntl) && outOfDescriptors(p->Err);
  }

  // The process has fewer descriptors to spare than the limit assumed (its
  // parent may have left some open): give up the shallowest held directory
  // but the current one, and hold one fewer from now on. False when only the
  // current directory is held.
  bool ReleaseShallowest() {
    size_t held = 0;
    Frame* shallowest = nullptr;
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].listing.Fd < 0) continue;
      ++held;
      if (!shallowest && i + 1 < frames_.size()) shallowest = &frames_[i];
    }
    if (!shallowest) return false;
    fs_.Close(shallowest->listing.Fd);
    shallowest->listing.Fd = -1;
    limit_ = held - 1;
    return true;
  }

  // Closes the shallowest held descriptor while more than the limit are
  // held. The held ones are always the deepest frames, so the directory
  // below a closed one is open when the walk returns to it.
  void BoundDescriptors() {
    if (frames_.size() <= limit_) return;
    Frame& shallow = frames_[frames_.size() - 1 - limit_];
    if (shallow.listing.Fd >= 0) {
      fs_.Close(shallow.listing.Fd);
      shallow.listing.Fd = -1;
    }
  }

  // Finishes the current directory and returns to its parent, reopening the
  // parent through ".." when its descriptor was given up. A parent reached
  // that way that is not the directory listed earlier (the subtree was moved
  // meanwhile) ends the walk as a failed open of the parent.
  bool Leave() {
    int child = frames_.back().listing.Fd;
    frames_.pop_back();
    if (!frames_.empty() && frames_.back().listing.Fd < 0) {
      Frame& parent = frames_.back();
      int err = Shedding([&] { return openExamined(fs_, child, "..", parent.info, true, &parent.listing.Fd); });
      if (err != 0) {
        fs_.Close(child);
        outcome_ = Failure::Path(PathOp::Open, frames_.size() == 1 ? top_ : below_.substr(0, parent.path_length - 1), err);
        return false;
      }
    }
    fs_.Close(child);
    return true;
  }

  platform::FileSystem& fs_;
  const std::string& top_;
  const WalkVisit& visit_;
  size_t limit_;
  const bool by_name_;
  std::vector<Frame> frames_;
  // The deepest directory's path with a separator, which every directory's
  // own joining prefix begins (the top's: its reduced text, "" for ".").
  std::string below_;
  std::string path_;  // the current entry's path
  std::string name_;  // and its name
  MaybeFailure outcome_;
};

}  // namespace

MaybeFailure walkTree(platform::FileSystem& fs, const std::string& topPath, Place top, const WalkVisit& visit,
                      const WalkLimits& limits) {
  return Walker(fs, topPath, visit, limits).Run(std::move(top));
}
