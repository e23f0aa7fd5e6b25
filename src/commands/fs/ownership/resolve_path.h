// Resolving a path ourselves, one element at a time, instead of letting the
// system follow symbolic links inside one call. Every element is opened
// without following a link, relative to the directory reached so far, and
// examined through that descriptor; a link is read and its text resolved the
// same way. What a path names is thereby known and held open before anything
// changes it, and the caller learns whether a link on the way could have been
// placed by someone other than the owner of what it leads to.
//
// The meaning of every step is the system's: ".." after a link is the parent
// of the link's target, a trailing separator requires a directory and follows
// a final link, at most fs.MaxLinks() links are followed (ELOOP beyond), and
// the error numbers are the ones the system gives for the same path.
#pragma once

#include <cstddef>
#include <string>

#include "commands/fs/ownership/open_fd.h"
#include "platform/fs.h"

// An entry reached by resolution: open on the entry itself, unless the
// system cannot open it without side effects (Info.Unopenable); for an
// entry other than a directory also its directory and its name there.
struct Place {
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
  int Start(const std::string& path, Place* start);

  // One element `name` inside the directory `dir`. A symbolic link is
  // followed when `follow` (which a caller sets for every element but a
  // final one without a trailing separator); `mustBeDir` requires a
  // directory (ENOTDIR otherwise). `wasLink` tells whether the element
  // itself was a link. With `release`, `dir` is closed as soon as it is no
  // longer needed, so that resolving holds no more than two descriptors of
  // its own; it may then be closed also when the step fails.
  int Step(Place& dir, bool release, const std::string& name, bool follow, bool mustBeDir, Place* out,
           bool* wasLink);

  // Every element of `text` from `start` (released as Step releases it);
  // the final one is followed when `followLast` and must be a directory
  // when `mustBeDirLast`. `lastIsLink` tells whether an lstat of the text
  // would report a link.
  int Walk(Place& start, bool release, const std::string& text, bool followLast, bool mustBeDirLast,
           Place* out, bool* lastIsLink);

  // Whether any link followed so far is owned neither by root nor by the
  // owner of what it leads to: a link another account may have planted to
  // steer the tool into what it could not change itself.
  bool Untrusted() const { return untrusted_; }

 private:
  int Root(Place* root);
  int Reopen(const Place& dir, Place* out);

  platform::FileSystem& fs_;
  size_t links_ = 0;
  bool untrusted_ = false;
};

// What `path` names, resolved as stat (`followLast`) or lstat would.
struct ResolvedPath {
  Place Entry;
  bool LastIsLink = false;  // an lstat of the path reports a link
  bool Untrusted = false;   // see PathResolver::Untrusted
};

int resolvePath(platform::FileSystem& fs, const std::string& path, bool followLast, ResolvedPath* out);
