#include "ownership/settle_batch.h"

#include <utility>

#include "ownership/root_alone.h"

MaybeFailure SettleBatch::Add(int at, const std::string& path, const std::string& name, OpenFd fd,
                              const platform::FileInfo& info, int err, uint64_t clock, bool in_linked,
                              RootAloneLook* root_alone) {
  SoleNameCheck check;
  const bool needed = err == 0 && NeedsSoleNameCheck(info, owner_, in_linked);
  const bool alone = needed && root_alone->Alone && AskOnlyRootRemoves(fs_, fd.Get(), info);
  const bool checking = needed && !alone;
  if (checking) {
    // A watch may need the descriptor of its queue once.
    err = check.Begin(fs_, fd.Get(), info, clock);
    while (NoDescriptorLeft(err)) {
      if (count_ > 0) {
        if (MaybeFailure failed = VisitAll(at, root_alone)) return failed;
      } else if (!budget_.GiveUpShallowest()) {
        break;
      }
      err = check.Begin(fs_, fd.Get(), info, clock);
    }
  }
  if (count_ == waiting_.size()) waiting_.emplace_back();
  Waiting& w = waiting_[count_++];
  w.path.assign(path);
  w.name.assign(name);
  w.fd = std::move(fd);
  w.info = info;
  w.err = err;
  w.clock = clock;
  w.checking = checking && err == 0;
  w.alone = alone;
  w.in_linked = in_linked;
  w.check = std::move(check);
  if (err != 0 || count_ == kSize) return VisitAll(at, root_alone);
  return std::nullopt;
}

void SettleBatch::LookAgain(int at, RootAloneLook* root_alone) {
  bool waits = false;
  for (size_t i = 0; i < count_; ++i) waits = waits || waiting_[i].alone;
  if (!waits) return;
  // Still root's alone after every count was read: nobody else could take
  // a name out of it in between.
  if (LookAgainAtRootAlone(fs_, at, *root_alone)) return;
  root_alone->Alone = false;
  for (size_t i = 0; i < count_; ++i) {
    Waiting& w = waiting_[i];
    if (!w.alone) continue;
    w.alone = false;
    // The examination and the clock read before it are as the check needs
    // them; only what it does after them comes later than usual.
    w.err = w.check.Begin(fs_, w.fd.Get(), w.info, w.clock);
    while (NoDescriptorLeft(w.err) && budget_.GiveUpShallowest()) {
      w.err = w.check.Begin(fs_, w.fd.Get(), w.info, w.clock);
    }
    w.checking = w.err == 0;
  }
}

MaybeFailure SettleBatch::VisitAll(int at, RootAloneLook* root_alone) {
  if (count_ == 0) return std::nullopt;
  LookAgain(at, root_alone);
  bool checking = false;
  for (size_t i = 0; i < count_; ++i) checking = checking || waiting_[i].checking;
  if (checking) {
    // One wait for the batch, before the settle.
    SoleNameCheck* checks[kSize];
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (waiting_[i].checking) checks[n++] = &waiting_[i].check;
    }
    WaitForChangeTimes(fs_, checks, n, &wait_left_);
  }
  // The settle may need a descriptor of its own (a stream, on macOS).
  const int settled = checking ? budget_.CallFreeingDescriptors([&] { return fs_.Settle(at); }) : 0;
  const size_t count = count_;
  count_ = 0;
  MaybeFailure outcome;
  int done[kSize];
  size_t closing = 0;
  for (size_t i = 0; i < count; ++i) {
    Waiting& w = waiting_[i];
    bool sole = w.alone && w.info.Links == 1;
    if (w.checking) w.err = settled != 0 ? settled : w.check.Finish(at, w.name, &sole);
    if (!outcome) {
      const WalkEntry entry{w.path, at, w.name, w.fd.Get(), w.info, sole, w.in_linked};
      outcome = visit_(entry, w.err != 0 ? MaybeFailure(Failure::Path(PathOp::Lstat, w.path, w.err)) : std::nullopt);
    }
    // Done with, whether visited or not after a failure; the watch ends
    // before its descriptor is closed, with the batch's others at once.
    w.check = SoleNameCheck();
    if (w.fd.IsOpen()) done[closing++] = w.fd.Release();
  }
  fs_.CloseAll(done, closing);
  return outcome;
}
