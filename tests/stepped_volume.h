// The system's file system with one second name whose unlink the test moves
// step by step, at named calls of the tool. The sole-name check's window lies
// inside the account's own unlink: the count already lowered while the name
// still stands. No listener on the tool's calls can hold that moment, so this
// volume holds it: between the unlink's beginning and its end it answers the
// lowered count for that file, by name and through every descriptor, while
// the real name still stands; a settle of the name's directory first ends it,
// as reading a directory waits for an unlink under way in it.
//
// The clock is the test's: it moves only by a move and by the tool's sleeps,
// and status changes are stamped in whole seconds of it, the coarsest the
// check allows for, so that two moves between the same two calls share one
// stamp however the machine is loaded. The link watch is the volume's own:
// silent, or ordered as Linux's is, where a link is told with the link and an
// unlink only to the watches armed before its count dropped, and only when
// its name goes: of the moments the kernel may tell it, the one that helps
// the check least. Names, counts, objects and owner changes are the
// system's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forwarding_fs.h"
#include "platform/fs.h"
#include "system_calls.h"

class SteppedVolume : public ForwardingFileSystem {
 public:
  enum class Watch {
    Ordered,  // tells every link and unlink before the name's directory can be read again
    Silent,   // never tells anything: what an unordered watch may leave by the time it is asked
  };
  enum class Move {
    Link,          // the file gets the second name again: its count rises
    BeginUnlink,   // the second name's unlink begins: the count drops, the name stands
    FinishUnlink,  // the name goes
    TakeName,      // a new file of the taker's takes the free name
    NextSecond,    // the clock moves on one second
  };
  // Made at the first call named `at` ("open h", "fstat h", "watch h",
  // "stat h", "chown h", "settle t", "now", "sleep") after the step before
  // it was made, before the call itself.
  struct Step {
    std::string at;
    std::vector<Move> moves;
  };

  // `file` is the file whose second name `name` stands, or may stand, in
  // the directory `dir`; `taker` owns what TakeName makes. Its stamps are
  // whole seconds whatever it says of them (`says_whole_seconds`).
  SteppedVolume(platform::FileSystem& system, Watch watch, bool says_whole_seconds, const std::string& file,
                const std::string& dir, const std::string& name, uint32_t taker)
      : ForwardingFileSystem(system),
        watch_(watch),
        says_whole_(says_whole_seconds),
        file_(file),
        second_(dir + "/" + name),
        dir_name_(dir.substr(dir.rfind('/') + 1)),
        taker_(taker) {
    platform::FileInfo info;
    Trouble("stat " + file_, fs_.StatAt(platform::kAtCwd, file_, &info));
    file_key_ = KeyOf(info);
    Trouble("stat " + dir, fs_.StatAt(platform::kAtCwd, dir, &info));
    dir_key_ = KeyOf(info);
  }

