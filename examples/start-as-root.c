/* start-as-root: starts fsops only when nobody but root can change which
 * file runs. An application runs this check before every privileged start
 * (docs/integration.md); this program is the check followed by the start.
 *
 *   start-as-root /ABSOLUTE/PATH/TO/fsops [ARGUMENTS...]
 *
 * A program started as root has the rights of whoever may replace it. So
 * every directory from / down to the binary, and the binary itself, must
 * belong to root, with no write bit for the group or others, and on macOS
 * with no access-list entry that allows anyone to write, add, delete, or
 * change the attributes, the access list or the owner, read as the kernel
 * reads an entry: a generic right (all, write) as the rights it stands for,
 * a right this check does not know as every right, and an entry only for
 * what is made inside (inherit-only) as nothing for the one that holds it.
 * (On Linux an access list that lets a named account write shows as the
 * group's write bit.) No element may be a symbolic link: give the path
 * without links. And no element may stand on a volume whose content an
 * account could have written around the kernel, where the owners and modes
 * read are that account's word: on macOS one that an account mounted (a
 * disk image it attached, a drive: f_owner not root) or that ignores
 * owners; on Linux one backed by a loop device whose backing file anyone
 * but root may write, by nbd, ublk or a removable medium, or mounted by
 * udisks for a user. Once that holds, only root can change what the path
 * names, so starting it by name afterwards runs the file that was checked,
 * whoever ran the check.
 *
 * Refused: one line on standard error naming the directory or file and
 * why, nothing on standard output, exit status 126. The start itself
 * failed: 127. Otherwise fsops replaces this process, with an empty
 * environment (it reads none, and the loader of a root process must not
 * take the caller's settings), and its exit status and output are fsops's.
 */
#if !defined(__APPLE__)
#define _POSIX_C_SOURCE 200809L
#endif
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/acl.h>
#define GUARD_READS_ACCESS_LISTS 1
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#ifdef FSOPS_GUARD_MACOS_LISTS_ON_LINUX
/* The tests' build on Linux: macOS's calls over lists kept aside, which no
 * kernel there enforces. */
#include "platform/macos_acl_on_linux.h"
#define GUARD_READS_ACCESS_LISTS 1
#endif
#endif

enum { kRefused = 126, kNotStarted = 127 };

static int refuse(const char *where, const char *why) {
  fprintf(stderr, "start-as-root: refused: %s: %s\n", where, why);
  return kRefused;
}

#ifdef GUARD_READS_ACCESS_LISTS
/* The rights that change what stands at a path, the generic ones that grant
 * some of them (sys/kauth.h), and every right the library names. The kernel
 * keeps whatever bits are set, and the library answers the generic ones only
 * in the whole mask, so the mask is read. */
static const acl_permset_mask_t kChanges = ACL_WRITE_DATA | ACL_APPEND_DATA | ACL_DELETE | ACL_DELETE_CHILD |
                                           ACL_WRITE_ATTRIBUTES | ACL_WRITE_EXTATTRIBUTES | ACL_WRITE_SECURITY |
                                           ACL_CHANGE_OWNER | KAUTH_ACE_GENERIC_ALL | KAUTH_ACE_GENERIC_WRITE;
static const acl_permset_mask_t kKnown = ACL_READ_DATA | ACL_WRITE_DATA | ACL_EXECUTE | ACL_DELETE |
                                         ACL_APPEND_DATA | ACL_DELETE_CHILD | ACL_READ_ATTRIBUTES |
                                         ACL_WRITE_ATTRIBUTES | ACL_READ_EXTATTRIBUTES | ACL_WRITE_EXTATTRIBUTES |
                                         ACL_READ_SECURITY | ACL_WRITE_SECURITY | ACL_CHANGE_OWNER |
                                         ACL_SYNCHRONIZE | KAUTH_ACE_GENERIC_ALL | KAUTH_ACE_GENERIC_EXECUTE |
                                         KAUTH_ACE_GENERIC_WRITE | KAUTH_ACE_GENERIC_READ;

/* Whether an entry of the access list of `path` (itself, not a link's
 * target) lets anyone change what stands there; 0 or an error number. */
static int accessListAllowsChange(const char *path, int *allows) {
  *allows = 0;
  acl_t acl = acl_get_link_np(path, ACL_TYPE_EXTENDED);
  if (acl == NULL) return errno == ENOENT ? 0 : errno; /* ENOENT: it has none */
  int err = 0;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 0; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_mask_t rights;
    acl_flagset_t flags;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset_mask_np(entry, &rights) != 0 ||
        acl_get_flagset_np(entry, &flags) != 0) {
      err = errno;
      break;
    }
    if (tag != ACL_EXTENDED_ALLOW) continue; /* a deny entry takes rights away */
    /* The kernel skips it for the one that holds it; what is made inside
     * takes it as an entry of its own. */
    if (acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1) continue;
    if ((rights & kChanges) != 0 || (rights & ~kKnown) != 0) *allows = 1;
  }
  acl_free(acl);
  return err;
}
#endif

