// The levels of a path that directory creation examines and creates: the
// whole path, its parent part, that part's parent part, and so on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The byte lengths of the levels, outermost first and the whole path last.
// A level's parent part is its text before the separator that precedes its
// last element (trailing separators ignored), kept only when longer than one
// byte: "/a/b/c" has the levels "/a", "/a/b", "/a/b/c"; "/x" and "x" only
// themselves; "a//b" has "a/" before it. Linear in the length of the path.
std::vector<size_t> DirLevels(const std::string& path);
