/* The system calls of fsops's recursive owner change on a tree whose entries
 * changed more than two seconds ago (no watch), made with as little work in
 * user space as C allows, so that fsops's own overhead can be measured
 * against it. It checks nothing an attacker could change and hands nothing
 * back: a yardstick, not a tool. Built and run by bench/run.sh; see
 * bench/README.md.
 *
 *   walk_calls [--by-name] [--close-each] UID TOP
 *
 * Per directory: openat(O_DIRECTORY | O_NOFOLLOW), fstat, getdents64 to the
 * end, fchownat(AT_EMPTY_PATH), its entries, close. Per other entry:
 * openat(O_PATH | O_NOFOLLOW), fstat; after up to 64 of them, one getdents64
 * of their directory, then per entry fstatat of its name, compared, and
 * fchownat(AT_EMPTY_PATH); then their descriptors are closed, with
 * close_range per run of consecutive numbers. The names of a directory are
 * sorted before any is touched, as the walk's order is. --by-name adds the
 * fstatat of a directory's name before it is opened, --close-each closes
 * every descriptor on its own: the calls of the walk before both were
 * dropped. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define BATCH 64

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct name {
  char* text;
  unsigned char type;
};

struct waiting {
  int fd;
  struct stat st;
  const char* name;
};

static uid_t uid;
static int by_name;
static int close_each;

static void fail(const char* what, const char* name) {
  fprintf(stderr, "walk_calls: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static int by_text(const void* a, const void* b) {
  return strcmp(((const struct name*)a)->text, ((const struct name*)b)->text);
}

/* Every name of the directory open as `dir`, sorted; `*count` of them. */
static struct name* list(int dir, size_t* count, char** storage) {
  size_t cap = 64, n = 0, used = 0, room = 4096;
  struct name* names = malloc(cap * sizeof *names);
  char* text = malloc(room);
  char buf[32768];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got < 0) fail("getdents64", "");
    if (got == 0) break;
    for (long at = 0; at < got;) {
      struct linux_dirent64* d = (struct linux_dirent64*)(buf + at);
      at += d->d_reclen;
      if (d->d_ino == 0 || strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      size_t len = strlen(d->d_name) + 1;
      if (used + len > room) {
        /* Offsets, not pointers, until the text stops moving. */
        while (used + len > room) room *= 2;
        text = realloc(text, room);
      }
      if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
      memcpy(text + used, d->d_name, len);
      names[n].text = (char*)(uintptr_t)used;
      names[n].type = d->d_type;
      ++n;
      used += len;
    }
  }
  for (size_t i = 0; i < n; ++i) names[i].text = text + (uintptr_t)names[i].text;
  qsort(names, n, sizeof *names, by_text);
  *count = n;
  *storage = text;
  return names;
}

static int by_fd(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }

static void close_all(int* fds, size_t n) {
  if (close_each) {
    for (size_t i = 0; i < n; ++i) close(fds[i]);
    return;
  }
  qsort(fds, n, sizeof *fds, by_fd);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && fds[j] == fds[j - 1] + 1) ++j;
    if (j - i == 1 || syscall(SYS_close_range, fds[i], fds[j - 1], 0) != 0) {
      for (size_t k = i; k < j; ++k) close(fds[k]);
    }
    i = j;
  }
}

static void settle(int dir, struct waiting* w, size_t n) {
  char buf[1024];
  int fds[BATCH];
  if (n == 0) return;
  if (syscall(SYS_getdents64, dir, buf, sizeof buf) < 0) fail("getdents64", "");
  for (size_t i = 0; i < n; ++i) {
    struct stat now;
    if (fstatat(dir, w[i].name, &now, AT_SYMLINK_NOFOLLOW) != 0) fail("fstatat", w[i].name);
    if (now.st_ino != w[i].st.st_ino || now.st_dev != w[i].st.st_dev || now.st_nlink != 1) {
      errno = EPERM;
      fail("sole name", w[i].name);
    }
    if (fchownat(w[i].fd, "", uid, (gid_t)-1, AT_EMPTY_PATH) != 0) fail("fchownat", w[i].name);
    fds[i] = w[i].fd;
  }
  close_all(fds, n);
}

/* The directory open as `dir`, listed, changed, and its entries. */
static void walk(int dir) {
  struct stat st;
  size_t count;
  char* storage;
  struct waiting w[BATCH];
  size_t waiting = 0;
  if (fstat(dir, &st) != 0) fail("fstat", "");
  struct name* names = list(dir, &count, &storage);
  if (fchownat(dir, "", uid, (gid_t)-1, AT_EMPTY_PATH) != 0) fail("fchownat", "");
  for (size_t i = 0; i < count; ++i) {
    const char* name = names[i].text;
    if (names[i].type == DT_DIR) {
      settle(dir, w, waiting);
      waiting = 0;
      if (by_name && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("fstatat", name);
      int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (sub < 0) fail("openat", name);
      walk(sub);
      close(sub);
      continue;
    }
    int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("openat", name);
    if (fstat(fd, &w[waiting].st) != 0) fail("fstat", name);
    w[waiting].fd = fd;
    w[waiting].name = name;
    if (++waiting == BATCH) {
      settle(dir, w, waiting);
      waiting = 0;
    }
  }
  settle(dir, w, waiting);
  free(names);
  free(storage);
}

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--by-name") == 0) {
      by_name = 1;
    } else if (strcmp(argv[i], "--close-each") == 0) {
      close_each = 1;
    } else {
      break;
    }
  }
  if (argc - i != 2) {
    fprintf(stderr, "usage: walk_calls [--by-name] [--close-each] UID TOP\n");
    return 2;
  }
  uid = (uid_t)strtoul(argv[i], NULL, 10);
  int top = open(argv[i + 1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (top < 0) fail("open", argv[i + 1]);
  walk(top);
  close(top);
  return 0;
}
