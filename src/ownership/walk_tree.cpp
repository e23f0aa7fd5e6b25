#include "ownership/walk_tree.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ownership/clean_path.h"
#include "ownership/descriptor_budget.h"
#include "ownership/list_entry_names.h"
#include "ownership/root_alone.h"
#include "ownership/settle_batch.h"
#include "ownership/sole_name.h"
#include "ownership/trust_rules.h"

namespace {

// Whether the directory open at `fd` has a name besides the one it was
// reached by (FileSystem::DirectoryNames). Answers 0 or an error number.
int ReadSecondName(platform::FileSystem& fs, int fd, bool* linked) {
  uint64_t names = 1;
  int err = fs.DirectoryNames(fd, &names);
  *linked = err == 0 && HasSecondName(names);
  return err;
}

bool StreamFoundNoDescriptor(const Failure& failure) {
  const PathFailure* p = failure.AsPath();
  return p && p->Op == PathOp::Fcntl && NoDescriptorLeft(p->Err);
}

// The traversal: which entry comes next, and the path texts. The
// descriptors of the directories on the way down are the budget's, the
// entries waiting for their directory's settle the batch's; both answer
// what is to be done, and the walker, which alone knows which visits wait,
// does it: it makes a waiting visit before its directory is given up, and
// frees a descriptor when a call found none left.
class Walker {
 public:
  Walker(platform::FileSystem& fs, const std::string& top, const WalkVisit& visit, const WalkOptions& options)
      : fs_(fs),
        top_(top),
        visit_(visit),
        owner_(options.Owner),
        descend_(options.Descend),
        root_alone_form_(options.RootAloneForm),
        path_max_(fs.constants().PathMax),
        system_(fs.constants()),
        budget_(fs, options.OpenDirectories),
        batch_(fs, options.Owner) {}

  MaybeFailure Run(ExaminedEntry top) {
    if (!VisitTop(top) || !descend_ || !top.Info.IsDir) return outcome_;
    // Listed names are single elements, neither "." nor "..", so reducing
    // the top once gives every path below it by plain joining.
    const std::string base = cleanPath(top_);
    below_ = base == "/" ? base : base == "." ? "" : base + "/";
    if (!ListTop(top)) return outcome_;

    while (!frames_.empty()) {
      // A waiting visit made early failed: nothing more is visited.
      if (early_failure_) return Ending(std::nullopt, 0);
      Frame& dir = frames_.back();
      if (dir.next == dir.listing.Names.size()) {
        if (!ReturnToParent()) return outcome_;
        continue;
      }
      if (!ExamineListedName(dir, dir.listing.Names[dir.next++])) return outcome_;
    }
    return early_failure_ ? Ending(std::nullopt, 0) : std::nullopt;
  }

 private:
  // One directory on the way from the top to the current entry; its
  // descriptor is the budget's.
  struct Frame {
    Listing listing;
    size_t next = 0;
    size_t path_length = 0;  // its entries' paths begin with this many bytes of below_
    bool linked = false;     // it, or a directory above it, has more than one name
    // Only root may write it, as far as the last look at it told; its
    // entries other than directories take the form of SettleBatch for that.
    RootAloneLook root_alone;
    // Its own visit waits until after its entries (RootAloneForm): its
    // descriptor is held until then.
    bool waiting = false;
    platform::FileInfo info;  // its examination, for that visit
  };

  // Every visit but the ones of waiting directories made at the end: none
  // is made once such a visit made early has failed.
  MaybeFailure Visit(const WalkEntry& entry, const MaybeFailure& failure) {
    if (early_failure_) return early_failure_;
    return visit_(entry, failure);
  }

  // The visit that waits for the directory `level` deep (0: the top), made
  // now through the descriptor it was listed through. From then on, nobody
  // but root writing it tells nothing more: it is walked as any other.
  MaybeFailure VisitWaiting(size_t level) {
    Frame& frame = frames_[level];
    frame.waiting = false;
    frame.root_alone.Alone = false;
    const std::string path = level == 0 ? top_ : below_.substr(0, frame.path_length - 1);
    const std::string name = level == 0 ? "." : path.substr(path.rfind('/') + 1);
    return visit_(WalkEntry{path, -1, name, budget_.Held(level), frame.info, false, frame.linked}, std::nullopt);
  }

