// What the walk hands each visit: one entry as it was examined, and the
// visit's signature. Apart from the walk so that what hands entries back to
// it (SettleBatch) need not know the walk itself.
#pragma once

#include <functional>
#include <string>

#include "core/failure.h"
#include "platform/fs.h"

// One entry as the walk examined it, handed to one visit: nothing of it is
// valid once that visit returns.
struct WalkEntry {
  // The top exactly as given; below it cleanPath(top) + "/" + names.
  const std::string& Path;
  // The directory holding an entry other than a directory, and the entry's
  // name there; a directory is reached through Fd alone, and At is -1 (its
  // parent may have been given up to list it).
  int At;
  const std::string& Name;
  // Open on the entry, a directory's on its listing; -1 when it was examined
  // by name only (Info.Unopenable) or could not be examined.
  int Fd;
  // What the examination found; valid only when the visit gets no failure.
  const platform::FileInfo& Info;
  // For an entry that NeedsSoleNameCheck (trust_rules.h): it has no name but
  // this one, as SoleNameCheck found it around the one settle of its batch.
  bool SoleName;
  // It is, or lies below, a directory with more than one name
  // (HandedOverOnlyIfOwned).
  bool InLinkedDirectory;
};

// Called once per entry with the failure of examining or listing it, or none.
// Its failure ends the walk; a success after a failure goes on with the next
// entry (and does not descend into a directory whose listing failed).
using WalkVisit = std::function<MaybeFailure(const WalkEntry& entry, const MaybeFailure& failure)>;
