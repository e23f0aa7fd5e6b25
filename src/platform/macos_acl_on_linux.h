/* macOS's access-list calls on Linux, which keeps no such lists: for the
 * macOS layer's sources in the build with FSOPS_RULES=macos (through
 * macos_on_linux.h) and for the tests' build of the caller's guard
 * (examples/start-as-root.c), which is C, and so is this. Never part of a
 * build for macOS.
 *
 * A list is kept as the kernel keeps it, in the extended attribute
 * FSOPS_MACOS_ACL_ATTRIBUTE of the entry itself: one MacosOnLinuxAce per entry,
 * its principal's UUID, its flags with the tag in the low four bits, and
 * its rights, every bit as stored, named or not. The calls answer as Apple's
 * C library does: acl_get_perm_np and acl_get_flag_np answer -1 (EINVAL)
 * for a bit outside the ones the library names, the generic rights among
 * them, and acl_get_permset_mask_np every bit. Only root writes a trusted
 * attribute. No kernel here enforces such a list: it can only make the
 * tool refuse what it would take otherwise. */
#pragma once

#ifdef __APPLE__
#error "macOS's access lists come from its own headers and library on macOS"
#endif

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/xattr.h>

#define FSOPS_MACOS_ACL_ATTRIBUTE "trusted.macos_acl"

/* One entry as the kernel keeps it (struct kauth_ace). */
struct MacosOnLinuxAce {
  unsigned char applicable[16];
  uint32_t flags;
  uint32_t rights;
};

enum { ACL_MAX_ENTRIES = 128 };
enum { ACL_TYPE_EXTENDED = 0x100, ACL_FIRST_ENTRY = 0, ACL_NEXT_ENTRY = -1 };
enum { ACL_UNDEFINED_TAG = 0, ACL_EXTENDED_ALLOW = 1, ACL_EXTENDED_DENY = 2 };
enum {
  ACL_READ_DATA = 1 << 1,
  ACL_LIST_DIRECTORY = 1 << 1,
  ACL_WRITE_DATA = 1 << 2,
  ACL_ADD_FILE = 1 << 2,
  ACL_EXECUTE = 1 << 3,
  ACL_SEARCH = 1 << 3,
  ACL_DELETE = 1 << 4,
  ACL_APPEND_DATA = 1 << 5,
  ACL_ADD_SUBDIRECTORY = 1 << 5,
  ACL_DELETE_CHILD = 1 << 6,
  ACL_READ_ATTRIBUTES = 1 << 7,
  ACL_WRITE_ATTRIBUTES = 1 << 8,
  ACL_READ_EXTATTRIBUTES = 1 << 9,
  ACL_WRITE_EXTATTRIBUTES = 1 << 10,
  ACL_READ_SECURITY = 1 << 11,
  ACL_WRITE_SECURITY = 1 << 12,
  ACL_CHANGE_OWNER = 1 << 13,
  ACL_SYNCHRONIZE = 1 << 20,
};
enum {
  ACL_FLAG_DEFER_INHERIT = 1 << 0,
  ACL_ENTRY_INHERITED = 1 << 4,
  ACL_ENTRY_FILE_INHERIT = 1 << 5,
  ACL_ENTRY_DIRECTORY_INHERIT = 1 << 6,
  ACL_ENTRY_LIMIT_INHERIT = 1 << 7,
  ACL_ENTRY_ONLY_INHERIT = 1 << 8,
  ACL_FLAG_NO_INHERIT = 1 << 17,
};
/* The kernel's own numbers (sys/kauth.h), which sys/acl.h brings along. */
#define KAUTH_ACE_KINDMASK 0xf
#define KAUTH_ACE_GENERIC_ALL (1 << 21)
#define KAUTH_ACE_GENERIC_EXECUTE (1 << 22)
#define KAUTH_ACE_GENERIC_WRITE (1 << 23)
#define KAUTH_ACE_GENERIC_READ (1 << 24)
#define KAUTH_VNODE_GENERIC_READ_BITS \
  (ACL_READ_DATA | ACL_READ_ATTRIBUTES | ACL_READ_EXTATTRIBUTES | ACL_READ_SECURITY)
