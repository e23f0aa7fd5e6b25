#include "ownership/walk_tree.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "ownership/clean_path.h"
#include "ownership/list_entry_names.h"
#include "ownership/owned_only.h"
#include "ownership/sole_name.h"
#include "platform/interrupted.h"

namespace {

// One directory on the way from the top to the current entry.
struct Frame {
  // Its descriptor is closed while the walk is deeper than the descriptors
  // it holds; the walk reopens it on the way back.
  Listing listing;
  size_t next = 0;
  platform::FileInfo info;  // its examination, for checking it when reopened
  size_t path_length = 0;   // its entries' paths begin with this many bytes of below_
  bool linked = false;      // it, or a directory above it, has more than one name
};

// An entry other than a directory, examined and waiting for its visit with
// the others of its batch. Each examination is made afresh for its entry
// and dropped after that entry's visit.
struct Pending {
  std::string path;
  std::string name;
  OpenFd fd;
  platform::FileInfo info;
  int err = 0;
  bool checking = false;  // its sole-name check waits for the batch's settle
  SoleNameCheck check;
};

// Entries examined before one settle of their directory; each holds a
// descriptor until its visit.
constexpr size_t kBatch = 64;

bool noDescriptorLeft(int err) { return err == EMFILE || err == ENFILE; }

class Walker {
 public:
  Walker(platform::FileSystem& fs, const std::string& top, const WalkVisit& visit, const WalkOptions& options)
      : fs_(fs),
        top_(top),
        visit_(visit),
        limit_(options.OpenDirectories < 1 ? 1 : options.OpenDirectories),
        owner_(options.Owner) {}

  MaybeFailure Run(ExaminedEntry top) {
    // Listed names are single elements, neither "." nor "..", so reducing
    // the top once gives every path below it by plain joining.
    const std::string base = cleanPath(top_);
    below_ = base == "/" ? base : base == "." ? "" : base + "/";
    const std::string dot = ".";
    // The listing's own descriptor replaces the one resolution held, before
    // reading it may need one more.
    if (!Enter(top_, true, top.Fd.Get(), dot, top.Info, [&] { top.Fd.Reset(); })) return outcome_;

    while (!frames_.empty()) {
      Frame& dir = frames_.back();
      if (dir.next == dir.listing.Names.size()) {
        if (!Flush() || !Leave()) return outcome_;
        continue;
      }
      const ListedName& listed = dir.listing.Names[dir.next++];
      if (!Visit(dir, listed)) return outcome_;
    }
    return std::nullopt;
  }

 private:
  // Examines one listed name: enters it when it is a directory, else adds
  // it to the batch, which is visited when full, when an examination fails,
  // and before anything else of the directory is visited. False when the
  // walk ends, with outcome_ set.
  bool Visit(const Frame& dir, const ListedName& listed) {
    // The texts are reused from entry to entry: no allocation per entry.
    name_.assign(dir.listing.Name(listed));
    path_.assign(below_, 0, dir.path_length);
    path_ += name_;
    const int at = dir.listing.Fd.Get();

    platform::FileInfo info;
    OpenFd fd;
    const uint64_t clock = fs_.Now();  // before the examination, for the sole-name check
    // The path call would refuse this text; the relative one would not.
    int err = path_.size() >= fs_.PathMax() ? ENAMETOOLONG : Examine(at, listed.Kind, &fd, &info);
    if (noDescriptorLeft(err) && pending_count_ > 0) {
      // The batch holds descriptors: visit it first.
      if (!Flush()) return false;
      err = Examine(at, listed.Kind, &fd, &info);
    }
    if (err == 0 && info.IsDir) {
      fd.Reset();
      return Flush() && Enter(path_, false, at, name_, info, [] {});
    }
    SoleNameCheck check;
    const bool checking =
        err == 0 && !handedOverOnlyIfOwned(info, dir.linked) && static_cast<int64_t>(info.Uid) != owner_;
    if (checking) {
      // A watch may need the descriptor of its queue once.
      err = check.Begin(fs_, fd.Get(), info, clock);
      while (noDescriptorLeft(err)) {
        if (pending_count_ > 0) {
          if (!Flush()) return false;
        } else if (!ReleaseShallowest()) {
          break;
        }
        err = check.Begin(fs_, fd.Get(), info, clock);
      }
    }
    if (pending_count_ == pending_.size()) pending_.emplace_back();
    Pending& p = pending_[pending_count_++];
    p.path.assign(path_);
    p.name.assign(name_);
    p.fd = std::move(fd);
    p.info = info;
    p.err = err;
    p.checking = checking && err == 0;
    p.check = std::move(check);
    if (err != 0 || pending_count_ == kBatch) return Flush();
    return true;
  }