  // Gives up the directory `level` deep, as the budget answered: a visit
  // that waits for it cannot wait longer, and is made first, while its
  // descriptor is open. Once such a visit has failed, the walk's answer is
  // known and nothing is visited any more: the directory is only given up.
  void GiveUp(size_t level) {
    if (level < frames_.size() && frames_[level].waiting) {
      if (early_failure_) {
        frames_[level].waiting = false;
        frames_[level].root_alone.Alone = false;
      } else {
        early_failure_ = VisitWaiting(level);
      }
    }
    budget_.GiveUp(level);
  }

  // For a call that found no descriptor left: gives up the shallowest held
  // directory but the `keep` deepest, and holds one fewer from now on.
  // False when there is none to give up.
  bool FreeDescriptor(size_t keep = 1) {
    const std::optional<size_t> level = budget_.Shortage(keep);
    if (!level) return false;
    GiveUp(*level);
    return true;
  }

  // Makes `call`, and again while the system has no descriptor left and a
  // held directory can be given up for it.
  template <typename Call>
  int CallFreeingDescriptors(Call call) {
    int err;
    while (NoDescriptorLeft(err = call()) && FreeDescriptor()) {
    }
    return err;
  }

  // The walk's answer for `failure`, which came after the waiting visits of
  // the `above` shallowest directories would have been made in the order
  // of visits without waiting: those are made first, from the top down,
  // and the first of them to fail is the answer instead. A waiting visit
  // made early that failed comes before anything else; nothing above it
  // still waits then, since the budget gives up the shallowest first.
  MaybeFailure Ending(MaybeFailure failure, size_t above) {
    if (early_failure_) return early_failure_;
    for (size_t level = 0; level < above && level < frames_.size(); ++level) {
      if (!frames_[level].waiting) continue;
      if (MaybeFailure failed = VisitWaiting(level)) return failed;
    }
    return failure;
  }

  // Sets the walk's answer to Ending(failure, above); false, for the walk
  // to end.
  bool Fail(MaybeFailure failure, size_t above) {
    outcome_ = Ending(std::move(failure), above);
    return false;
  }

  // Visits what waits in the batch of the current directory.
  MaybeFailure VisitBatch() { return VisitBatchOf(budget_.Deepest(), &frames_.back().root_alone); }

  // Settles the batch of the directory `at` and visits each entry it hands
  // back, in the order taken; after a visit's failure the rest are dropped
  // unvisited. Answers that failure.
  MaybeFailure VisitBatchOf(int at, RootAloneLook* root_alone) {
    if (batch_.Empty()) return std::nullopt;
    bool settled = batch_.Settle(at, root_alone);
    while (!settled) settled = batch_.SettleAgain(at, FreeDescriptor());
    MaybeFailure outcome, failure;
    while (!outcome) {
      const std::optional<WalkEntry> entry = batch_.Next(at, &failure);
      if (!entry) break;
      outcome = Visit(*entry, failure);
    }
    batch_.Drop(at);
    return outcome;
  }

  // Hands the entry to the batch of `at`, visiting the batch first or at
  // once when it says so. Answers the failure of a visit, which ends the walk.
  // The entry's path is `path_head` followed by `path_tail`.
  MaybeFailure AddToBatch(int at, std::string_view path_head, std::string_view path_tail, const std::string& name,
                          OpenFd fd, const platform::FileInfo& info, int err, uint64_t clock, bool linked,
                          RootAloneLook* root_alone, const AccessEntries* acl = nullptr) {
    for (;;) {
      SettleBatch::Taken taken =
          batch_.Add(path_head, path_tail, name, &fd, info, err, clock, linked, root_alone, acl);
      while (taken == SettleBatch::Taken::FreeFirst) taken = batch_.AddAgain(FreeDescriptor());
      switch (taken) {
        case SettleBatch::Taken::Waits:
        case SettleBatch::Taken::FreeFirst:  // taken; not answered after the loop above
          return std::nullopt;
        case SettleBatch::Taken::SettleNow: return VisitBatchOf(at, root_alone);
        case SettleBatch::Taken::SettleFirst:
          // The entries waiting hold descriptors its check needs.
          if (MaybeFailure failed = VisitBatchOf(at, root_alone)) return failed;
          break;
      }
    }
  }

