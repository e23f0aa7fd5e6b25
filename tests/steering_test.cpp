// The ownership walk cannot be steered outside its tree: while it runs as
// root, another thread keeps swapping a directory inside the tree for a
// symbolic link to a directory outside it, and back. Whatever the walk meets,
// nothing outside may change owner.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ownership_fixture.h"
#include "process.h"

namespace {

TEST(Steering, SwappingADirectoryForALinkNeverReachesOutside) {
  if (geteuid() != 0) GTEST_SKIP() << "the walk runs as root here; run the tests as root";
  const Account nobody = Nobody();
  if (!nobody.found) GTEST_SKIP() << "no account named nobody on this machine";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());

  // Outside: what the swapped-in link points to, all root's.
  const std::string out = dir / "outside";
  std::vector<std::string> outside{out, out + "/sub"};
  ASSERT_TRUE(MakeDir(out));
  ASSERT_TRUE(MakeDir(out + "/sub"));
  for (int i = 0; i < 8; ++i) {
    outside.push_back(out + "/f" + std::to_string(i));
    outside.push_back(out + "/sub/g" + std::to_string(i));
  }
  for (size_t i = 2; i < outside.size(); ++i) ASSERT_TRUE(MakeFile(outside[i]));

  // The tree: a victim directory v with as many names as the outside one,
  // so that a walk steered into the link would find the same shape.
  const std::string tree = dir / "tree";
  ASSERT_TRUE(MakeDir(tree));
  ASSERT_TRUE(MakeFile(tree + "/a"));
  ASSERT_TRUE(MakeFile(tree + "/z"));
  const std::string v = tree + "/v";
  ASSERT_TRUE(MakeDir(v));
  ASSERT_TRUE(MakeDir(v + "/sub"));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(MakeFile(v + "/f" + std::to_string(i)));
    ASSERT_TRUE(MakeFile(v + "/sub/g" + std::to_string(i)));
  }
  const std::string held = tree + "/v.held";
  const std::string link = tree + "/v.link";
  ASSERT_TRUE(MakeLink(out, link));

  // v is a directory, then the link for a moment, then the directory again.
  // Each state lasts long enough for a walk that went by paths to resolve
  // one of its calls through the link.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (rename(v.c_str(), held.c_str()) != 0) continue;
      if (rename(link.c_str(), v.c_str()) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        rename(v.c_str(), link.c_str());
      }
      rename(held.c_str(), v.c_str());
      swaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  const std::string success = "{\"result\":null,\"error\":null,\"success\":true}\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int runs = 0, tripped = 0;
  std::vector<std::string> changed_outside;
  while (runs < 200 && std::chrono::steady_clock::now() < deadline) {
    ++runs;
    ProcessResult r = RunFsops({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree});
    // A run that met the swap ends with the failure of the step it met it
    // at (the entry was gone, or was a link where a directory had been).
    if (r.out != success) ++tripped;
    ASSERT_EQ(r.out.rfind("{\"result\":null,", 0), 0u) << r.out;
    for (const std::string& p : outside) {
      if (OwnerOf(p) != 0) changed_outside.push_back(p + " after run " + std::to_string(runs));
    }
    if (!changed_outside.empty()) break;
  }
  stop.store(true);
  swapper.join();

  EXPECT_TRUE(changed_outside.empty()) << "changed outside the tree: " << changed_outside.front();
  for (const std::string& p : outside) EXPECT_EQ(OwnerOf(p), 0) << p;
  // The fixture has to have raced for real, or it proves nothing.
  EXPECT_GT(swaps.load(), runs);
  EXPECT_GT(tripped, 0) << "no run met the swap in " << runs << " runs";
  EXPECT_EQ(OwnerOf(tree + "/a"), static_cast<long>(nobody.uid));
  std::printf("steering: %d runs, %d met the swap, %ld swaps\n", runs, tripped, swaps.load());
}

}  // namespace
