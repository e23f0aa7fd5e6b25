/*
 * Looks up one mount in mountinfo text and checks whether a utab text credits it to udisks. Both
 * searches cut the text into lines and fields with the same splitter and decode escapes only after
 * splitting, so an escaped space cannot break a field. The record found by the first supplies the
 * id, mount point and root the second compares.
 */
#include "platform/volume_stack.h"

#include <vector>

#include "platform/mountinfo.h"

namespace platform {
namespace {

// The parts are views into `text`, which must outlive them. Empty parts are kept, so even empty
// text yields one part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

}  // namespace

MountRecord FindMount(std::string_view mountinfo, uint64_t id) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    // Optional fields vary in number, so the separator is searched for after the six fixed ones:
    // with one optional field it is at 7 and the source at 9.
    size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    uint64_t line_id = 0;
    if (sep + 2 >= fields.size() || !ParseNumber(fields[0], &line_id) || line_id != id) continue;
    MountRecord m;
    m.Found = true;
    m.Id = id;
    m.Root = DecodeMountField(fields[3]);
    m.Mountpoint = DecodeMountField(fields[4]);
    m.Source = DecodeMountField(fields[sep + 2]);
    return m;
  }
  return MountRecord();
}

bool UtabSaysUdisks(std::string_view utab, const MountRecord& mount) {
  for (std::string_view line : Split(utab, '\n')) {
    bool has_id = false, id_matches = false, target_matches = false, root_matches = true, udisks = false;
    for (std::string_view field : Split(line, ' ')) {
      // Only the first equals sign splits, so ATTRS=uhelper=udisks2 keeps uhelper=udisks2 whole as
      // its value.
      const size_t eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "ID") {
        uint64_t id = 0;
        // Set even when the number does not parse, so such a line never falls back to TARGET and
        // ROOT.
        has_id = true;
        id_matches = ParseNumber(value, &id) && id == mount.Id;
      } else if (key == "TARGET") {
        target_matches = DecodeMountField(value) == mount.Mountpoint;
      } else if (key == "ROOT") {
        root_matches = DecodeMountField(value) == mount.Root;
      } else if (key == "ATTRS") {
        for (std::string_view attr : Split(value, ',')) udisks = udisks || attr == "uhelper=udisks2";
      }
    }
    const bool this_mount = has_id ? id_matches : target_matches && root_matches;
    if (this_mount && udisks) return true;
  }
  return false;
}

}  // namespace platform
