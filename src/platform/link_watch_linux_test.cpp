// The Linux link watch's reading of its notification queue: every
// notification delivered is read, however many reads that takes, and a
// queue that overflowed counts as a change of every watched file.
#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fs.h"
#include "ownership_fixture.h"
#include "scratch_dir.h"
#include "system_calls.h"

namespace {

// The descriptor of the process's inotify queue, -1 when it has none.
int InotifyQueue() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strcmp(link, "anon_inode:inotify") == 0) {
      found = std::atoi(e->d_name);
    }
  }
  closedir(d);
  return found;
}

class LinkWatchQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* name : {"watched", "busy1", "busy2"}) ASSERT_TRUE(MakeFile(dir_ / name));
    for (int i = 0; i < 3; ++i) {
      platform::FileInfo info;
      const char* names[] = {"watched", "busy1", "busy2"};
      ASSERT_EQ(fs_.OpenEntry(platform::kAtCwd, dir_ / names[i], &fds_[i], &info), 0);
      ASSERT_EQ(fs_.WatchLinks(fds_[i], &watches_[i]), 0);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      if (watches_[i] >= 0) fs_.Unwatch(watches_[i]);
      if (fds_[i] >= 0) fs_.Close(fds_[i]);
    }
  }

  platform::FileSystem& fs_ = platform::SystemFileSystem();
  ScratchDir dir_;
  int fds_[3] = {-1, -1, -1};
  int watches_[3] = {-1, -1, -1};
};

}  // namespace

TEST_F(LinkWatchQueue, ALinkBehindMoreThanOneReadOfNotificationsIsSeen) {
  // Changes of two other watched files, in turn so that none merge, fill
  // the queue beyond what one read takes; the watched file's link comes last.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(Succeeds(chmod((dir_ / (i % 2 ? "busy1" : "busy2")).c_str(), i % 4 < 2 ? 0600 : 0644)));
  }
  ASSERT_TRUE(Succeeds(link((dir_ / "watched").c_str(), (dir_ / "second").c_str())));
  bool changed = false;
  ASSERT_EQ(fs_.LinksChanged(watches_[0], &changed), 0);
  EXPECT_TRUE(changed);
}

TEST_F(LinkWatchQueue, AnOverflowedQueueCountsAsAChange) {
  // The queue's descriptor is given a pipe for a while: what is written
  // there is what the watch reads.
  const int queue = InotifyQueue();
  ASSERT_GE(queue, 0);
  const int saved = dup(queue);
  ASSERT_GE(saved, 0);
  int pipe_fds[2];
  ASSERT_TRUE(Succeeds(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC)));
  ASSERT_TRUE(Succeeds(dup2(pipe_fds[0], queue)));
  bool before = true, after = false;
  EXPECT_EQ(fs_.LinksChanged(watches_[0], &before), 0);
  struct inotify_event overflow = {};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  EXPECT_EQ(write(pipe_fds[1], &overflow, sizeof overflow), static_cast<ssize_t>(sizeof overflow));
  EXPECT_EQ(fs_.LinksChanged(watches_[0], &after), 0);
  dup2(saved, queue);
  close(saved);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_FALSE(before) << "nothing was queued yet";
  EXPECT_TRUE(after);
}
#endif