  // Makes `moves` now, in order.
  void Make(const std::vector<Move>& moves) {
    for (Move m : moves) MakeOne(m);
  }
  void Plan(std::vector<Step> steps) {
    steps_ = std::move(steps);
    made_ = 0;
  }
  // How many steps of the plan were made.
  size_t made() const { return made_; }
  // The named calls so far, in order, for a failure's message.
  std::string Calls() const {
    std::string all;
    for (const std::string& c : calls_) all += (all.empty() ? "" : ", ") + c;
    return all;
  }
  // The first move whose own system call failed, or empty.
  const std::string& trouble() const { return trouble_; }

  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    Reach("open " + name);
    const int err = fs_.OpenEntry(at, name, fd, info);
    if (err != 0) return err;
    if (*fd >= 0) names_[*fd] = name;
    Answer(info);
    return 0;
  }
  int OpenListed(int at, const std::string& name, int* fd) override {
    Reach("open " + name);
    const int err = fs_.OpenListed(at, name, fd);
    if (err == 0) names_[*fd] = name;
    return err;
  }
  int Fstat(int fd, platform::FileInfo* info) override {
    Reach("fstat " + NameOf(fd));
    const int err = fs_.Fstat(fd, info);
    if (err == 0) Answer(info);
    return err;
  }
  int StatusAndAccessList(int fd, platform::FileInfo* info, std::vector<platform::AccessEntry>* entries) override {
    Reach("fstat " + NameOf(fd));
    const int err = fs_.StatusAndAccessList(fd, info, entries);
    if (err == 0) Answer(info);
    return err;
  }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    Reach("stat " + name);
    const int err = fs_.StatAt(at, name, info);
    if (err == 0) Answer(info);
    return err;
  }
  int ChownFd(int fd, uint32_t uid, uint32_t gid) override {
    Reach("chown " + NameOf(fd));
    platform::FileInfo info;
    const int err = fs_.ChownFd(fd, uid, gid);
    if (err == 0 && fs_.Fstat(fd, &info) == 0) stamps_[KeyOf(info)] = Stamp();
    return err;
  }
  int Settle(int dir) override {
    platform::FileInfo info;
    const bool names_dir = fs_.Fstat(dir, &info) == 0 && KeyOf(info) == dir_key_;
    Reach(names_dir ? "settle " + dir_name_ : "settle");
    // Reading the directory waits for the unlink under way in it.
    if (names_dir && going_) MakeOne(Move::FinishUnlink);
    return fs_.Settle(dir);
  }
  uint64_t Now() override {
    Reach("now");
    return now_;
  }
  // An ordered watch is Linux's to the rule book; a silent one a Mac's, on
  // HFS+ or APFS as the volume says its times are.
  platform::SystemConstants constants() const override {
    return ConstantsOf(watch_ == Watch::Ordered ? platform::SystemKind::Linux : platform::SystemKind::Macos);
  }
  int Volume(int fd, platform::VolumeFacts* facts) override {
    if (watch_ == Watch::Ordered) return fs_.Volume(fd, facts);
    return MacVolume(fd, says_whole_, facts);
  }
  void Sleep(uint64_t ns) override {
    Reach("sleep");
    now_ += ns;
  }
  int WatchLinks(int fd, int* watch) override {
    Reach("watch " + NameOf(fd));
    platform::FileInfo info;
    const int err = fs_.Fstat(fd, &info);
    if (err != 0) return err;
    watches_.push_back(Armed{KeyOf(info), false, true});
    *watch = static_cast<int>(watches_.size() - 1);
    return 0;
  }
  int LinksChanged(int watch, bool* changed) override {
    *changed = watch_ == Watch::Ordered && watches_.at(static_cast<size_t>(watch)).told;
    return 0;
  }
  void Unwatch(int watch) override { watches_.at(static_cast<size_t>(watch)).live = false; }
  void Close(int fd) override {
    names_.erase(fd);
    fs_.Close(fd);
  }
  void CloseAll(int* fds, size_t n) override {
    for (size_t i = 0; i < n; ++i) names_.erase(fds[i]);
    fs_.CloseAll(fds, n);
  }

 private:
  static constexpr uint64_t kSecond = 1000000000u;
  using Key = std::pair<uint64_t, uint64_t>;  // device and inode number
  struct Armed {
    Key key;
    bool told;
    bool live;
  };

  static Key KeyOf(const platform::FileInfo& info) { return {info.Dev, info.Ino}; }
  uint64_t Stamp() const { return now_ / kSecond * kSecond; }

  std::string NameOf(int fd) const {
    auto it = names_.find(fd);
    return it == names_.end() ? "?" : it->second;
  }

  // Keeps the first failure of a move's own call: `err`, an error number or 0.
  void Trouble(const std::string& what, int err) {
    if (err != 0 && trouble_.empty()) trouble_ = what + ": " + ErrnoText(err);
  }
  void TroubleUnless(bool worked, const std::string& what) { Trouble(what, worked ? 0 : errno); }
  // A move the world's state does not allow: the plan is wrong.
  void Misplanned(const std::string& what) {
    if (trouble_.empty()) trouble_ = what;
  }

  // The call `call` is about to be made: the next step is made first when
  // it names this call.
  void Reach(const std::string& call) {
    calls_.push_back(call);
    if (made_ < steps_.size() && steps_[made_].at == call) Make(steps_[made_++].moves);
  }

  // The count and stamp this volume answers for what `info` examined.
  void Answer(platform::FileInfo* info) const {
    const Key key = KeyOf(*info);
    if (going_ && key == going_key_ && info->Links > 0) --info->Links;
    auto it = stamps_.find(key);
    info->Changed = it == stamps_.end() ? laid_ : it->second;
  }

  void Tell(const Key& key) {
    for (Armed& w : watches_) {
      if (w.live && w.key == key) w.told = true;
    }
  }

  void MakeOne(Move move) {
    platform::FileInfo info;
    switch (move) {
      case Move::Link:
        // The unlink holds the directory until its name is gone.
        if (going_) return Misplanned("a link of " + second_ + " made while its unlink is under way");
        if (link(file_.c_str(), second_.c_str()) != 0) return TroubleUnless(false, "link " + second_);
        stamps_[file_key_] = Stamp();
        Tell(file_key_);
        return;
      case Move::BeginUnlink:
        if (going_) return Misplanned("an unlink of " + second_ + " begun while one is under way");
        if (const int err = fs_.StatAt(platform::kAtCwd, second_, &info)) return Trouble("stat " + second_, err);
        going_ = true;
        going_key_ = KeyOf(info);
        stamps_[going_key_] = Stamp();
        told_when_gone_.clear();
        for (size_t i = 0; i < watches_.size(); ++i) {
          if (watches_[i].live && watches_[i].key == going_key_) told_when_gone_.push_back(i);
        }
        return;
      case Move::FinishUnlink:
        if (!going_) return Misplanned("an unlink of " + second_ + " finished that never began");
        if (unlink(second_.c_str()) != 0) return TroubleUnless(false, "unlink " + second_);
        going_ = false;
        for (size_t i : told_when_gone_) watches_[i].told = watches_[i].told || watches_[i].live;
        told_when_gone_.clear();
        return;
      case Move::TakeName: {
        const int fd = open(second_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return TroubleUnless(false, "create " + second_);
        const bool given = fchown(fd, taker_, static_cast<gid_t>(-1)) == 0;
        TroubleUnless(given, "fchown " + second_);
        close(fd);
        if (const int err = fs_.StatAt(platform::kAtCwd, second_, &info)) return Trouble("stat " + second_, err);
        stamps_[KeyOf(info)] = Stamp();
        return;
      }
      case Move::NextSecond:
        now_ += kSecond;
        return;
    }
  }

  const Watch watch_;
  const bool says_whole_;
  const std::string file_, second_, dir_name_;
  const uint32_t taker_;
  Key file_key_, dir_key_;
  // Half a second into a second long after the epoch; everything laid before
  // the volume was made is stamped with that second.
  uint64_t now_ = 1000000u * kSecond + kSecond / 2;
  const uint64_t laid_ = 1000000u * kSecond;
  std::map<Key, uint64_t> stamps_;
  bool going_ = false;  // an unlink of the second name is under way
  Key going_key_;
  std::vector<Armed> watches_;
  std::vector<size_t> told_when_gone_;  // the watches armed before the count dropped
  std::map<int, std::string> names_;    // the entry each descriptor was opened on
  std::vector<Step> steps_;
  size_t made_ = 0;
  std::vector<std::string> calls_;
  std::string trouble_;
};
