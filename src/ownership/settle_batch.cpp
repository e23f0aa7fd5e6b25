#include "ownership/settle_batch.h"

#include <utility>

SettleBatch::Taken SettleBatch::Add(std::string_view path_head, std::string_view path_tail, const std::string& name,
                                    OpenFd* fd, const platform::FileInfo& info, int err, uint64_t clock, bool in_linked,
                                    RootAloneLook* root_alone, const AccessEntries* acl) {
  SoleNameCheck check;
  const bool needed = err == 0 && NeedsSoleNameCheck(info, owner_, in_linked);
  const bool alone = needed && root_alone->Alone && AskOnlyRootRemoves(fs_, fd->Get(), info, acl);
  const bool checking = needed && !alone;
  if (checking) {
    // A watch may need the descriptor of its queue once.
    err = check.Begin(fs_, fd->Get(), info, clock, &volume_);
    if (NoDescriptorLeft(err) && count_ > 0) return Taken::SettleFirst;
  }
  if (count_ == waiting_.size()) waiting_.emplace_back();
  Waiting& w = waiting_[count_++];
  w.path.assign(path_head.data(), path_head.size());
  w.path.append(path_tail.data(), path_tail.size());
  w.name.assign(name);
  w.fd = std::move(*fd);
  w.info = info;
  w.err = err;
  w.clock = clock;
  w.checking = checking && err == 0;
  w.alone = alone;
  w.in_linked = in_linked;
  w.begins = false;
  w.sole = false;
  // A place not taken holds no watch (Finish), so only a begun check moves.
  if (checking) w.check = std::move(check);
  if (checking && NoDescriptorLeft(err)) return Taken::FreeFirst;
  return Answer(w);
}

SettleBatch::Taken SettleBatch::AddAgain(bool freed) {
  Waiting& w = waiting_[count_ - 1];
  if (freed) {
    w.err = w.check.Begin(fs_, w.fd.Get(), w.info, w.clock, &volume_);
    if (NoDescriptorLeft(w.err)) return Taken::FreeFirst;
    w.checking = w.err == 0;
  }
  return Answer(w);
}

SettleBatch::Taken SettleBatch::Answer(const Waiting& w) const {
  return w.err != 0 || count_ == kSize ? Taken::SettleNow : Taken::Waits;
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
    // The examination and the clock read before it are as the check needs
    // them; only what it does after them comes later than usual.
    w.begins = w.alone;
    w.alone = false;
  }
}

bool SettleBatch::Settle(int at, RootAloneLook* root_alone) {
  next_ = 0;
  beginning_ = 0;
  stop_ = Stop::None;
  settled_ = 0;
  if (count_ == 0) return true;
  LookAgain(at, root_alone);
  return GoOn(at);
}

bool SettleBatch::SettleAgain(int at, bool freed) {
  const Stop stop = stop_;
  stop_ = Stop::None;
  if (stop == Stop::Settle) return !freed || SettleOnce(at);
  if (!freed) {
    // Its check keeps the failure.
    waiting_[beginning_].begins = false;
    waiting_[beginning_++].checking = false;
  }
  return GoOn(at);
}

bool SettleBatch::GoOn(int at) {
  for (; beginning_ < count_; ++beginning_) {
    Waiting& w = waiting_[beginning_];
    if (!w.begins) continue;
    w.err = w.check.Begin(fs_, w.fd.Get(), w.info, w.clock, &volume_);
    if (NoDescriptorLeft(w.err)) {
      stop_ = Stop::Begin;
      return false;
    }
    w.begins = false;
    w.checking = w.err == 0;
  }
  bool checking = false;
  for (size_t i = 0; i < count_; ++i) checking = checking || waiting_[i].checking;
  if (!checking) return true;
  // One wait for the batch, before the settle.
  SoleNameCheck* checks[kSize];
  size_t n = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (waiting_[i].checking) checks[n++] = &waiting_[i].check;
  }
  WaitForChangeTimes(fs_, checks, n, &wait_left_);
  return SettleOnce(at);
}

bool SettleBatch::SettleOnce(int at) {
  // The settle may need a descriptor of its own (a stream, on macOS).
  settled_ = fs_.Settle(at);
  if (!NoDescriptorLeft(settled_)) return true;
  stop_ = Stop::Settle;
  return false;
}

void SettleBatch::Finish(int at, Waiting& w) {
  w.sole = w.alone && w.info.Links == 1;
  if (w.checking) w.err = settled_ != 0 ? settled_ : w.check.Finish(at, w.name, &w.sole);
  // Done with: the watch ends before its descriptor is closed, with the
  // batch's others at once.
  w.check.End();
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
  stop_ = Stop::None;
  fs_.CloseAll(done, closing);
}