#define KAUTH_VNODE_GENERIC_WRITE_BITS                                                                     \
  (ACL_WRITE_DATA | ACL_APPEND_DATA | ACL_DELETE | ACL_DELETE_CHILD | ACL_WRITE_ATTRIBUTES | \
   ACL_WRITE_EXTATTRIBUTES | ACL_WRITE_SECURITY)
#define KAUTH_VNODE_GENERIC_EXECUTE_BITS (ACL_EXECUTE)
#define KAUTH_VNODE_GENERIC_ALL_BITS \
  (KAUTH_VNODE_GENERIC_READ_BITS | KAUTH_VNODE_GENERIC_WRITE_BITS | KAUTH_VNODE_GENERIC_EXECUTE_BITS)

/* What the C library names, and so answers one at a time. */
static const uint64_t kMacosOnLinuxNamedPerms =
    ACL_READ_DATA | ACL_WRITE_DATA | ACL_EXECUTE | ACL_DELETE | ACL_APPEND_DATA | ACL_DELETE_CHILD |
    ACL_READ_ATTRIBUTES | ACL_WRITE_ATTRIBUTES | ACL_READ_EXTATTRIBUTES | ACL_WRITE_EXTATTRIBUTES |
    ACL_READ_SECURITY | ACL_WRITE_SECURITY | ACL_CHANGE_OWNER | ACL_SYNCHRONIZE;
static const uint64_t kMacosOnLinuxNamedFlags = ACL_FLAG_DEFER_INHERIT | ACL_ENTRY_INHERITED |
                                                ACL_ENTRY_FILE_INHERIT | ACL_ENTRY_DIRECTORY_INHERIT |
                                                ACL_ENTRY_LIMIT_INHERIT | ACL_ENTRY_ONLY_INHERIT |
                                                ACL_FLAG_NO_INHERIT;

typedef int acl_tag_t;
typedef int acl_perm_t;
typedef int acl_type_t;
typedef int acl_flag_t;
typedef uint64_t acl_permset_mask_t;
struct MacosOnLinuxAclPermset {
  uint64_t bits;
};
struct MacosOnLinuxAclFlagset {
  uint64_t bits;
};
struct MacosOnLinuxAclEntry {
  uint32_t magic;
  acl_tag_t tag;
  unsigned char applicable[16];
  struct MacosOnLinuxAclPermset perms;
  struct MacosOnLinuxAclFlagset flags;
};
struct MacosOnLinuxAcl {
  uint32_t magic;
  int count;
  int cursor;
  struct MacosOnLinuxAclFlagset flags;
  struct MacosOnLinuxAclEntry entries[ACL_MAX_ENTRIES];
};
typedef struct MacosOnLinuxAcl* acl_t;
typedef struct MacosOnLinuxAclEntry* acl_entry_t;
typedef struct MacosOnLinuxAclPermset* acl_permset_t;
typedef struct MacosOnLinuxAclFlagset* acl_flagset_t;
enum { kMacosOnLinuxAclMagic = 0xac1u, kMacosOnLinuxAceMagic = 0xac2u };

/* The list stored as `got` bytes of `stored` (or why none: -1 with errno). */
static inline acl_t MacosOnLinuxAclFrom(ssize_t got, const struct MacosOnLinuxAce* stored) {
  if (got < 0) {
    if (errno == ENODATA) errno = ENOENT; /* it has none */
    return NULL;
  }
  if (got % (ssize_t)sizeof *stored != 0 || got / (ssize_t)sizeof *stored > ACL_MAX_ENTRIES) {
    errno = EINVAL;
    return NULL;
  }
  acl_t acl = (acl_t)calloc(1, sizeof *acl);
  if (acl == NULL) return NULL;
  acl->magic = kMacosOnLinuxAclMagic;
  acl->count = (int)(got / (ssize_t)sizeof *stored);
  acl->cursor = -1;
  for (int i = 0; i < acl->count; ++i) {
    acl->entries[i].magic = kMacosOnLinuxAceMagic;
    acl->entries[i].tag = (acl_tag_t)(stored[i].flags & KAUTH_ACE_KINDMASK);
    memcpy(acl->entries[i].applicable, stored[i].applicable, sizeof stored[i].applicable);
    acl->entries[i].perms.bits = stored[i].rights;
    acl->entries[i].flags.bits = stored[i].flags & ~(uint32_t)KAUTH_ACE_KINDMASK;
  }
  return acl;
}

