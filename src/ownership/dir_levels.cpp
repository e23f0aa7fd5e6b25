#include "ownership/dir_levels.h"

#include "ownership/path_elements.h"

std::vector<size_t> DirLevels(const std::string& path) {
  std::vector<size_t> levels;
  PathElements elements(path);
  PathElement e;
  // Each element ends the level before it one separator before it begins;
  // one at the start, or right after the root's separator, has none.
  while (elements.Next(&e)) {
    if (e.Begin > 1) levels.push_back(e.Begin - 1);
  }
  levels.push_back(path.size());
  return levels;
}