  // Visits the batch in listing order, each entry once its sole-name check
  // is done, after one settle of the current directory that followed every
  // examination in it.
  bool Flush() {
    if (pending_count_ == 0) return true;
    const int at = frames_.back().listing.Fd.Get();
    bool checking = false;
    for (size_t i = 0; i < pending_count_; ++i) checking = checking || pending_[i].checking;
    if (checking) {
      // One wait for the batch, before the settle.
      SoleNameCheck* checks[kBatch];
      size_t n = 0;
      for (size_t i = 0; i < pending_count_; ++i) {
        if (pending_[i].checking && pending_[i].err == 0) checks[n++] = &pending_[i].check;
      }
      waitForChangeTimes(fs_, checks, n, &wait_left_);
    }
    // The settle may need a descriptor of its own (a stream, on macOS).
    const int settled = checking ? Shedding([&] { return fs_.Settle(at); }) : 0;
    const size_t count = pending_count_;
    pending_count_ = 0;
    for (size_t i = 0; i < count; ++i) {
      Pending& p = pending_[i];
      bool sole = false;
      if (p.checking && p.err == 0) p.err = settled != 0 ? settled : p.check.Finish(at, p.name, &sole);
      if (!outcome_) {
        const WalkEntry entry{p.path, false, at, p.name, p.fd.Get(), p.info, sole, frames_.back().linked};
        outcome_ = visit_(entry, p.err != 0 ? MaybeFailure(Failure::Path(PathOp::Lstat, p.path, p.err))
                                             : std::nullopt);
      }
      // Done with, whether visited or not after a failure.
      p.check = SoleNameCheck();
      p.fd.Reset();
    }
    return !outcome_;
  }

  // Examines the entry name_ of `at`: a directory by name, to be checked
  // when its listing opens it; anything else through a descriptor of its
  // own (`fd`), unless the system cannot open it without side effects.
  int Examine(int at, platform::EntryKind kind, OpenFd* fd, platform::FileInfo* info) {
    if (kind != platform::EntryKind::Other) {
      int err = platform::RepeatIfInterruptedError([&] { return fs_.StatAt(at, name_, info); });
      if (err != 0 || info->IsDir) return err;
    }
    // Whatever was seen by name, the descriptor's examination is the one
    // that counts; a directory by now is walked as one.
    int raw = -1;
    platform::FileInfo opened;
    int err = Shedding([&] { return fs_.OpenEntry(at, name_, &raw, &opened); });
    if (err != 0) return err;
    *fd = OpenFd(fs_, raw);
    *info = opened;
    return 0;
  }

  // Repeats `call` while it is interrupted, and while the system is out of
  // descriptors and a held ancestor can be given up.
  template <typename Call>
  int Shedding(Call call) {
    int err;
    while (noDescriptorLeft(err = platform::RepeatIfInterruptedError(call)) && ReleaseShallowest()) {
    }
    return err;
  }