  // Visits the top as resolution examined it, before it is listed. Anything
  // but a directory goes through the batch like every entry of that kind,
  // examined again after the clock read when its check needs that. False
  // when the walk ends, with outcome_ set.
  bool VisitTop(ExaminedEntry& top) {
    if (top.Info.IsDir) {
      const std::string dot = ".";
      const int err = ReadSecondName(fs_, top.Fd.Get(), &top_linked_);
      if (err != 0) {
        outcome_ = Failure::Path(PathOp::Lstat, top_, err);
        return false;
      }
      top_waits_ = descend_ && WaitsForItsEntries(top.Fd.Get(), top.Info, top_linked_);
      if (top_waits_) return true;
      outcome_ = visit_(WalkEntry{top_, -1, dot, top.Fd.Get(), top.Info, false, top_linked_}, std::nullopt);
      return !outcome_;
    }
    platform::FileInfo info = top.Info;
    uint64_t clock = 0;
    int err = 0;
    if (NeedsSoleNameCheck(info, owner_, false)) {
      clock = fs_.Now();
      err = fs_.Fstat(top.Fd.Get(), &info);
    }
    const int at = top.Dir.Get();
    RootAloneLook root_alone;  // the top's directory is resolution's: checked as ever
    outcome_ = AddToBatch(at, top_, {}, top.Name, std::move(top.Fd), info, err, clock, false, &root_alone);
    if (!outcome_) outcome_ = VisitBatchOf(at, &root_alone);
    return !outcome_;
  }

  // Whether the directory open at `fd`, examined as `info`, is visited after
  // its entries: only root may write it (RootAloneDirectory). One with a
  // second name hands over nothing that is not the account's already.
  bool WaitsForItsEntries(int fd, const platform::FileInfo& info, bool linked,
                          const AccessEntries* acl = nullptr) {
    return root_alone_form_ && !linked && LookAtRootAlone(fs_, fd, info, acl);
  }

  // The top's failure to be listed, after its waiting visit, made through
  // `fd`, which comes first.
  bool FailListingTop(MaybeFailure failure, int fd) {
    if (top_waits_) {
      const std::string dot = ".";
      if (MaybeFailure failed = visit_(WalkEntry{top_, -1, dot, fd, top_info_, false, top_linked_}, std::nullopt)) {
        failure = std::move(failed);
      }
    }
    outcome_ = std::move(failure);
    return false;
  }

  // Lists the top through a descriptor of its own and makes it the current
  // directory. False when the walk ends, with outcome_ set.
  bool ListTop(ExaminedEntry& top) {
    OpenFd dir;
    top_info_ = top.Info;
    const int err =
        CallFreeingDescriptors([&] { return OpenExamined(fs_, top.Fd.Get(), ".", top.Info, true, &dir); });
    if (err != 0) return FailListingTop(Failure::Path(PathOp::Open, top_, err), top.Fd.Get());
    // The listing's own descriptor replaces the one resolution held, before
    // reading it may need one more.
    top.Fd.Reset();
    Listing listing;
    if (MaybeFailure failed = ReadNames(top_, dir.Get(), top.Info.Dev, &listing)) {
      return FailListingTop(failed, dir.Get());
    }
    MakeCurrent(top_, std::move(dir), top.Info, std::move(listing), top_linked_, top_waits_);
    return true;
  }