static inline acl_t MacosOnLinuxAclGetFd(int fd, acl_type_t type) {
  struct MacosOnLinuxAce stored[ACL_MAX_ENTRIES + 1];
  if (type != ACL_TYPE_EXTENDED) {
    errno = EINVAL;
    return NULL;
  }
  ssize_t got = fgetxattr(fd, FSOPS_MACOS_ACL_ATTRIBUTE, stored, sizeof stored);
  if (got < 0 && errno == EBADF) {
    /* A path descriptor (a link opened itself) is read through its name in
     * /proc, which leads to the entry itself. */
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    got = getxattr(name, FSOPS_MACOS_ACL_ATTRIBUTE, stored, sizeof stored);
    /* Without /proc the list is unknown, which is not none. */
    if (got < 0 && errno == ENOENT) errno = EBADF;
  }
  return MacosOnLinuxAclFrom(got, stored);
}

static inline acl_t MacosOnLinuxAclGetLink(const char* path, acl_type_t type) {
  struct MacosOnLinuxAce stored[ACL_MAX_ENTRIES + 1];
  if (type != ACL_TYPE_EXTENDED) {
    errno = EINVAL;
    return NULL;
  }
  return MacosOnLinuxAclFrom(lgetxattr(path, FSOPS_MACOS_ACL_ATTRIBUTE, stored, sizeof stored), stored);
}

static inline int MacosOnLinuxAclGetEntry(acl_t acl, int which, acl_entry_t* entry) {
  if (acl == NULL || acl->magic != kMacosOnLinuxAclMagic || (which != ACL_FIRST_ENTRY && which != ACL_NEXT_ENTRY)) {
    errno = EINVAL;
    return -1;
  }
  const int next = which == ACL_FIRST_ENTRY ? 0 : acl->cursor + 1;
  if (next >= acl->count) {
    errno = EINVAL;
    return -1;
  }
  acl->cursor = next;
  *entry = &acl->entries[next];
  return 0;
}

static inline int MacosOnLinuxAceValid(acl_entry_t entry) {
  if (entry != NULL && entry->magic == kMacosOnLinuxAceMagic) return 1;
  errno = EINVAL;
  return 0;
}

static inline int MacosOnLinuxAclGetTagType(acl_entry_t entry, acl_tag_t* tag) {
  if (!MacosOnLinuxAceValid(entry)) return -1;
  *tag = entry->tag;
  return 0;
}

static inline int MacosOnLinuxAclGetPermset(acl_entry_t entry, acl_permset_t* perms) {
  if (!MacosOnLinuxAceValid(entry)) return -1;
  *perms = &entry->perms;
  return 0;
}

/* Whether `bit` is set in `bits`, as the C library answers for one right
 * or flag: EINVAL for a set it cannot read or a bit it does not name. */
static inline int MacosOnLinuxNamedBit(const uint64_t* bits, unsigned bit, uint64_t named) {
  if (bits == NULL || ((uint64_t)bit & ~named) != 0) {
    errno = EINVAL;
    return -1;
  }
  return (*bits & (uint64_t)bit) != 0 ? 1 : 0;
}

static inline int MacosOnLinuxAclGetPerm(acl_permset_t perms, acl_perm_t perm) {
  return MacosOnLinuxNamedBit(perms == NULL ? NULL : &perms->bits, (unsigned)perm, kMacosOnLinuxNamedPerms);
}

