// The levels of a path that directory creation examines and creates: the
// whole path and, outward from it, each parent part as the path text spells
// it (no reduction, no system call).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The byte lengths of the levels, outermost first and the whole path last;
// never empty. The level outside a level of length n: drop the trailing
// '/' bytes, then the last element, then the one '/' before it; a level whose
// last element starts at byte 0 or 1 has none ("/a/b/c": "/a", "/a/b",
// "/a/b/c"; "a//b": "a/", "a//b"; "/x": "/x"). Linear in the path's length.
std::vector<size_t> dirLevels(const std::string& path);
