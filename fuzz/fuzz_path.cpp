// Fuzzes the lexical path code: cleanPath (the names the walk reports) and
// DirLevels (the levels directory creation examines and creates).
//
// Each is checked against a model written here from the documented rules in
// another form than the code's:
// - cleanPath: the path cut at '/' into elements, kept on a stack ("" and "."
//   dropped, ".." taking off the element before it, or staying when there is
//   none and the path is relative, or going when the path is rooted), joined
//   again; and reducing its own result changes nothing.
// - DirLevels: a level ends just before each '/' that is not at byte 0, ends
//   a run of '/', and has an element after it; the whole path is the last
//   level. The levels of the next level out are the ones before it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ownership/clean_path.h"
#include "ownership/dir_levels.h"
#include "fuzz_util.h"

namespace {

std::string ModelClean(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string element = path.substr(start, i - start);
    start = i + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

std::vector<size_t> ModelLevels(const std::string& path) {
  std::vector<size_t> levels;
  for (size_t p = 1; p + 1 < path.size(); ++p) {
    if (path[p] == '/' && path[p + 1] != '/') levels.push_back(p);
  }
  levels.push_back(path.size());
  return levels;
}

std::string Show(const std::vector<size_t>& levels) {
  std::string out;
  for (size_t n : levels) out += std::to_string(n) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);

  const std::string clean = cleanPath(path);
  FSOPS_FUZZ_CHECK(clean == ModelClean(path), path + " -> " + clean);
  FSOPS_FUZZ_CHECK(cleanPath(clean) == clean, clean);

  const std::vector<size_t> levels = DirLevels(path);
  FSOPS_FUZZ_CHECK(levels == ModelLevels(path), path + " -> " + Show(levels));
  if (levels.size() > 1) {
    // Checked for the next level out only, so that a run stays linear; the
    // corpus reaches the others as inputs of their own.
    const std::string outer = path.substr(0, levels[levels.size() - 2]);
    const std::vector<size_t> outer_levels = DirLevels(outer);
    FSOPS_FUZZ_CHECK(outer_levels == std::vector<size_t>(levels.begin(), levels.end() - 1), outer + " -> " + Show(outer_levels));
  }
  return 0;
}