static inline int MacosOnLinuxAclGetPermsetMask(acl_entry_t entry, acl_permset_mask_t* mask) {
  if (!MacosOnLinuxAceValid(entry)) return -1;
  *mask = entry->perms.bits;
  return 0;
}

static inline int MacosOnLinuxAclGetFlagset(void* of, acl_flagset_t* flags) {
  if (of != NULL && *(const uint32_t*)of == kMacosOnLinuxAclMagic) {
    *flags = &((acl_t)of)->flags;
    return 0;
  }
  if (!MacosOnLinuxAceValid((acl_entry_t)of)) return -1;
  *flags = &((acl_entry_t)of)->flags;
  return 0;
}

static inline int MacosOnLinuxAclGetFlag(acl_flagset_t flags, acl_flag_t flag) {
  return MacosOnLinuxNamedBit(flags == NULL ? NULL : &flags->bits, (unsigned)flag, kMacosOnLinuxNamedFlags);
}

static inline void* MacosOnLinuxAclGetQualifier(acl_entry_t entry) {
  if (!MacosOnLinuxAceValid(entry)) return NULL;
  void* uuid = malloc(sizeof entry->applicable);
  if (uuid != NULL) memcpy(uuid, entry->applicable, sizeof entry->applicable);
  return uuid;
}

static inline int MacosOnLinuxAclFree(void* what) {
  free(what);
  return 0;
}

/* The UUIDs macOS gives local users and groups that have no other: a fixed
 * prefix and the id, big-endian. Any other names nobody here. */
enum { ID_TYPE_UID = 0, ID_TYPE_GID = 1 };
static const unsigned char kMacosOnLinuxUserPrefix[12] = {0xFF, 0xFF, 0xEE, 0xEE, 0xDD, 0xDD,
                                                          0xCC, 0xCC, 0xBB, 0xBB, 0xAA, 0xAA};
static const unsigned char kMacosOnLinuxGroupPrefix[12] = {0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF,
                                                           0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF};
static inline void MacosOnLinuxIdUuid(int type, uint32_t id, unsigned char uuid[16]) {
  memcpy(uuid, type == ID_TYPE_UID ? kMacosOnLinuxUserPrefix : kMacosOnLinuxGroupPrefix, 12);
  for (int i = 0; i < 4; ++i) uuid[12 + i] = (unsigned char)(id >> (24 - 8 * i));
}
static inline int MacosOnLinuxUuidToId(const unsigned char* uuid, id_t* id, int* type) {
  if (memcmp(uuid, kMacosOnLinuxUserPrefix, 12) == 0) {
    *type = ID_TYPE_UID;
  } else if (memcmp(uuid, kMacosOnLinuxGroupPrefix, 12) == 0) {
    *type = ID_TYPE_GID;
  } else {
    return ENOENT;
  }
  *id = (id_t)(((uint32_t)uuid[12] << 24) | ((uint32_t)uuid[13] << 16) | ((uint32_t)uuid[14] << 8) | uuid[15]);
  return 0;
}

#define acl_get_fd_np MacosOnLinuxAclGetFd
#define acl_get_link_np MacosOnLinuxAclGetLink
#define acl_get_entry MacosOnLinuxAclGetEntry
#define acl_get_tag_type MacosOnLinuxAclGetTagType
#define acl_get_permset MacosOnLinuxAclGetPermset
#define acl_get_perm_np MacosOnLinuxAclGetPerm
#define acl_get_permset_mask_np MacosOnLinuxAclGetPermsetMask
#define acl_get_flagset_np MacosOnLinuxAclGetFlagset
#define acl_get_flag_np MacosOnLinuxAclGetFlag
#define acl_get_qualifier MacosOnLinuxAclGetQualifier
#define acl_free MacosOnLinuxAclFree
#define mbr_uuid_to_id MacosOnLinuxUuidToId
