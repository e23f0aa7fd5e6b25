/* The system calls of fsops's recursive owner change, made with as little
 * work in user space as C allows, so that fsops's own overhead can be
 * measured against it. It checks nothing an attacker could change and hands
 * nothing back: a yardstick, not a tool. It makes no watch, so it matches
 * fsops only where no file changed in the last two seconds outside a
 * directory only root may write. Built and run by bench/run.sh; see
 * bench/README.md.
 *
 *   walk_calls [--settle] [--by-name] [--close-each] UID TOP
 *
 * Per directory: openat(O_DIRECTORY | O_NOFOLLOW), fstat, getdents64 to the
 * end. A directory that is root's with no write for group or others gets
 * one fstatfs, and where its type is one fsops trusts to enforce ownership
 * it is "root's alone": its own fchownat(AT_EMPTY_PATH) comes after its
 * entries, and its files are handed over in batches of up to 64, each file
 * openat(O_PATH | O_NOFOLLOW) and fstat, then one fstat of the directory,
 * then fchownat(AT_EMPTY_PATH) of each, then their descriptors closed with
 * close_range per run of consecutive numbers. Any other directory is
 * changed first, and a batch with a file that is not UID's yet also takes
 * one getdents64 of the directory (the settle) and, per such file, fstatat
 * of its name, compared, before its fchownat. The names of a directory are
 * sorted before any is touched, as the walk's order is, on the same key
 * (the first 8 bytes) first.
 *
 * --settle takes the second form everywhere (the calls of the walk before
 * the root's-alone form); --by-name adds the fstatat of a directory's name
 * before it is opened, --close-each closes every descriptor on its own (the
 * calls of the walk before those two were dropped).
 *
 *   walk_calls --cost UID DIR
 *
 * The cost of one call of each kind, over every file of DIR (a directory of
 * files only), in batches of 64 as the walk makes them, three passes, the
 * time of each kind summed per batch: what the walk's calls for a file cost
 * in the kernel against chown -R's one change by name, whatever the program
 * around them does. Prints nanoseconds per file and call; leaves the files
 * UID's. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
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
  uint64_t key; /* the first 8 bytes, big-endian: most comparisons end there */
  char* text;
  unsigned char type;
};

struct waiting {
  int fd;
  struct stat st;
  const char* name;
};

static uid_t uid;
static int settle_always;
static int by_name;
static int close_each;

