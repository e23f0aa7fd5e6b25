// The stops themselves: a move is made at its call, before the call, and a
// stop whose call never comes says so; what every driven race test rests on.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "scratch_dir.h"
#include "stopped_run.h"

namespace {

#ifdef __linux__
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// fs.getDiskUsage on a path that is missing until the move makes it: the
// document tells whether the move came before the call.
TEST(StoppedRun, TheMoveIsMadeWhileTheCallWaits) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string x = dir / "x";
  const std::vector<std::string> args = {"fs.getDiskUsage", "--path", x};
  ASSERT_EQ(RunFsops(args).out, "{\"result\":null,\"error\":2,\"success\":false}\n");

  const StoppedRun run = RunFsopsStopped(args, {{"the volume of x", AnyCallOn(x), [&] { return MakeDir(x); }}});
  ASSERT_EQ(run.setup_error, "");
  EXPECT_TRUE(run.AllReached()) << run.Log();
  EXPECT_EQ(run.result.out.rfind("{\"result\":{\"freeSize\":", 0), 0u) << run.result.out << run.Log();
}

TEST(StoppedRun, StopsAreTakenInTurnAndOneNeverReachedSaysSo) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string x = dir / "x", never = dir / "never";
  ASSERT_TRUE(MakeDir(x));
  int moves = 0;
  const auto count = [&] { return ++moves > 0; };
  const StoppedRun run = RunFsopsStopped({"fs.getDiskUsage", "--path", x},
                                         {{"the volume of x", AnyCallOn(x), count},
                                          {"never asked for", AnyCallOn(never), count},
                                          {"after it", AnyCall(), count}});
  ASSERT_EQ(run.setup_error, "");
  EXPECT_EQ(run.reached, (std::vector<int>{1, 0, 0})) << run.Log();
  EXPECT_EQ(moves, 1);
  EXPECT_FALSE(run.AllReached());
  EXPECT_NE(run.Log().find("stop 1 not reached"), std::string::npos) << run.Log();
  EXPECT_NE(run.Log().find("statfs(" + x + ")  <- the volume of x"), std::string::npos) << run.Log();
}

// A stop's skip lets matching calls by; a move that fails is reported, not
// counted as made.
TEST(StoppedRun, SkippedCallsAndFailedMoves) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string t = dir / "t";
  ASSERT_TRUE(MakeDir(t));
  for (const char* f : {"a", "b", "c"}) ASSERT_TRUE(MakeFile(t + "/" + f));
  const std::vector<std::string> args = {"fs.grantWriteAccess", "--path", t, "--username", "root", "--recursive"};
  // The owner changes of a, b, c come in that order; skip one, stop at b's.
  std::string stopped_at;
  const StoppedRun run = RunFsopsStopped(
      args, {{"the second owner change of an entry",
              [&](const ToolCall& c) {
                const bool hit = OwnerChangeOf(t + "/a")(c) || OwnerChangeOf(t + "/b")(c) || OwnerChangeOf(t + "/c")(c);
                if (hit) stopped_at = c.Path();
                return hit;
              },
              [] { return true; }, 1}});
  ASSERT_EQ(run.setup_error, "");
  EXPECT_TRUE(run.AllReached()) << run.Log();
  EXPECT_EQ(stopped_at, t + "/b") << run.Log();
  EXPECT_EQ(run.result.out, SuccessDocument());

  const StoppedRun failing = RunFsopsStopped(args, {{"a move that fails", OwnerChangeOf(t + "/a"), [] { return false; }}});
  EXPECT_FALSE(failing.AllReached());
  EXPECT_EQ(failing.failed_moves, std::vector<std::string>{"a move that fails"}) << failing.Log();
  EXPECT_TRUE(Exists(t + "/a"));
}

// Every call of a quiet run is found again by its text and occurrence, so a
// test can stop at each in turn. A run may make other calls than the quiet
// one made (a file changed within the second waits for the clock), so the
// stop is placed by its occurrence among calls of its own text.
TEST(StoppedRun, EachQuietCallIsFoundAgain) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string t = dir / "t";
  ASSERT_TRUE(MakeDir(t));
  ASSERT_TRUE(MakeDir(t + "/d"));
  ASSERT_TRUE(MakeFile(t + "/d/f"));
  const std::vector<std::string> args = {"fs.grantWriteAccess", "--path", t, "--username", "root", "--recursive"};
  const std::vector<std::string> calls = QuietCalls(args);
  size_t on_tree = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].find(t) == std::string::npos) continue;
    ++on_tree;
    const int occurrence = OccurrenceOf(calls, i);
    const StoppedRun run = RunFsopsStopped(args, {{calls[i], CallNamed(calls[i]), [&] { return true; }, occurrence}});
    std::vector<std::string> stopped;
    int before = -1;
    for (size_t k = 0; k < run.calls.size(); ++k) {
      const size_t mark = run.calls[k].find("  <- ");
      if (mark == std::string::npos) continue;
      stopped.push_back(run.calls[k].substr(0, mark));
      before = 0;
      for (size_t j = 0; j < k; ++j) before += run.calls[j] == stopped.back() ? 1 : 0;
    }
    EXPECT_TRUE(run.AllReached()) << calls[i] << "\n" << run.Log();
    EXPECT_EQ(stopped, std::vector<std::string>{calls[i]}) << run.Log();
    EXPECT_EQ(before, occurrence) << calls[i] << "\n" << run.Log();
  }
  // The top, d and f: each opened, examined and handed over.
  EXPECT_GE(on_tree, 9u);
}

// In process, the calls of the thread that runs the work stop the same way.
TEST(StoppedRun, InProcessTheMoveIsMadeWhileTheCallWaits) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string x = dir / "x";
  int answer = -1;
  const StoppedRun run = RunStoppedInProcess(
      [&] {
        struct stat st;
        return lstat(x.c_str(), &st) == 0 ? 0 : errno;
      },
      {{"the examination of x", ExaminationOf(x), [&] { return MakeFile(x); }}}, &answer);
  ASSERT_EQ(run.setup_error, "");
  EXPECT_TRUE(run.AllReached()) << run.Log();
  EXPECT_EQ(answer, 0);
}
#endif

}  // namespace
