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
 * group's write bit.) No
 * element may be a symbolic link: give the path without links. Once that
 * holds, only root can change what the path names, so starting it by name
 * afterwards runs the file that was checked, whoever ran the check.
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/acl.h>
#define GUARD_READS_ACCESS_LISTS 1
#elif defined(FSOPS_GUARD_MACOS_LISTS_ON_LINUX)
/* The tests' build on Linux: macOS's calls over lists kept aside, which no
 * kernel there enforces. */
#include "platform/macos_acl_on_linux.h"
#define GUARD_READS_ACCESS_LISTS 1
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