  // Examines one listed name of the current directory: lists and visits it
  // and makes it the current directory when it is a directory, else hands it
  // to the batch. False when the walk ends, with outcome_ set.
  bool ExamineListedName(const Frame& dir, const ListedName& listed) {
    // The texts are reused from entry to entry: no allocation per entry.
    // The entry's path is its directory's, the first path_length bytes of
    // below_, and its name: joined here for a directory, by the batch for
    // anything else, once either way.
    name_.assign(dir.listing.Name(listed));
    const std::string_view dir_path(below_.data(), dir.path_length);
    const int at = budget_.Deepest();

    platform::FileInfo info;
    OpenFd fd;
    bool listable = false;
    dir_acl_read_ = false;
    entry_acl_read_ = false;
    const uint64_t record_id =
        listed.Kind == platform::EntryKind::File || listed.Kind == platform::EntryKind::Link
            ? dir.listing.RecordId(listed)
            : 0;
    // What waits is visited before a directory, which a listed one most
    // likely still is.
    if (listed.Kind == platform::EntryKind::Directory) {
      if (MaybeFailure failed = VisitBatch()) return Fail(failed, frames_.size());
    }
    const uint64_t clock = fs_.Now();  // before the examination, for the sole-name check
    // The path call would refuse this text; the relative one would not.
    int err = dir_path.size() + name_.size() >= path_max_ ? ENAMETOOLONG
                                                          : Examine(at, listed.Kind, record_id, &fd, &info, &listable);
    if (NoDescriptorLeft(err) && !batch_.Empty()) {
      // The batch holds descriptors: visit it first.
      if (MaybeFailure failed = VisitBatch()) return Fail(failed, frames_.size());
      err = Examine(at, listed.Kind, record_id, &fd, &info, &listable);
    }
    if (listable || (err == 0 && info.IsDir)) {
      if (MaybeFailure failed = VisitBatch()) return Fail(failed, frames_.size());
      if (!listable) {
        // Examined by name or through a path descriptor: the directory
        // listed must be the one examined.
        fd.Reset();
        err = CallFreeingDescriptors([&] { return OpenExamined(fs_, at, name_, info, true, &fd); });
      }
      path_.assign(dir_path.data(), dir_path.size());
      path_ += name_;
      return ListAndVisitDirectory(path_, name_, std::move(fd), info, err);
    }
    Frame& current = frames_.back();
    if (MaybeFailure failed =
            AddToBatch(at, dir_path, name_, name_, std::move(fd), info, err, clock, dir.linked,
                       &current.root_alone, entry_acl_read_ ? &entry_acl_ : nullptr)) {
      return Fail(failed, frames_.size());
    }
    return true;
  }

  // Examines the entry name_ of `at`. A name the listing calls a directory is
  // opened as one, without following a link: that open and its examination
  // bind it, and `*listable` tells that `fd` is open for its listing (or
  // that the open failed, with the error answered, as the listing's). A
  // name that is no directory by then, or a link, is examined as any other
  // entry. A name of unknown kind is examined by name first: a directory is
  // then checked when its listing opens it. A name whose record examined it
  // as one that opens without side effects (File, Link: file id
  // `record_id`, on the directory's device) is opened at once, the record
  // standing for the examination by name; an open that fails or reaches
  // another object or type is followed by the examination by name, as
  // below. Anything else is examined through a descriptor of its own
  // (`fd`), unless the system cannot open it without side effects.
  int Examine(int at, platform::EntryKind kind, uint64_t record_id, OpenFd* fd, platform::FileInfo* info,
              bool* listable) {
    *listable = false;
    dir_acl_read_ = false;
    if (kind == platform::EntryKind::Directory) {
      int raw = -1;
      int err = CallFreeingDescriptors([&] { return fs_.OpenDirectory(at, name_, true, &raw); });
      if (err == 0) {
        *fd = OpenFd(fs_, raw);
        // Its access list, which the form where only root may write asks
        // for, comes with its examination at no call more.
        err = root_alone_form_ ? fs_.StatusAndAccessList(raw, info, &dir_acl_) : fs_.Fstat(raw, info);
        dir_acl_read_ = root_alone_form_ && err == 0;
      }
      // Gone: as for any entry that went away after the listing. Not a
      // directory any more, or a link (ENOTDIR on Linux; ELOOP or EMLINK on
      // the systems that answer so for a link): examined as what it is now.
      if (err == ENOENT) return err;
      if (err != ENOTDIR && err != ELOOP && err != EMLINK) {
        *listable = true;
        return err;
      }
      fd->Reset();
    } else if (kind == platform::EntryKind::Unknown) {
      int err = fs_.StatAt(at, name_, info);
      if (err != 0 || info->IsDir) return err;
    } else if (kind == platform::EntryKind::File || kind == platform::EntryKind::Link) {
      if (OpenRecorded(at, kind, record_id, fd, info)) return 0;
    }
    // Whatever was seen by name, the descriptor's examination is the one
    // that counts; a directory by now is walked as one.
    int raw = -1;
    platform::FileInfo opened;
    int err = CallFreeingDescriptors([&] { return fs_.OpenEntry(at, name_, &raw, &opened); });
    if (err != 0) return err;
    *fd = OpenFd(fs_, raw);
    *info = opened;
    return 0;
  }

