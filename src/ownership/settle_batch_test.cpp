#include "ownership/settle_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "failure_text.h"
#include "fake_fs.h"
#include "ownership/list_entry_names.h"

using Log = std::vector<std::string>;
using Taken = SettleBatch::Taken;

namespace {

// The directory /d with root's files f1 and f2, recently changed, each of
// which needs a sole-name check with a watch when account 501 takes them;
// /d open as the batch's directory.
class BatchScene {
 public:
  BatchScene() {
    fs.AddDir("/d");
    fs.AddFile("/d/f1");
    fs.AddFile("/d/f2");
    platform::FileInfo info;
    EXPECT_EQ(fs.StatAt(platform::kAtCwd, "/d", &info), 0);
    EXPECT_EQ(OpenExamined(fs, platform::kAtCwd, "/d", info, true, &dir_), 0);
    look = RootAloneLook{false, info.Changed};
  }

  // Examines `name` of /d through a descriptor of its own and adds it.
  Taken Add(const std::string& name) {
    const uint64_t clock = fs.Now();
    int raw = -1;
    platform::FileInfo info;
    EXPECT_EQ(fs.OpenEntry(At(), name, &raw, &info), 0);
    OpenFd fd(fs, raw);
    const Taken taken = batch.Add("/d/", name, name, &fd, info, 0, clock, false, &look);
    left_open = fd.IsOpen();
    return taken;
  }

  // The entries handed back after the settle, each as "PATH sole", "PATH"
  // or "PATH: FAILURE"; then the batch is dropped.
  Log HandBack() {
    Log out;
    MaybeFailure failure;
    while (const std::optional<WalkEntry> e = batch.Next(At(), &failure)) {
      out.push_back(e->Path + (failure ? ": " + FailureText(*failure) : e->SoleName ? " sole" : ""));
    }
    batch.Drop(At());
    return out;
  }

  size_t Times(const std::string& call) const {
    return static_cast<size_t>(std::count(fs.log.begin(), fs.log.end(), call));
  }
  int At() const { return dir_.Get(); }

  FakeFileSystem fs;
  SettleBatch batch{fs, 501};
  RootAloneLook look;
  bool left_open = false;  // the last entry's descriptor stayed with the caller

 private:
  OpenFd dir_;
};

}  // namespace

// A check that finds no descriptor left while nothing waits in the batch:
// the entry is taken and the batch asks for one to be freed; freed, the
// check begins again, otherwise the entry keeps that failure. While entries
// wait, they are settled first and the entry is not taken.
TEST(SettleBatch, ACheckShortOfDescriptorsAsksForOneFreed) {
  const struct Case {
    const char* what;
    size_t refusals;    // of f1's watch
    bool freed;         // the walk found a directory to give up each time
    size_t watches;     // of f1 made
    Log handed_back;
  } cases[] = {
      {"freed once", 1, true, 2, {"/d/f1 sole"}},
      {"freed twice", 2, true, 3, {"/d/f1 sole"}},
      {"none to free", 1, false, 1, {"/d/f1: lstat /d/f1: too many open files"}},
  };
  for (const Case& c : cases) {
    BatchScene scene;
    scene.fs.failures["watch /d/f1"] = std::deque<int>(c.refusals, EMFILE);
    Taken taken = scene.Add("f1");
    EXPECT_FALSE(scene.left_open) << c.what;  // taken
    size_t asked = 0;
    while (taken == Taken::FreeFirst) {
      ++asked;
      taken = scene.batch.AddAgain(c.freed);
    }
    EXPECT_EQ(asked, c.freed ? c.refusals : 1u) << c.what;
    EXPECT_EQ(taken, c.freed ? Taken::Waits : Taken::SettleNow) << c.what;
    EXPECT_EQ(scene.Times("watch /d/f1"), c.watches) << c.what;
    EXPECT_TRUE(scene.batch.Settle(scene.At(), &scene.look)) << c.what;
    EXPECT_EQ(scene.HandBack(), c.handed_back) << c.what;
    EXPECT_EQ(scene.fs.WatchesArmed(), 0u) << c.what;
  }

  // f1 waits: f2 is not taken, its descriptor stays with the caller, and
  // nothing is freed for it.
  BatchScene scene;
  scene.fs.failures["watch /d/f2"] = {EMFILE};
  EXPECT_EQ(scene.Add("f1"), Taken::Waits);
  EXPECT_EQ(scene.Add("f2"), Taken::SettleFirst);
  EXPECT_TRUE(scene.left_open);
  EXPECT_EQ(scene.fs.WatchesArmed(), 1u);  // f1's; f2's was refused
  EXPECT_TRUE(scene.batch.Settle(scene.At(), &scene.look));
  EXPECT_EQ(scene.HandBack(), (Log{"/d/f1 sole"}));
  EXPECT_EQ(scene.Add("f2"), Taken::Waits);
  EXPECT_TRUE(scene.batch.Settle(scene.At(), &scene.look));
  EXPECT_EQ(scene.HandBack(), (Log{"/d/f2 sole"}));
}

