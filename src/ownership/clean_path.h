// Lexical reduction of a path text, as the walk names the entries below its
// top: no system call, no resolution of links.
#pragma once

#include <string>

// Runs of "/" become one, "." elements go, ".." goes with the element before
// it (a ".." right after the root goes alone, leading ".." of a relative path
// stay); no trailing "/" except for "/" itself; "." for an empty result.
std::string cleanPath(const std::string& path);
