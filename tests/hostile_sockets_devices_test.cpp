// Special files before a hard link, through the real binary as root for the
// account `nobody`: a socket, a FIFO or a device node of the account's, sorted
// just before a second name of a file outside the tree, root's or a third
// account's. The entry after the special file must be examined as itself:
// the walk refuses the hard link and the outside file keeps its owner. A
// hard link to a file of an account that is neither root nor the receiver is
// refused as one to root's file is. Root's device is refused wherever it
// stands.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "process.h"

namespace {

// The owner of the third account's file: no account needs to exist for it.
constexpr uid_t kThird = 4242;

enum Special { kNone, kSocket, kFifo, kDevice };

const char* NameOf(Special s) {
  switch (s) {
    case kSocket: return "a_sock";
    case kFifo: return "a_fifo";
    case kDevice: return "a_dev";
    case kNone: break;
  }
  return "";
}

// A socket left behind by a bound, closed listener.
bool MakeSocket(const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok = bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A character device with the numbers of the null device, made in scratch
// space: nothing opens it.
bool MakeDevice(const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }

bool MakeSpecial(Special s, const std::string& path) {
  switch (s) {
    case kSocket: return MakeSocket(path);
    case kFifo: return mkfifo(path.c_str(), 0644) == 0;
    case kDevice: return MakeDevice(path);
    case kNone: break;
  }
  return true;
}

struct Case {
  Special special;           // of the account's, sorted before b_link
  std::string outside;       // what b_link is a second name of: "root" or "third"
  std::string top;           // relative to S/home
  bool recursive;
};

class HostileSocketsFifosDevices : public AsRootForNobody {
 protected:
  // S/outside/root (root's) and S/outside/third (the third account's); the
  // account's S/home/t holding, in byte order, a0 (root's), the special
  // file if any (the account's), b_link (the outside file's second name)
  // and c (root's). The walk hands over a0, leaves the special file the
  // account's and ends at b_link, so c stays root's.
  void Check(const Case& c) {
    const std::string label = std::string(c.special == kNone ? "no special file" : NameOf(c.special)) +
                              ", b_link = outside/" + c.outside + ", top " + c.top +
                              (c.recursive ? " -R" : "");
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& s = dir.path();
    const std::string t = s + "/home/t";
    ASSERT_TRUE(MakeDir(s + "/outside") && MakeFile(s + "/outside/root") && MakeFile(s + "/outside/third") &&
                GiveTo(s + "/outside/third", kThird))
        << label;
    ASSERT_TRUE(MakeDir(s + "/home") && GiveTo(s + "/home", nobody_.uid) && MakeDir(t) &&
                GiveTo(t, nobody_.uid) && MakeFile(t + "/a0") && MakeHardLink(s + "/outside/" + c.outside, t + "/b_link") &&
                MakeFile(t + "/c"))
        << label;
    if (c.special != kNone) {
      ASSERT_TRUE(MakeSpecial(c.special, t + "/" + NameOf(c.special))) << label << ": " << std::strerror(errno);
      ASSERT_TRUE(GiveTo(t + "/" + NameOf(c.special), nobody_.uid)) << label;
    }
    const std::map<std::string, long> before = OwnersBelow(s);

    std::vector<std::string> args = {"fs.grantWriteAccess", "--path", s + "/home/" + c.top, "--username", "nobody"};
    if (c.recursive) args.push_back("--recursive");
    ProcessResult r = RunFsops(args);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out, PathFailureDocument("chown", t + "/b_link", EPERM)) << label;

    std::map<std::string, long> want = before;
    if (c.top == "t") want["home/t/a0"] = static_cast<long>(nobody_.uid);
    const std::map<std::string, long> after = OwnersBelow(s);
    EXPECT_EQ(OwnerDifferences(want, after), "") << label;
    EXPECT_EQ(OwnerOf(s + "/outside/root"), 0) << label;
    EXPECT_EQ(OwnerOf(s + "/outside/third"), static_cast<long>(kThird)) << label;
  }
};

TEST_F(HostileSocketsFifosDevices, TheHardLinkAfterASpecialFileIsRefused) {
  const Case cases[] = {
      {kSocket, "root", "t", true},
      {kFifo, "root", "t", true},
      {kDevice, "root", "t", true},
      {kSocket, "third", "t", true},
      {kFifo, "third", "t", true},
      {kDevice, "third", "t", true},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(HostileSocketsFifosDevices, AHardLinkToAThirdAccountsFileIsRefusedAsRootsIs) {
  const Case cases[] = {
      {kNone, "root", "t", true},
      {kNone, "third", "t", true},
      // As the top, recursive or not.
      {kNone, "third", "t/b_link", false},
      {kNone, "third", "t/b_link", true},
  };
  for (const Case& c : cases) Check(c);
}

// Root's character device with the numbers of the machine's memory (1,1),
// made in scratch space and never opened: refused on both systems, inside
// the account's tree and as the top, and nothing else changes.
TEST_F(HostileSocketsFifosDevices, RootsMemoryDeviceIsRefused) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string& s = dir.path();
  const std::string t = s + "/home/t", mem = t + "/mem";
  ASSERT_TRUE(MakeDir(s + "/outside") && MakeFile(s + "/outside/root") && MakeDir(s + "/home") &&
              GiveTo(s + "/home", nobody_.uid) && MakeDir(t) && GiveTo(t, nobody_.uid) && MakeFile(t + "/a0") &&
              MakeFile(t + "/z"));
  ASSERT_EQ(mknod(mem.c_str(), S_IFCHR | 0600, makedev(1, 1)), 0) << std::strerror(errno);
  const std::map<std::string, long> before = OwnersBelow(s);

  ProcessResult walked = RunFsops({"fs.grantWriteAccess", "--path", t, "--username", "nobody", "--recursive"});
  EXPECT_EQ(walked.status, 0);
  EXPECT_EQ(walked.err, "");
  EXPECT_EQ(walked.out, PathFailureDocument("chown", mem, EPERM));
  std::map<std::string, long> want = before;
  want["home/t/a0"] = static_cast<long>(nobody_.uid);  // before the device; z after it stays root's
  EXPECT_EQ(OwnerDifferences(want, OwnersBelow(s)), "");

  for (bool recursive : {false, true}) {
    std::vector<std::string> args = {"fs.grantWriteAccess", "--path", mem, "--username", "nobody"};
    if (recursive) args.push_back("--recursive");
    ProcessResult top = RunFsops(args);
    EXPECT_EQ(top.out, PathFailureDocument("chown", mem, EPERM)) << recursive;
    EXPECT_EQ(OwnerDifferences(want, OwnersBelow(s)), "") << recursive;
  }
  struct stat st;
  ASSERT_EQ(lstat(mem.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_rdev, makedev(1, 1));
}

}  // namespace