static void fail(const char* what, const char* name) {
  fprintf(stderr, "walk_calls: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static int by_text(const void* a, const void* b) {
  const struct name* x = a;
  const struct name* y = b;
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  return strcmp(x->text, y->text);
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
      uint64_t key = 0;
      for (size_t i = 0, more = 1; i < 8; ++i) {
        more = more && d->d_name[i] != 0;
        key = key << 8 | (more ? (unsigned char)d->d_name[i] : 0u);
      }
      names[n].key = key;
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

/* The file-system types fsops trusts to enforce ownership (ext2/3/4, xfs,
 * btrfs, tmpfs, f2fs). */
static int enforces_ownership(int dir) {
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0) fail("fstatfs", "");
  switch ((unsigned long)fs.f_type) {
    case 0xEF53UL:     /* ext2/3/4 */
    case 0x58465342UL: /* xfs */
    case 0x9123683EUL: /* btrfs */
    case 0x01021994UL: /* tmpfs */
    case 0xF2F52010UL: /* f2fs */
      return 1;
    default:
      return 0;
  }
}

static int root_alone(int dir, const struct stat* st) {
  if (settle_always || st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return 0;
  return enforces_ownership(dir);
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

/* Hands over the batch `w` of `dir`: in a directory root's alone after one
 * more look at it, otherwise after the settle and the check of each name
 * whose file is not UID's yet. */
static void hand_over(int dir, int alone, struct waiting* w, size_t n) {
  char buf[1024];
  int fds[BATCH];
  int checking = 0;
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) checking = checking || w[i].st.st_uid != uid;
  if (alone && checking) {
    struct stat now;
    if (fstat(dir, &now) != 0) fail("fstat", "");
    if (now.st_uid != 0 || (now.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      errno = EPERM;
      fail("root's alone no more", "");
    }
    for (size_t i = 0; i < n; ++i) {
      if (w[i].st.st_uid != uid && w[i].st.st_nlink != 1) {
        errno = EMLINK;
        fail("sole name", w[i].name);
      }
    }
    checking = 0;
  }
  if (checking && syscall(SYS_getdents64, dir, buf, sizeof buf) < 0) fail("getdents64", "");
  for (size_t i = 0; i < n; ++i) {
    if (checking && w[i].st.st_uid != uid) {
      struct stat now;
      if (fstatat(dir, w[i].name, &now, AT_SYMLINK_NOFOLLOW) != 0) fail("fstatat", w[i].name);
      if (now.st_ino != w[i].st.st_ino || now.st_dev != w[i].st.st_dev || now.st_nlink != 1) {
        errno = EPERM;
        fail("sole name", w[i].name);
      }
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
  const int alone = root_alone(dir, &st);
  if (!alone && fchownat(dir, "", uid, (gid_t)-1, AT_EMPTY_PATH) != 0) fail("fchownat", "");
  for (size_t i = 0; i < count; ++i) {
    const char* name = names[i].text;
    if (names[i].type == DT_DIR) {
      hand_over(dir, alone, w, waiting);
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
      hand_over(dir, alone, w, waiting);
      waiting = 0;
    }
  }
  hand_over(dir, alone, w, waiting);
  if (alone && fchownat(dir, "", uid, (gid_t)-1, AT_EMPTY_PATH) != 0) fail("fchownat", "");
  free(names);
  free(storage);
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

enum { BY_NAME_STAT, BY_NAME_CHOWN, OPEN_PATH, FSTAT, FD_CHOWN, CLOSE_RANGE, CLOSE_EACH, KINDS };

static const char* const kind_names[KINDS] = {
    "fstatat(dir, name, AT_SYMLINK_NOFOLLOW)",
    "fchownat(dir, name, AT_SYMLINK_NOFOLLOW)",
    "openat(dir, name, O_PATH | O_NOFOLLOW)",
    "fstat(fd)",
    "fchownat(fd, \"\", AT_EMPTY_PATH)",
    "close_range of a batch, per file",
    "close(fd)",
};

static void cost(int dir) {
  size_t count;
  char* storage;
  struct name* names = list(dir, &count, &storage);
  uint64_t spent[KINDS] = {0};
  int fds[BATCH];
  struct stat st;
  if (count == 0) return;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t at = 0; at < count; at += BATCH) {
      size_t n = count - at < BATCH ? count - at : BATCH;
      uint64_t t = now_ns();
      for (size_t i = 0; i < n; ++i) {
        if (fstatat(dir, names[at + i].text, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("fstatat", names[at + i].text);
      }
      spent[BY_NAME_STAT] += now_ns() - t;
      /* Each change is a change: root's by name, then UID's through the
       * descriptor, as the owner change finds and leaves them. */
      t = now_ns();
      for (size_t i = 0; i < n; ++i) {
        if (fchownat(dir, names[at + i].text, 0, (gid_t)-1, AT_SYMLINK_NOFOLLOW) != 0) {
          fail("fchownat", names[at + i].text);
        }
      }
      spent[BY_NAME_CHOWN] += now_ns() - t;
      t = now_ns();
      for (size_t i = 0; i < n; ++i) {
        fds[i] = openat(dir, names[at + i].text, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fds[i] < 0) fail("openat", names[at + i].text);
      }
      spent[OPEN_PATH] += now_ns() - t;
      t = now_ns();
      for (size_t i = 0; i < n; ++i) {
        if (fstat(fds[i], &st) != 0) fail("fstat", names[at + i].text);
      }
      spent[FSTAT] += now_ns() - t;
      t = now_ns();
      for (size_t i = 0; i < n; ++i) {
        if (fchownat(fds[i], "", uid, (gid_t)-1, AT_EMPTY_PATH) != 0) fail("fchownat", names[at + i].text);
      }
      spent[FD_CHOWN] += now_ns() - t;
      t = now_ns();
      if (syscall(SYS_close_range, fds[0], fds[n - 1], 0) != 0) fail("close_range", "");
      spent[CLOSE_RANGE] += now_ns() - t;
      /* The same descriptors again, each closed on its own. */
      for (size_t i = 0; i < n; ++i) fds[i] = openat(dir, names[at + i].text, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      t = now_ns();
      for (size_t i = 0; i < n; ++i) close(fds[i]);
      spent[CLOSE_EACH] += now_ns() - t;
    }
  }
  const double files = 3.0 * (double)count;
  for (int k = 0; k < KINDS; ++k) printf("%-44s %8.0f ns\n", kind_names[k], (double)spent[k] / files);
  const double walk = (double)(spent[OPEN_PATH] + spent[FSTAT] + spent[FD_CHOWN] + spent[CLOSE_RANGE]) / files;
  const double chown_r = (double)spent[BY_NAME_CHOWN] / files;
  printf("a file in the walk (open, fstat, change, close_range share): %.0f ns a file\n", walk);
  printf("a file in chown -R (the change by name): %.0f ns a file; ratio %.2f\n", chown_r, walk / chown_r);
  free(names);
  free(storage);
}

int main(int argc, char** argv) {
  int i = 1;
  int cost_only = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--cost") == 0) {
      cost_only = 1;
    } else if (strcmp(argv[i], "--settle") == 0) {
      settle_always = 1;
    } else if (strcmp(argv[i], "--by-name") == 0) {
      by_name = 1;
    } else if (strcmp(argv[i], "--close-each") == 0) {
      close_each = 1;
    } else {
      break;
    }
  }
  if (argc - i != 2) {
    fprintf(stderr, "usage: walk_calls [--settle] [--by-name] [--close-each] UID TOP\n"
                    "       walk_calls --cost UID DIR\n");
    return 2;
  }
  uid = (uid_t)strtoul(argv[i], NULL, 10);
  int top = open(argv[i + 1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (top < 0) fail("open", argv[i + 1]);
  if (cost_only) {
    cost(top);
  } else {
    walk(top);
  }
  close(top);
  return 0;
}
