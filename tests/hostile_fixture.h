// Helpers for the tests where the receiving account tries to steer the
// tool, running as root, into what it could not change itself: the
// documents the tool answers, links and hard links made as the account or
// as root, and every owner below a directory read back for comparison.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/failure.h"
#include "core/output.h"
#include "ownership_fixture.h"

inline std::string SuccessDocument() { return "{\"result\":null,\"error\":null,\"success\":true}\n"; }

// The document of a failure with a message: what ensure answers when it
// cannot create a level.
inline std::string CreationFailureDocument() { return "{\"result\":null,\"error\":{},\"success\":false}\n"; }

inline std::string PathFailureDocument(const std::string& op, const std::string& path, int err) {
  return "{\"result\":null,\"error\":{\"Op\":\"" + op + "\",\"Path\":\"" + path + "\",\"Err\":" +
         std::to_string(err) + "},\"success\":false}\n";
}

// The document the binary would print for an outcome computed in process.
inline std::string DocumentOf(const MaybeFailure& outcome) {
  return (outcome ? CreateErrorOutput(*outcome) : CreateSuccessOutput()).String() + "\n";
}

// A symbolic link that `uid` made: the link itself belongs to that account.
inline bool MakeLinkOwnedBy(const std::string& target, const std::string& path, uid_t uid) {
  return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

// The entry itself (never a link's target) given to `uid`.
inline bool GiveTo(const std::string& path, uid_t uid) {
  return lchown(path.c_str(), uid, static_cast<gid_t>(-1)) == 0;
}

inline bool MakeHardLink(const std::string& existing, const std::string& path) {
  return link(existing.c_str(), path.c_str()) == 0;
}

// The owner of every entry below `top`, links not followed, keyed by its
// path relative to `top`: what exists and whose it is.
inline void CollectOwners(const std::string& top, const std::string& rel, std::map<std::string, long>* owners) {
  const std::string dir = rel.empty() ? top : top + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((top + "/" + sub).c_str(), &st) != 0) continue;
    (*owners)[sub] = static_cast<long>(st.st_uid);
    if (S_ISDIR(st.st_mode)) CollectOwners(top, sub, owners);
  }
  closedir(d);
}

inline std::map<std::string, long> OwnersBelow(const std::string& top) {
  std::map<std::string, long> owners;
  CollectOwners(top, "", &owners);
  return owners;
}

// What differs between two such maps, one line per entry; empty when equal.
inline std::string OwnerDifferences(const std::map<std::string, long>& want,
                                    const std::map<std::string, long>& got) {
  std::string text;
  for (const auto& w : want) {
    auto g = got.find(w.first);
    if (g == got.end()) {
      text += w.first + ": missing, want owner " + std::to_string(w.second) + "\n";
    } else if (g->second != w.second) {
      text += w.first + ": owner " + std::to_string(g->second) + ", want " + std::to_string(w.second) + "\n";
    }
  }
  for (const auto& g : got) {
    if (want.count(g.first) == 0) text += g.first + ": appeared, owner " + std::to_string(g.second) + "\n";
  }
  return text;
}
