// Resolving a path ourselves, one element at a time, instead of letting the
// system follow symbolic links inside one call. Every element is opened
// without following a link, relative to the directory reached so far, and
// examined through that descriptor; a link is read and its text resolved the
// same way. What a path names is thereby known and held open before anything
// changes it, and the caller learns whether the way there could have been
// chosen by someone other than the owner of what it leads to (Untrusted).
//
// The meaning of every step is the system's: ".." after a link is the parent
// of the link's target, a trailing separator requires a directory and follows
// a final link, at most fs.MaxLinks() links are followed (ELOOP beyond), and
// the error numbers are the ones the system gives for the same path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ownership/open_fd.h"
#include "platform/fs.h"

// An entry reached by resolution: open on the entry itself, unless the
// system cannot open it without side effects (Info.Unopenable); for an
// entry other than a directory also its directory and its name there.
struct ExaminedEntry {
  OpenFd Fd;
  platform::FileInfo Info;
  OpenFd Dir;        // only for an entry other than a directory
  std::string Name;  // its name in Dir
};

class PathResolver {
 public:
  explicit PathResolver(platform::FileSystem& fs) : fs_(fs) {}

  // The directory `path` is resolved from: the root for an absolute path,
  // the working directory otherwise (borrowed, never closed).
  int Start(const std::string& path, ExaminedEntry* start);

  // One element `name` inside the directory `dir`. A symbolic link is
  // followed when `follow` (which a caller sets for every element but a
  // final one without a trailing separator); `mustBeDir` requires a
  // directory (ENOTDIR otherwise). `wasLink` tells whether the element
  // itself was a link. With `release`, `dir` is closed as soon as it is no
  // longer needed, so that resolving holds no more than two descriptors of
  // its own; it may then be closed also when the step fails.
  int Step(ExaminedEntry& dir, bool release, const std::string& name, bool follow, bool mustBeDir, ExaminedEntry* out,
           bool* wasLink);

  // Every element of `text` from `start` (released as Step releases it);
  // the final one is followed when `followLast` and must be a directory
  // when `mustBeDirLast`. `lastIsLink` tells whether an lstat of the text
  // would report a link.
  int Walk(ExaminedEntry& start, bool release, const std::string& text, bool followLast, bool mustBeDirLast,
           ExaminedEntry* out, bool* lastIsLink);

  // Whether the way resolved so far could have been laid by an account to
  // steer the tool into what that account could not change itself:
  // - a link followed that linkIsTrusted refuses;
  // - after a link that root does not own, or root's link in a directory
  //   root does not own, a ".." reaching a directory that is not that
  //   owner's (nor one made by this run, see Made): the owner chose where
  //   the link leads, and thereby where ".." goes;
  // - a magic link (FileSystem::IsMagicLink): the step fails with EPERM and
  //   its text is never resolved.
  // The elements of a link's own text are resolved before its owner counts:
  // an absolute link of the account's passes root's "/" and stays trusted.
  bool Untrusted() const { return untrusted_; }

  // Counts the directory examined as `made`, which this run created, as the
  // owner's of the last such link: a ".." reaching it
  // leaves nothing that account did not choose.
  void Made(const platform::FileInfo& made) { made_.emplace_back(made.Dev, made.Ino); }

  // What `dir` is, examined: the working directory that Start gives is not
  // examined until a step needs it.
  int Examined(const ExaminedEntry& dir, platform::FileInfo* info);

 private:
  int Root(ExaminedEntry* root);
  int Reopen(const ExaminedEntry& dir, ExaminedEntry* out);
  bool MadeHere(const platform::FileInfo& info) const;

  platform::FileSystem& fs_;
  size_t links_ = 0;
  bool untrusted_ = false;
  bool bound_ = false;     // a link that someone other than root placed was followed:
  uint32_t boundUid_ = 0;  // the last such link's owner, or its directory's
  std::vector<std::pair<uint64_t, uint64_t>> made_;  // device and inode
};

// Whether the link examined as `link`, held by the directory examined as
// `holder`, could only have been put there by root or by the owner of
// `target`, what it leads to. Whoever may write a directory decides which
// links appear in it, and a link owned by root can be moved or hard-linked
// there by anyone who may: so the link's owner and the holder's must each be
// root or the target's owner, and where group or others may write the
// holder, only root's link in root's directory is trusted (the rule the
// kernel applies to sticky world-writable directories).
bool linkIsTrusted(const platform::FileInfo& link, const platform::FileInfo& holder,
                   const platform::FileInfo& target);

// What `path` names, resolved as stat (`followLast`) or lstat would.
struct ResolvedPath {
  ExaminedEntry Entry;
  bool LastIsLink = false;  // an lstat of the path reports a link
  bool Untrusted = false;   // see PathResolver::Untrusted
};

int resolvePath(platform::FileSystem& fs, const std::string& path, bool followLast, ResolvedPath* out);
