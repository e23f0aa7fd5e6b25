#include "ownership/settle_batch.h"

#include <utility>

SettleBatch::Taken SettleBatch::Add(const std::string& path, const std::string& name, OpenFd* fd,
                                    const platform::FileInfo& info, int err, uint64_t clock, bool in_linked,
                                    RootAloneLook* root_alone, const AccessEntries* acl) {
  SoleNameCheck check;
  const bool needed = err == 0 && NeedsSoleNameCheck(info, owner_, in_linked);
  const bool alone = needed && root_alone->Alone && AskOnlyRootRemoves(fs_, fd->Get(), info, acl);
  const bool checking = needed && !alone;
  if (checking) {
    // A watch may need the descriptor of its queue once.
    err = check.Begin(fs_, fd->Get(), info, clock, &volume_);
    while (NoDescriptorLeft(err)) {
      if (count_ > 0) return Taken::SettleFirst;
      if (!budget_.GiveUpShallowest()) break;
      err = check.Begin(fs_, fd->Get(), info, clock, &volume_);
    }
  }
  if (count_ == waiting_.size()) waiting_.emplace_back();
  Waiting& w = waiting_[count_++];
  w.path.assign(path);
  w.name.assign(name);
  w.fd = std::move(*fd);
  w.info = info;
  w.err = err;
  w.clock = clock;
  w.checking = checking && err == 0;
  w.alone = alone;
  w.in_linked = in_linked;
  w.sole = false;
  w.check = std::move(check);
  return err != 0 || count_ == kSize ? Taken::SettleNow : Taken::Waits;
}

void SettleBatch::LookAgain(int at, RootAloneLook* root_alone) {
  bool waits = false;
  for (size_t i = 0; i < count_; ++i) waits = waits || waiting_[i].alone;
  if (!waits) return;
  // Still root's alone after every count was read: nobody else could take
  // a name out of it in between.
  // Whatever it finds, the volume's facts are asked again after it.
  volume_.Forget();
  if (LookAgainAtRootAlone(fs_, at, *root_alone)) return;
  root_alone->Alone = false;
  for (size_t i = 0; i < count_; ++i) {
    Waiting& w = waiting_[i];
    if (!w.alone) continue;
    w.alone = false;
    // The examination and the clock read before it are as the check needs
    // them; only what it does after them comes later than usual.
    w.err = w.check.Begin(fs_, w.fd.Get(), w.info, w.clock, &volume_);
    while (NoDescriptorLeft(w.err) && budget_.GiveUpShallowest()) {
      w.err = w.check.Begin(fs_, w.fd.Get(), w.info, w.clock, &volume_);
    }
    w.checking = w.err == 0;
  }
}

void SettleBatch::Settle(int at, RootAloneLook* root_alone) {
  next_ = 0;
  settled_ = 0;
  if (count_ == 0) return;
  LookAgain(at, root_alone);
  bool checking = false;
  for (size_t i = 0; i < count_; ++i) checking = checking || waiting_[i].checking;
  if (!checking) return;
  // One wait for the batch, before the settle.
  SoleNameCheck* checks[kSize];
  size_t n = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (waiting_[i].checking) checks[n++] = &waiting_[i].check;
  }
  WaitForChangeTimes(fs_, checks, n, &wait_left_);
  // The settle may need a descriptor of its own (a stream, on macOS).
  settled_ = budget_.CallFreeingDescriptors([&] { return fs_.Settle(at); });
}

void SettleBatch::Finish(int at, Waiting& w) {
  w.sole = w.alone && w.info.Links == 1;
  if (w.checking) w.err = settled_ != 0 ? settled_ : w.check.Finish(at, w.name, &w.sole);
  // Done with: the watch ends before its descriptor is closed, with the
  // batch's others at once.
  w.check = SoleNameCheck();
}

std::optional<WalkEntry> SettleBatch::Next(int at, MaybeFailure* failure) {
  if (next_ == count_) return std::nullopt;
  Waiting& w = waiting_[next_++];
  Finish(at, w);
  *failure = w.err != 0 ? MaybeFailure(Failure::Path(PathOp::Lstat, w.path, w.err)) : std::nullopt;
  return WalkEntry{w.path, at, w.name, w.fd.Get(), w.info, w.sole, w.in_linked};
}

void SettleBatch::Drop(int at) {
  int done[kSize];
  size_t closing = 0;
  for (size_t i = 0; i < count_; ++i) {
    Waiting& w = waiting_[i];
    if (i >= next_) Finish(at, w);
    if (w.fd.IsOpen()) done[closing++] = w.fd.Release();
  }
  count_ = 0;
  next_ = 0;
  fs_.CloseAll(done, closing);
}