// A settle that finds no descriptor left, or a check that begins only after
// the second look at a directory found it no longer root's alone: Settle
// answers false and makes that call again once one is freed; otherwise the
// call keeps its failure. The wait and the settle are made once either way.
TEST(SettleBatch, ASettleShortOfDescriptorsAsksForOneFreed) {
  const struct Case {
    const char* what;
    bool root_alone;     // the batch is taken as the directory's only root's
    const char* refused; // the call answered EMFILE once
    bool freed;
    size_t settles;      // of /d
    Log handed_back;
  } cases[] = {
      {"the settle, freed", false, "settle /d", true, 2, {"/d/f1 sole", "/d/f2 sole"}},
      {"the settle, none to free", false, "settle /d", false, 1,
       {"/d/f1: lstat /d/f1: too many open files", "/d/f2: lstat /d/f2: too many open files"}},
      {"a check after the look, freed", true, "watch /d/f1", true, 1, {"/d/f1 sole", "/d/f2 sole"}},
      {"a check after the look, none to free", true, "watch /d/f1", false, 1,
       {"/d/f1: lstat /d/f1: too many open files", "/d/f2 sole"}},
  };
  for (const Case& c : cases) {
    BatchScene scene;
    scene.fs.enforces_ownership = true;
    scene.look.Alone = c.root_alone;
    EXPECT_EQ(scene.Add("f1"), Taken::Waits) << c.what;
    EXPECT_EQ(scene.Add("f2"), Taken::Waits) << c.what;
    EXPECT_EQ(scene.Times("watch /d/f1"), c.root_alone ? 0u : 1u) << c.what;
    // Given away before the second look: the checks begin there.
    if (c.root_alone) scene.fs.Chown("/d", 501);
    scene.fs.failures[c.refused] = {EMFILE};
    size_t asked = 0;
    bool settled = scene.batch.Settle(scene.At(), &scene.look);
    while (!settled) {
      ++asked;
      settled = scene.batch.SettleAgain(scene.At(), c.freed);
    }
    EXPECT_EQ(asked, 1u) << c.what;
    EXPECT_FALSE(scene.look.Alone) << c.what;
    EXPECT_EQ(scene.Times(c.refused), c.freed ? 2u : 1u) << c.what;
    EXPECT_EQ(scene.Times("settle /d"), c.settles) << c.what;
    EXPECT_EQ(scene.Times("watch /d/f2"), 1u) << c.what;
    EXPECT_EQ(scene.HandBack(), c.handed_back) << c.what;
    EXPECT_EQ(scene.fs.WatchesArmed(), 0u) << c.what;
    EXPECT_EQ(scene.fs.open_now, 1) << c.what;  // /d alone
  }
}