  // Lists a directory, visits it and makes it the current one. False when
  // the walk ends, with outcome_ set. `opened` runs once the directory is
  // open, before its names are read.
  template <typename Opened>
  bool Enter(const std::string& path, bool top, int at, const std::string& name, const platform::FileInfo& info,
             Opened opened) {
    Listing listing;
    MaybeFailure failure;
    int err = Shedding([&] { return openExamined(fs_, at, name, info, true, &listing.Fd); });
    opened();
    if (err != 0) {
      failure = Failure::Path(PathOp::Open, path, err);
    } else {
      // Reading may need a descriptor more (the stream's own, on macOS).
      // The directory holding this one is no longer needed for it, and is
      // reopened through ".." on the way back like any other.
      failure = readEntryNames(fs_, path, &listing);
      while (failure && StreamFoundNoDescriptor(*failure) && ReleaseShallowest(0)) {
        failure = readEntryNames(fs_, path, &listing);
      }
    }
    bool linked = !frames_.empty() && frames_.back().linked;
    if (!failure) {
      bool second = false;
      err = hasSecondName(fs_, listing.Fd.Get(), &second);
      if (err != 0) failure = Failure::Path(PathOp::Lstat, path, err);
      linked = linked || second;
    }
    const WalkEntry entry{path, top, -1, name, failure ? -1 : listing.Fd.Get(), info, false, linked};
    MaybeFailure result = visit_(entry, failure);
    if (failure || result) {
      outcome_ = result;
      return !result;  // a visit that forgives a listing failure goes on
    }
    Frame frame;
    frame.listing = std::move(listing);
    frame.info = info;
    frame.linked = linked;
    if (!frames_.empty()) {
      below_.assign(path);
      below_ += '/';
    }
    frame.path_length = below_.size();
    frames_.push_back(std::move(frame));
    BoundDescriptors();
    return true;
  }

  static bool StreamFoundNoDescriptor(const Failure& failure) {
    const PathFailure* p = failure.AsPath();
    return p && p->Op == PathOp::Fcntl && noDescriptorLeft(p->Err);
  }

  // The process has fewer descriptors to spare than the limit assumed (its
  // parent may have left some open): give up the shallowest held directory
  // but the `keep` deepest (the current one, which the next name is opened
  // in), and hold one fewer from now on. False when there is none to give.
  bool ReleaseShallowest(size_t keep = 1) {
    size_t held = 0;
    Frame* shallowest = nullptr;
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (!frames_[i].listing.Fd.IsOpen()) continue;
      ++held;
      if (!shallowest && i + keep < frames_.size()) shallowest = &frames_[i];
    }
    if (!shallowest) return false;
    shallowest->listing.Fd.Reset();
    limit_ = held > 1 ? held - 1 : 1;
    return true;
  }

  // Closes the shallowest held descriptor while more than the limit are
  // held. The held ones are always the deepest frames, so the directory
  // below a closed one is open when the walk returns to it.
  void BoundDescriptors() {
    if (frames_.size() <= limit_) return;
    frames_[frames_.size() - 1 - limit_].listing.Fd.Reset();
  }

  // Finishes the current directory and returns to its parent, reopening the
  // parent through ".." when its descriptor was given up. A parent reached
  // that way that is not the directory listed earlier (the subtree was moved
  // meanwhile) ends the walk as a failed open of the parent.
  bool Leave() {
    const OpenFd child = std::move(frames_.back().listing.Fd);
    frames_.pop_back();
    if (frames_.empty() || frames_.back().listing.Fd.IsOpen()) return true;
    Frame& parent = frames_.back();
    int err = Shedding([&] { return openExamined(fs_, child.Get(), "..", parent.info, true, &parent.listing.Fd); });
    if (err == 0) return true;
    outcome_ = Failure::Path(PathOp::Open, frames_.size() == 1 ? top_ : below_.substr(0, parent.path_length - 1), err);
    return false;
  }

  platform::FileSystem& fs_;
  const std::string& top_;
  const WalkVisit& visit_;
  size_t limit_;
  const int64_t owner_;
  std::vector<Frame> frames_;
  // The deepest directory's path with a separator, which every directory's
  // own joining prefix begins (the top's: its reduced text, "" for ".").
  std::string below_;
  std::string path_;  // the current entry's path
  std::string name_;  // and its name
  // The batch: entries of the current directory examined and not yet
  // visited, the first pending_count_ of pending_ (kept for its texts'
  // storage).
  std::vector<Pending> pending_;
  size_t pending_count_ = 0;
  uint64_t wait_left_ = kMostSoleNameWait;  // the run's waits for the clock
  MaybeFailure outcome_;
};

}  // namespace

MaybeFailure walkTree(platform::FileSystem& fs, const std::string& topPath, ExaminedEntry top, const WalkVisit& visit,
                      const WalkOptions& options) {
  return Walker(fs, topPath, visit, options).Run(std::move(top));
}
