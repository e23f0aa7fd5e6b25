#include "ownership/lookup_account.h"

#include <cerrno>
#include <vector>

namespace {

// An owner change reads the all-ones id as "leave the owner unchanged", so an
// account with that id could never be handed anything.
constexpr uint32_t kUnchangedOwner = 0xFFFFFFFFu;

}  // namespace

Fallible<int64_t> lookupAccount(platform::FileSystem& fs, const std::string& name) {
  size_t size = 1024;
  std::vector<char> buffer;
  for (;;) {
    buffer.resize(size);
    bool found = false;
    uint32_t uid = 0;
    // Not repeated on EINTR: the database may have half-answered.
    int err = fs.GetPwnam(name, buffer.data(), size, &found, &uid);
    if (err == 0) {
      if (!found) return Failure::Message("user: unknown user " + name);
      if (uid == kUnchangedOwner) {
        return Failure::Message("user: account " + name + " has user id " + std::to_string(uid) +
                                ", which an owner change reads as no change");
      }
      return static_cast<int64_t>(uid);
    }
    if (err != ERANGE) return Failure::Wrap("user: lookup username " + name + ": ", Failure::Errno(err));
    if (size * 2 > kAccountBufferLimit) {
      return Failure::Message("user: lookup username " + name + ": internal buffer exceeds " +
                              std::to_string(kAccountBufferLimit) + " bytes");
    }
    size *= 2;
  }
}

std::pair<int64_t, MaybeFailure> getUidByLogin(platform::FileSystem& fs, const std::string& userName) {
  Fallible<int64_t> id = lookupAccount(fs, userName);
  if (!id.ok()) return {-1, Failure::Wrap("user " + userName + " not found. ", id.failure())};
  return {*id, std::nullopt};
}
