// Fuzzes path resolution against the model of who may change what: each
// input is decoded into the rules (Linux's or macOS's hard links), a log of
// actions by root, the receiving account and a third account, a path, and
// the account's actions during the resolution (tests/resolution_model.h,
// which the unit test shares); the invariant checked there must hold. Then a
// directory of that world is handed over to the account with the actions
// made during it, and the hand-over's promise must hold. A broken one prints
// the case and what broke, and ends the run as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "resolution_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  resolution_model::Case c = resolution_model::Case::FromBytes(data, size, resolution_model::Rules(), true);
  std::string problem = c.Check();
  if (!problem.empty()) {
    std::fprintf(stderr, "property violated: the resolution broke its invariant\n%s", problem.c_str());
    std::abort();
  }
  problem = c.CheckHandOver();
  if (!problem.empty()) {
    std::fprintf(stderr, "property violated: the hand-over broke its promise\n%s", problem.c_str());
    std::abort();
  }
  return 0;
}
