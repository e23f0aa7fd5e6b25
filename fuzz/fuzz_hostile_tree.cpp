// Fuzzes the ownership change over hostile trees: each input is decoded into
// a tree of the account's, the system's settings and the account's moves
// between the tool's calls (tests/hostile_tree_gen.h, which the unit test
// shares), and the promise checked there must hold. A broken one prints the
// case and what broke, and ends the run as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostile_tree_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = hostile_tree::CheckInput(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "property violated: the ownership change broke its promise\n%s", problem.c_str());
    std::abort();
  }
  return 0;
}
