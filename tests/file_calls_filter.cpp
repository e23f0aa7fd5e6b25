#ifdef __linux__

#include "file_calls_filter.h"

#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

const std::vector<HandedOverCall>& HandedOverCalls() {
  static const std::vector<HandedOverCall> calls = {
      {__NR_read, 3, "read", -1, -1},
      {__NR_openat, 4, "openat", 1, 0},
      {__NR_newfstatat, 4, "fstatat", 1, 0},
      {__NR_fstat, 2, "fstat", -1, 0},
      {__NR_statx, 5, "statx", 1, 0},
      {__NR_readlinkat, 4, "readlinkat", 1, 0},
      {__NR_mkdirat, 3, "mkdirat", 1, 0},
      {__NR_fchownat, 5, "fchownat", 1, 0},
      {__NR_fchown, 3, "fchown", -1, 0},
      {__NR_getdents64, 3, "getdents64", -1, 0},
      {__NR_fstatfs, 2, "fstatfs", -1, 0},
      {__NR_statfs, 2, "statfs", 0, -1},
      {__NR_inotify_init1, 1, "inotify_init1", -1, -1},
      {__NR_inotify_add_watch, 3, "inotify_add_watch", 1, -1},
      {__NR_inotify_rm_watch, 2, "inotify_rm_watch", -1, -1},
#ifdef __NR_open
      {__NR_open, 3, "open", 0, -1},
      {__NR_stat, 2, "stat", 0, -1},
      {__NR_lstat, 2, "lstat", 0, -1},
      {__NR_readlink, 3, "readlink", 0, -1},
      {__NR_mkdir, 2, "mkdir", 0, -1},
      {__NR_lchown, 3, "lchown", 0, -1},
      {__NR_chown, 3, "chown", 0, -1},
#endif
  };
  return calls;
}

const HandedOverCall* HandedOverCallOf(long nr) {
  for (const HandedOverCall& c : HandedOverCalls()) {
    if (c.nr == nr) return &c;
  }
  return nullptr;
}

size_t ArgumentsOf(long nr) {
  const HandedOverCall* c = HandedOverCallOf(nr);
  return c ? c->args : 6;
}

std::vector<struct sock_filter> FileCallsFilter(bool with_read) {
  std::vector<long> numbers;
  for (const HandedOverCall& c : HandedOverCalls()) {
    if (with_read || c.nr != __NR_read) numbers.push_back(c.nr);
  }
  std::vector<struct sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  const size_t n = numbers.size();
  for (size_t i = 0; i < n; ++i) {
    // Equal: jump over the remaining comparisons and the "allow" to the
    // "hand over" at the end.
    const auto skip = static_cast<unsigned char>(n - i);
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(numbers[i]), skip, 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  return prog;
}

int InstallFileCallsFilter(const struct sock_fprog* prog) {
  // A filter needs this unless the caller may administer the system; what
  // it executes gains no privileges either way.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, prog));
}

#endif
