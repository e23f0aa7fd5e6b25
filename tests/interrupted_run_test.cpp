// The ownership code over the system's own calls while the kernel answers
// EINTR to each of their system calls once (interrupting_kernel.h): the
// levels are made and the tree is handed over as without the interruptions,
// and nothing outside changes. Nothing above the platform repeats a call, so
// this holds only if the platform repeats each one. In this process: the
// filter holds for one thread.
#ifdef __linux__

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "hostile_fixture.h"
#include "interrupting_kernel.h"
#include "ownership/ensure_dir_writable.h"
#include "ownership/hand_over.h"
#include "ownership/resolve_path.h"
#include "ownership_fixture.h"
#include "platform/fs.h"

namespace {

class InterruptedRun : public AsRootForNobody {};

TEST_F(InterruptedRun, LevelsAreMadeAndTheTreeHandedOverAsWithout) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  platform::FileSystem& fs = platform::SystemFileSystem();

  // Made without an account: creation only, no account lookup (the
  // database's calls are not the platform's to repeat).
  MaybeFailure made;
  const Interrupted making = RunInterrupted([&] {
    made = ensureDirWritable(fs, dir / "made/x/y", "");
    return made ? 1 : 0;
  });
  // Run as root only, where CI's kernel takes filters: a missing one is a fault.
  ASSERT_EQ(making.setup_error, "") << "the kernel takes no filter";
  EXPECT_EQ(DocumentOf(made), SuccessDocument());
  EXPECT_GE(making.interrupted, 3u);  // one mkdirat per level at least
  EXPECT_TRUE(making.not_repeated.empty()) << making.not_repeated.front();
  struct stat st;
  ASSERT_TRUE(Succeeds(lstat((dir / "made/x/y").c_str(), &st)));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A tree of root's with a directory, files, a symbolic link leading
  // outside and one leading nowhere.
  const std::string t = dir / "t";
  ASSERT_TRUE(MakeDir(t));
  ASSERT_TRUE(MakeDir(t + "/sub"));
  ASSERT_TRUE(MakeFile(t + "/a"));
  ASSERT_TRUE(MakeFile(t + "/sub/b"));
  ASSERT_TRUE(MakeFile(dir / "outside"));
  ASSERT_TRUE(MakeLink("../../outside", t + "/sub/out"));
  ASSERT_TRUE(MakeLink("missing", t + "/dangling"));
  MaybeFailure handed;
  const Interrupted handing = RunInterrupted([&] {
    ResolvedPath top;
    if (int err = ResolvePath(fs, t, true, &top)) return err;
    handed = HandOver(fs, t, std::move(top), nobody_.uid, true);
    return handed ? 1 : 0;
  });
  EXPECT_EQ(handing.answer, 0);
  EXPECT_EQ(DocumentOf(handed), SuccessDocument());
  EXPECT_GE(handing.interrupted, 10u);
  EXPECT_TRUE(handing.not_repeated.empty()) << handing.not_repeated.front();
  const long to = static_cast<long>(nobody_.uid);
  for (const char* name : {"", "/sub", "/a", "/sub/b", "/sub/out", "/dangling"}) {
    EXPECT_EQ(OwnerOf(t + name), to) << name;
  }
  EXPECT_EQ(OwnerOf(dir / "outside"), 0);
  EXPECT_EQ(OwnerOf(dir / "missing"), -1);
}

}  // namespace

#endif