#ifdef __APPLE__
/* Why the volume holding `path` does not vouch for the owners read from
 * it, into `why`; 0 when it does. Whoever mounted it may mount it again
 * ignoring owners, and wrote its blocks when it is their image. */
static int volumeDoesNotVouch(const char *path, char *why, size_t size) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) {
    snprintf(why, size, "its volume cannot be asked (%s)", strerror(errno));
    return 1;
  }
  if (fs.f_owner != 0) {
    snprintf(why, size, "on a volume that uid %lu mounted (%s, from %s)", (unsigned long)fs.f_owner,
             fs.f_fstypename, fs.f_mntfromname);
    return 1;
  }
  if (fs.f_flags & MNT_IGNORE_OWNERSHIP) {
    snprintf(why, size, "on a volume that ignores owners (%s)", fs.f_mntfromname);
    return 1;
  }
  return 0;
}
#else
/* The small file `name` of the directory `dir`, its last line feed cut. */
static int readSmall(int dir, const char *name, char *text, size_t size) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0) return -1;
  text[n] = '\0';
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  return 0;
}

/* Why the block device `dev`, or one beneath it, lets an account write
 * the volume around the kernel; 0 when none does, 1 with `why` set. */
static int deviceDoesNotVouch(dev_t dev, int depth, char *why, size_t size) {
  char path[PATH_MAX], text[PATH_MAX], name[64] = "";
  if (depth > 8) return snprintf(why, size, "its volume's devices go too deep"), 1;
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || readSmall(dir, "uevent", text, sizeof text) != 0) {
    if (dir >= 0) close(dir);
    return snprintf(why, size, "its volume's device %.200s cannot be read", path), 1;
  }
  const char *devname = strstr(text, "DEVNAME=");
  if (devname != NULL) sscanf(devname + 8, "%63[^\n]", name);
  int result = 0;
  unsigned maj, min;
  if (strstr(text, "DEVTYPE=partition") != NULL) {
    /* The disk it is part of holds its directory. */
    if (readSmall(dir, "../dev", text, sizeof text) != 0 || sscanf(text, "%u:%u", &maj, &min) != 2) {
      result = 1;
      snprintf(why, size, "the disk of %s cannot be read", name);
    } else {
      result = deviceDoesNotVouch(makedev(maj, min), depth + 1, why, size);
    }
    close(dir);
    return result;
  }
  if (readSmall(dir, "removable", text, sizeof text) == 0 && strcmp(text, "1") == 0) {
    result = 1;
    snprintf(why, size, "on a removable medium (%s)", name);
  } else if (strncmp(name, "nbd", 3) == 0 || strncmp(name, "ublkb", 5) == 0) {
    result = 1;
    snprintf(why, size, "on a network or user-space block device (%s)", name);
  } else if (strncmp(name, "loop", 4) == 0) {
    /* The backing file is the one the device answers by its device and
     * inode number; the path sysfs gives only proposes it. */
    struct loop_info64 info;
    struct stat node, file;
    snprintf(path, sizeof path, "/dev/%s", name);
    int loop = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int known = loop >= 0 && fstat(loop, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == dev &&
                ioctl(loop, LOOP_GET_STATUS64, &info) == 0 &&
                readSmall(dir, "loop/backing_file", text, sizeof text) == 0 && stat(text, &file) == 0 &&
                (uint64_t)file.st_dev == info.lo_device && (uint64_t)file.st_ino == info.lo_inode;
    if (loop >= 0) close(loop);
    if (!known) {
      result = 1;
      snprintf(why, size, "on a disk image (%s) whose file cannot be found", name);
    } else if (file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH))) {
      result = 1;
      snprintf(why, size, "on a disk image (%s) that others than root may write: %.200s", name, text);
    } else if (major(file.st_dev) != 0) {
      result = deviceDoesNotVouch(file.st_dev, depth + 1, why, size);
    }
  } else {
    /* What device mapper maps onto. */
    int slaves = openat(dir, "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = slaves < 0 ? NULL : fdopendir(slaves);
    if (list == NULL && slaves >= 0) close(slaves);
    struct dirent *e;
    while (list != NULL && result == 0 && (e = readdir(list)) != NULL) {
      if (e->d_name[0] == '.') continue;
      snprintf(path, sizeof path, "%s/dev", e->d_name);
      if (readSmall(dirfd(list), path, text, sizeof text) != 0 || sscanf(text, "%u:%u", &maj, &min) != 2) {
        result = 1;
        snprintf(why, size, "what %s maps onto cannot be read", name);
      } else {
        result = deviceDoesNotVouch(makedev(maj, min), depth + 1, why, size);
      }
    }
    if (list != NULL) closedir(list);
  }
  close(dir);
  return result;
}

