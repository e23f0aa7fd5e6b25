#include "commands/fs/utils/walk_tree.h"

#include <cerrno>
#include <vector>

#include "commands/fs/utils/clean_path.h"
#include "commands/fs/utils/list_entry_names.h"
#include "commands/fs/utils/retry.h"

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

class Walker {
 public:
  Walker(platform::FileSystem& fs, const std::string& top, const WalkVisit& visit,
         const WalkLimits& limits)
      : fs_(fs), top_(top), visit_(visit), limit_(limits.OpenDirectories < 1 ? 1 : limits.OpenDirectories) {}

  ~Walker() {
    for (const Frame& f : frames_) {
      if (f.listing.Fd >= 0) fs_.Close(f.listing.Fd);
    }
  }

  Status Run() {
    platform::FileInfo info;
    int err = retryOnEintr([&] { return fs_.Lstat(top_, &info); });
    WalkEntry top{top_, platform::kAtCwd, top_};
    if (err != 0) return visit_(top, Failure::Path("lstat", top_, err));
    if (!info.IsDir) return visit_(top, std::nullopt);
    // Listed names are single elements, neither "." nor "..", so reducing
    // the top once gives every path below it by plain joining.
    const std::string base = cleanPath(top_);
    below_ = base == "/" ? base : base == "." ? "" : base + "/";
    if (!Enter(top, info, false)) return outcome_;

    while (!frames_.empty()) {
      Frame& dir = frames_.back();
      if (dir.next == dir.listing.Names.size()) {
        if (!Leave()) return outcome_;
        continue;
      }
      const ListedName& listed = dir.listing.Names[dir.next++];
      name_.assign(dir.listing.Name(listed));  // reused: no allocation per entry
      const std::string& name = name_;
      std::string& path = path_;  // reused: no allocation per entry
      path.assign(below_, 0, dir.path_length);
      path += name;
      WalkEntry entry{path, dir.listing.Fd, name};

      // The path call would refuse this text; the relative one would not.
      if (path.size() >= fs_.PathMax()) {
        err = ENAMETOOLONG;
      } else if (listed.Kind == platform::EntryKind::Other) {
        // Not a directory, so there is nothing to list and no need to examine
        // it first: one call per such entry, as in a flat tree of files.
        entry.Examined = false;
        if (Status result = visit_(entry, std::nullopt)) return result;
        continue;
      } else {
        err = retryOnEintr([&] { return fs_.StatAt(dir.listing.Fd, name, &info); });
      }
      Status result;
      if (err != 0) {
        result = visit_(entry, Failure::Path("lstat", path, err));
      } else if (!info.IsDir) {
        result = visit_(entry, std::nullopt);
      } else {
        if (!Enter(entry, info, true)) return outcome_;
        continue;
      }
      if (result) return result;
    }
    return std::nullopt;
  }

 private:
  // Lists a directory, visits it and makes it the current one. False when
  // the walk ends, with outcome_ set.
  bool Enter(const WalkEntry& entry, const platform::FileInfo& info, bool nofollow) {
    Fallible<Listing> listing = listEntryNames(fs_, entry.At, entry.Name, entry.Path, info, nofollow);
    while (!listing.ok() && OutOfDescriptors(listing.failure()) && ReleaseShallowest()) {
      listing = listEntryNames(fs_, entry.At, entry.Name, entry.Path, info, nofollow);
    }
    Status failure;
    if (!listing.ok()) failure = listing.failure();
    Status result = visit_(entry, failure);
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
    return p && (p->Op == "open" || p->Op == "fcntl") && (p->Err == EMFILE || p->Err == ENFILE);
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
      int err = openExamined(fs_, child, "..", parent.info, true, &parent.listing.Fd);
      if (err != 0) {
        fs_.Close(child);
        outcome_ = Failure::Path("open", frames_.size() == 1 ? top_ : below_.substr(0, parent.path_length - 1), err);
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
  std::vector<Frame> frames_;
  // The deepest directory's path with a separator, which every directory's
  // own joining prefix begins (the top's: its reduced text, "" for ".").
  std::string below_;
  std::string path_;  // the current entry's path
  std::string name_;  // and its name
  Status outcome_;
};

}  // namespace

Status walkTree(platform::FileSystem& fs, const std::string& top, const WalkVisit& visit,
                const WalkLimits& limits) {
  return Walker(fs, top, visit, limits).Run();
}
