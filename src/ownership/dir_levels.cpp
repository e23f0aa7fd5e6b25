#include "ownership/dir_levels.h"

#include <algorithm>

std::vector<size_t> dirLevels(const std::string& path) {
  std::vector<size_t> levels;
  size_t n = path.size();
  for (;;) {
    levels.push_back(n);
    size_t i = n;
    while (i > 0 && path[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') --j;
    if (j <= 1) break;
    n = j - 1;
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}