/* Whether util-linux's record of the mounts says udisks mounted the
 * volume of `dev` for a user: a line of the record whose TARGET is a
 * mount point of that device in the mount table. */
static int udisksMounted(dev_t dev) {
  FILE *utab = fopen("/run/mount/utab", "re");
  if (utab == NULL) return 0;
  char want[32], line[4096], target[4096], mounts[4096];
  int found = 0;
  snprintf(want, sizeof want, "%u:%u", major(dev), minor(dev));
  while (!found && fgets(line, sizeof line, utab) != NULL) {
    const char *t = strstr(line, "TARGET=");
    if (strstr(line, "uhelper=udisks2") == NULL || t == NULL || sscanf(t + 7, "%4095s", target) != 1) continue;
    FILE *table = fopen("/proc/self/mountinfo", "re");
    if (table == NULL) break;
    char numbers[32], point[4096];
    while (!found && fgets(mounts, sizeof mounts, table) != NULL) {
      if (sscanf(mounts, "%*s %*s %31s %*s %4095s", numbers, point) == 2 && strcmp(numbers, want) == 0 &&
          strcmp(point, target) == 0) {
        found = 1;
      }
    }
    fclose(table);
  }
  fclose(utab);
  return found;
}

/* Why the volume holding `st` does not vouch for the owners read from it,
 * into `why`; 0 when it does. */
static int volumeDoesNotVouch(const struct stat *st, char *why, size_t size) {
  if (major(st->st_dev) == 0) return 0; /* memory, or a volume of no device of its own */
  if (udisksMounted(st->st_dev)) {
    snprintf(why, size, "on a volume that udisks mounted for a user");
    return 1;
  }
  return deviceDoesNotVouch(st->st_dev, 0, why, size);
}
#endif

/* Checks the element `path` of the chain; `last` is the binary. Its parents
 * have passed already, so the name leads where the check looked. */
static int check(const char *path, int last) {
  char why[128];
  struct stat st;
  if (lstat(path, &st) != 0) return refuse(path, strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse(path, "a symbolic link (give the path without links)");
  if (!last && !S_ISDIR(st.st_mode)) return refuse(path, "not a directory");
  if (last && !S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
  if (st.st_uid != 0) {
    snprintf(why, sizeof why, "belongs to uid %lu, not root", (unsigned long)st.st_uid);
    return refuse(path, why);
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    snprintf(why, sizeof why, "its group or others may write it (mode %04o)", (unsigned)(st.st_mode & 07777));
    return refuse(path, why);
  }
  /* The owner and mode above are the volume's word. */
  char volume[512];
#ifdef __APPLE__
  if (volumeDoesNotVouch(path, volume, sizeof volume)) return refuse(path, volume);
#else
  if (volumeDoesNotVouch(&st, volume, sizeof volume)) return refuse(path, volume);
#endif
#ifdef GUARD_READS_ACCESS_LISTS
  int allows = 0;
  int err = accessListAllowsChange(path, &allows);
  if (err != 0) {
    snprintf(why, sizeof why, "its access list cannot be read (%s)", strerror(err));
    return refuse(path, why);
  }
  if (allows) return refuse(path, "its access list lets others change it");
#endif
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: start-as-root /ABSOLUTE/PATH/TO/fsops [ARGUMENTS...]\n");
    return kRefused;
  }
  const char *binary = argv[1];
  size_t length = strlen(binary);
  char *prefix = malloc(length + 1);
  if (prefix == NULL) return refuse(binary, strerror(ENOMEM));
  int status = check("/", 0);
  /* Each directory in turn, from the outermost, then the binary. */
  for (size_t at = 1; status == 0 && at <= length;) {
    size_t end = at;
    while (end < length && binary[end] != '/') ++end;
    size_t element = end - at;
    if (element == 0 && end < length) { /* a doubled slash */
      at = end + 1;
      continue;
    }
    memcpy(prefix, binary, end);
    prefix[end] = '\0';
    if (element == 0 || (element == 1 && binary[at] == '.') ||
        (element == 2 && binary[at] == '.' && binary[at + 1] == '.')) {
      status = refuse(binary, "not a plain path to a file (\".\", \"..\" or a trailing slash)");
      break;
    }
    status = check(prefix, end == length);
    at = end + 1;
  }
  free(prefix);
  if (status != 0) return status;

  char **args = calloc((size_t)argc, sizeof *args);
  if (args == NULL) return refuse(binary, strerror(ENOMEM));
  args[0] = argv[1];
  for (int i = 2; i < argc; ++i) args[i - 1] = argv[i];
  char *environment[] = {NULL};
  execve(binary, args, environment);
  fprintf(stderr, "start-as-root: %s: cannot start it: %s\n", binary, strerror(errno));
  return kNotStarted;
}