  // Opens name_ of `at` after its record (`kind`, `record_id`) and examines
  // it through the descriptor, with its access list where the current
  // directory may take the form where only root may write and entries
  // grant their own removal. True with `fd` open when that is the record's
  // object (device and file id) and of its type: the record's examination
  // holds. False otherwise, nothing left open: the open found something
  // else or failed, and the examination by name decides.
  bool OpenRecorded(int at, platform::EntryKind kind, uint64_t record_id, OpenFd* fd, platform::FileInfo* info) {
    int raw = -1;
    if (CallFreeingDescriptors([&] { return fs_.OpenListed(at, name_, &raw); }) != 0) return false;
    OpenFd opened(fs_, raw);
    const bool with_list = frames_.back().root_alone.Alone && EntriesGrantTheirRemoval(system_);
    const int err = with_list ? fs_.StatusAndAccessList(raw, info, &entry_acl_) : fs_.Fstat(raw, info);
    if (err != 0 || info->Dev != frames_.back().info.Dev || info->Ino != record_id || info->IsDir ||
        info->Unopenable || info->IsLink != (kind == platform::EntryKind::Link)) {
      *info = platform::FileInfo();
      return false;
    }
    *fd = std::move(opened);
    entry_acl_read_ = with_list;
    return true;
  }

  // Reads the names of the directory `name`, open as `dir` (or whose open
  // failed with `err`), examined as `info`, visits it and makes it the
  // current directory. False when the walk ends, with outcome_ set.
  bool ListAndVisitDirectory(const std::string& path, const std::string& name, OpenFd dir,
                             const platform::FileInfo& info, int err) {
    Listing listing;
    MaybeFailure failure;
    failure = err != 0 ? Failure::Path(PathOp::Open, path, err) : ReadNames(path, dir.Get(), info.Dev, &listing);
    // A second name anywhere above reaches everything below it.
    bool linked = frames_.back().linked;
    if (!failure) {
      bool second = false;
      err = ReadSecondName(fs_, dir.Get(), &second);
      if (err != 0) failure = Failure::Path(PathOp::Lstat, path, err);
      linked = linked || second;
    }
    if (!failure && WaitsForItsEntries(dir.Get(), info, linked, dir_acl_read_ ? &dir_acl_ : nullptr)) {
      MakeCurrent(path, std::move(dir), info, std::move(listing), linked, true);
      return true;
    }
    const WalkEntry entry{path, -1, name, failure ? -1 : dir.Get(), info, false, linked};
    MaybeFailure result = Visit(entry, failure);
    // A visit that forgives a listing failure goes on.
    if (result) return Fail(result, frames_.size());
    if (failure) return true;
    MakeCurrent(path, std::move(dir), info, std::move(listing), linked, false);
    return true;
  }

