// An object of another file system whose inode number repeats that of the
// object examined (another mount numbers its own objects) is another
// object: a directory swapped for one is not listed, and a file's name
// taken by one does not make the file examined its sole name.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_fs.h"
#include "ownership/hand_over.h"

namespace {

constexpr uint32_t kAccount = 501;
constexpr uint32_t kThird = 4242;

}  // namespace

TEST(SameObject, AnotherFileSystemsObjectWithTheSameInodeNumberIsAnother) {
  const struct {
    const char* what;
    std::function<void(FakeFileSystem&)> build;
    // Runs before every call; answers true once it has made the move.
    std::function<bool(FakeFileSystem&, const std::string& call)> move;
    const char* kept;  // whose owner must stay as it was
  } cases[] = {
      {"a directory swapped, between its examination and its opening, for another file system's",
       [](FakeFileSystem& fs) { fs.AddDir("/home/u/t/d", kThird); },
       [](FakeFileSystem& fs, const std::string& call) {
         if (call != "openat /home/u/t d nofollow") return false;
         const int examined = fs.Find("/home/u/t/d");
         fs.Move("/home/u/t/d", "/home/u/stash/d");
         fs.AddDir("/home/u/t/d", kThird);
         fs.SetIdentity("/home/u/t/d", 2, static_cast<uint64_t>(examined));
         fs.AddFile("/home/u/t/d/x", kThird);
         return true;
       },
       "/home/u/t/d/x"},
      {"a file's second name, on its way out, taken by another file system's file",
       [](FakeFileSystem& fs) {
         fs.AddFile("/outside/f");
         fs.AddHardLink("/home/u/t/f", "/outside/f");
         fs.StartUnlink("/home/u/t/f");
       },
       [](FakeFileSystem& fs, const std::string& call) {
         // After the settle has taken the name away: the account's file of
         // another file system in its place, numbered as the file examined.
         if (call.compare(0, 7, "settle ") == 0 || !fs.Calls("settle ").size() || fs.Exists("/home/u/t/f")) {
           return false;
         }
         fs.AddFile("/home/u/t/f", kAccount);
         fs.SetIdentity("/home/u/t/f", 2, static_cast<uint64_t>(fs.Find("/outside/f")));
         return true;
       },
       "/outside/f"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.coarse_times = true;
    fs.accounts["u"] = kAccount;
    fs.AddDir("/outside");
    fs.AddDir("/home");
    fs.AddDir("/home/u", kAccount);
    fs.AddDir("/home/u/stash", kAccount);
    fs.AddDir("/home/u/t", kAccount);
    c.build(fs);
    fs.now = 10 * 1000000000ull;  // the tree is old: no watch, only the names and times decide
    bool moved = false;
    fs.on_call = [&](const std::string& call) {
      if (!moved) moved = c.move(fs, call);
    };
    const MaybeFailure result = GrantWriteAccess(fs, "/home/u/t", "u", true);
    fs.on_call = nullptr;
    ASSERT_TRUE(moved) << c.what;
    const int kept = fs.Find(c.kept);
    ASSERT_GT(kept, 0) << c.what;
    EXPECT_NE(fs.NodeOwner(kept), kAccount) << c.what;
    EXPECT_TRUE(result.has_value()) << c.what << ": a success";
  }
}
