/*
 * Turns the text of a mount table into partition entries, with no system call of its own.
 * ParseMountinfo cuts the text into lines and each line into fields, and decodes escapes only
 * afterwards, so a decoded space or line feed cannot split a field. The two option fields are not
 * decoded but reduced to a short list of known words by MountinfoOptionsText.
 */
#include "platform/mountinfo.h"

namespace platform {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Empty parts are kept, so n separators give n + 1 parts and an empty field still holds its
// position. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Whether the comma-separated `options` hold `word` as one whole option.
bool HasOption(std::string_view options, std::string_view word) {
  for (std::string_view option : Split(options, ',')) {
    if (option == word) return true;
  }
  return false;
}

}  // namespace

std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
        IsOctal(field[i + 3])) {
      // For \134 this is 1*64 + 3*8 + 4 = 92, a backslash; \400 gives 256, which no byte holds, so
      // its characters are copied as they stand.
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out += static_cast<char>(value);
        // With the loop's own step this passes all four characters, so a decoded backslash never
        // starts another escape.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::string MountinfoOptionsText(std::string_view mount_options, std::string_view super_options) {
  bool read_only = HasOption(mount_options, "ro") || HasOption(super_options, "ro");
  std::string text = read_only ? "ro" : "rw";
  if (HasOption(super_options, "sync")) text += ",sync";
  static const char* const kMountWords[] = {"noexec", "nosuid", "noatime", "nodev"};
  for (const char* word : kMountWords) {
    if (HasOption(mount_options, word)) {
      text += ',';
      text += word;
    }
  }
  return text;
}

std::vector<PartitionEntry> ParseMountinfo(std::string_view text) {
  std::vector<PartitionEntry> entries;
  for (std::string_view line : Split(text, '\n')) {
    std::vector<std::string_view> fields = Split(line, ' ');
    // Six fixed fields, any number of optional ones, then "-" and the type,
    // source and super options.
    size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    // Type and source must both follow the separator. A line without one leaves sep at or past the
    // end and is dropped here too, as blank lines are.
    if (sep + 2 >= fields.size()) continue;
    PartitionEntry entry;
    entry.Mountpoint = DecodeMountField(fields[4]);
    entry.Fstype = DecodeMountField(fields[sep + 1]);
    entry.Device = DecodeMountField(fields[sep + 2]);
    std::string_view super_options = sep + 3 < fields.size() ? fields[sep + 3] : std::string_view();
    entry.Opts = MountinfoOptionsText(fields[5], super_options);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace platform