  // Reads the names of the directory open as `dir`. Reading may need a
  // descriptor more (the stream's own, on macOS): the directory holding this
  // one is no longer needed for it, and is reopened through ".." on the way
  // back like any other.
  MaybeFailure ReadNames(const std::string& path, int dir, uint64_t dev, Listing* listing) {
    MaybeFailure failure = listEntryNames(fs_, dir, dev, path, listing);
    while (failure && StreamFoundNoDescriptor(*failure) && FreeDescriptor(0)) {
      failure = listEntryNames(fs_, dir, dev, path, listing);
    }
    return failure;
  }

  // Makes the directory just listed the current one; `waiting`: its own
  // visit waits until after its entries, since only root may write it.
  void MakeCurrent(const std::string& path, OpenFd dir, const platform::FileInfo& info, Listing listing,
                   bool linked, bool waiting) {
    Frame frame;
    frame.listing = std::move(listing);
    frame.linked = linked;
    frame.root_alone = RootAloneLook{waiting, info.Changed};
    frame.waiting = waiting;
    frame.info = info;
    if (!frames_.empty()) {
      below_.assign(path);
      below_ += '/';
    }
    frame.path_length = below_.size();
    frames_.push_back(std::move(frame));
    batch_.NewDirectory();
    if (const std::optional<size_t> level = budget_.Hold(std::move(dir), info)) GiveUp(*level);
  }

  // Visits what waits in the batch, then leaves the current directory for
  // its parent. A parent reopened through ".." that is not the directory
  // listed earlier (the subtree was moved meanwhile) ends the walk as a
  // failed open of the parent.
  bool ReturnToParent() {
    if (MaybeFailure failed = VisitBatch()) return Fail(failed, frames_.size());
    if (frames_.back().waiting) {
      const size_t level = frames_.size() - 1;
      // Its visit, now that everything below it is done; a failure comes
      // after the waiting visits above it.
      MaybeFailure failed = early_failure_ ? early_failure_ : VisitWaiting(level);
      if (failed) return Fail(failed, level);
    }
    frames_.pop_back();
    batch_.NewDirectory();
    // Open only while its parent, given up, is reopened through it.
    OpenFd child = budget_.LeaveDeepest();
    const int err = child.IsOpen() ? CallFreeingDescriptors([&] { return budget_.Reopen(child.Get()); }) : 0;
    child.Reset();
    if (err == 0) return true;
    const std::string parent = frames_.size() == 1 ? top_ : below_.substr(0, frames_.back().path_length - 1);
    return Fail(Failure::Path(PathOp::Open, parent, err), frames_.size());
  }

  platform::FileSystem& fs_;
  const std::string& top_;
  const WalkVisit& visit_;
  const int64_t owner_;
  const bool descend_;
  const bool root_alone_form_;
  const size_t path_max_;
  const platform::SystemConstants system_;
  DescriptorBudget budget_;
  SettleBatch batch_;
  std::vector<Frame> frames_;
  // The deepest directory's path with a separator, which every directory's
  // own joining prefix begins (the top's: its reduced text, "" for ".").
  std::string below_;
  std::string path_;  // the current directory entry's path
  std::string name_;  // and its name
  // The access list of the directory Examine opened, read with its
  // examination (dir_acl_read_), kept from entry to entry for its storage.
  AccessEntries dir_acl_;
  bool dir_acl_read_ = false;
  // The same for the entry OpenRecorded examined.
  AccessEntries entry_acl_;
  bool entry_acl_read_ = false;
  bool top_linked_ = false;  // the top has more than one name
  bool top_waits_ = false;   // the top's visit waits until after its entries
  platform::FileInfo top_info_;
  // The failure of a waiting visit made early, to free its descriptor.
  MaybeFailure early_failure_;
  MaybeFailure outcome_;
};

}  // namespace

MaybeFailure walkTree(platform::FileSystem& fs, const std::string& top_path, ExaminedEntry top, const WalkVisit& visit,
                      const WalkOptions& options) {
  return Walker(fs, top_path, visit, options).Run(std::move(top));
}
