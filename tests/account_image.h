// An ext4 image that an account makes in a file of its own without any
// privilege (mke2fs -d from a directory it filled, then debugfs to store
// whatever owners it likes), attached by root to a loop device: a volume
// whose every owner is the account's word. Linux only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ownership_fixture.h"
#include "process.h"

// The programs the image needs: each found under /usr/sbin, /sbin or
// /usr/bin, else empty.
struct ImageTools {
  std::string mke2fs, debugfs, losetup, unshare;

  ImageTools() {
    mke2fs = Find("mke2fs");
    debugfs = Find("debugfs");
    losetup = Find("losetup");
    unshare = Find("unshare");
  }
  // What is missing for an image on a loop device, or empty.
  std::string Missing() const {
    std::string missing;
    for (const auto& t : {std::make_pair("mke2fs", &mke2fs), std::make_pair("debugfs", &debugfs),
                          std::make_pair("losetup", &losetup), std::make_pair("unshare", &unshare)}) {
      if (t.second->empty()) missing += std::string(missing.empty() ? "" : ", ") + t.first;
    }
    if (access("/dev/loop-control", F_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + "loop devices";
    return missing;
  }

 private:
  static std::string Find(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
      const std::string p = std::string(dir) + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
  }
};

// Skips unprivileged and fails as root (where CI runs, the tools and loop
// devices are a requirement: scripts/deps.sh installs them), naming what is
// missing.
#define FSOPS_REQUIRE_IMAGE_TOOLS(tools)                                                              \
  do {                                                                                                \
    if (geteuid() != 0) GTEST_SKIP() << "attaching an image to a loop device needs root";             \
    const std::string fsops_missing = (tools).Missing();                                              \
    ASSERT_TRUE(fsops_missing.empty()) << "missing for an account's image: " << fsops_missing;        \
  } while (0)

// One entry of the image: a directory, or a link with its text, and the
// owner debugfs stores for it.
struct ImageEntry {
  std::string path;  // inside the image, relative
  std::string link;  // the text of a link; empty: a directory
  uint32_t uid;
  bool device = false;  // a character device (1, 3) that debugfs makes, not a directory
};

// As `uid`, in the directory `dir` it owns: fills dir/src with `entries`,
// makes dir/image.ext4 from it with mke2fs -d, its root stored as the
// account's, and makes the devices and stores each entry's owner with
// debugfs. Answers the
// image's path, or an assertion failure with what the tools said.
inline ::testing::AssertionResult MakeAccountImage(const ImageTools& tools, const std::string& dir, uid_t uid,
                                                   const std::vector<ImageEntry>& entries, std::string* image) {
  ProcessOptions as_account;
  as_account.uid = static_cast<int>(uid);
  as_account.gid = static_cast<int>(uid);
  as_account.cwd = dir;
  std::string script = "set -e; umask 022; mkdir src\n";
  std::string commands;
  for (const ImageEntry& e : entries) {
    if (e.device) {
      // mknod takes a name in debugfs's directory, the image's root.
      commands += "mknod " + e.path + " c 1 3\nsif /" + e.path + " mode 020666\n";
    } else {
      script += e.link.empty() ? "mkdir 'src/" + e.path + "'\n" : "ln -s '" + e.link + "' 'src/" + e.path + "'\n";
    }
    // debugfs takes no quotes: the paths here have no spaces.
    commands += "sif /" + e.path + " uid " + std::to_string(e.uid) + "\nsif /" + e.path + " gid " +
                std::to_string(e.uid) + "\n";
  }
  script += "printf '%s' \"$3\" > cmds\n";
  script += "truncate -s 8M image.ext4\n";
  script += "\"$1\" -q -F -t ext4 -d src -E root_owner=" + std::to_string(uid) + ":" + std::to_string(uid) +
            " image.ext4 >/dev/null\n";
  script += "\"$2\" -w -f cmds image.ext4 >/dev/null 2>debugfs.err\n";
  // Its banner aside, anything debugfs says is a command it refused.
  script += "if grep -v '^debugfs [0-9]' debugfs.err | grep -q .; then cat debugfs.err >&2; exit 1; fi\n";
  const ProcessResult r =
      RunProgram({"/bin/sh", "-c", script, "sh", tools.mke2fs, tools.debugfs, commands}, as_account);
  if (r.status != 0) return ::testing::AssertionFailure() << "making the image as " << uid << ": " << r.err;
  *image = dir + "/image.ext4";
  return ::testing::AssertionSuccess();
}

// Root attaches `image` to a loop device and mounts it on `mnt` in a mount
// namespace of its own, runs `argv` there from `cwd`, then unmounts the
// image and detaches it. Status 125: the image could not be mounted.
inline ProcessResult RunOnImage(const ImageTools& tools, const std::string& image, const std::string& mnt,
                                const std::string& cwd, const std::vector<std::string>& argv) {
  const std::string script =
      "img=$1; mnt=$2; losetup=$3; shift 3\n"
      "dev=$(\"$losetup\" --find --show \"$img\") || exit 125\n"
      "if ! mount -n -t ext4 \"$dev\" \"$mnt\"; then \"$losetup\" -d \"$dev\"; exit 125; fi\n"
      "\"$@\"; status=$?\n"
      "umount \"$mnt\"; \"$losetup\" -d \"$dev\"\n"
      "exit $status\n";
  std::vector<std::string> all = {tools.unshare, "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                  image, mnt, tools.losetup};
  all.insert(all.end(), argv.begin(), argv.end());
  ProcessOptions options;
  options.cwd = cwd;
  return RunProgram(all, options);
}
