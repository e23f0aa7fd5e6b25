/*
 * Reduces a path in one pass, appending each kept element to the output and cutting the last one
 * off again when ".." follows it.
 */
#include "ownership/clean_path.h"

#include "ownership/path_elements.h"

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out = rooted ? "/" : "";
  out.reserve(path.size());
  // Where ".." can no longer back up: after the root, or after leading "..".
  size_t dotdot = out.size();
  PathElements elements(path);
  PathElement e;
  while (elements.Next(&e)) {
    const std::string_view name = elements.Text(e);
    if (name == ".") continue;
    if (name == "..") {
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element but never below dotdot: "/d/x" becomes
        // "/d", and "../a", with dotdot at 2, becomes "..".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += name;
  }
  if (out.empty()) return ".";
  return out;
}
