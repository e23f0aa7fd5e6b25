// Reading a command's options where a malformed one ends the run: the option
// set only reports the outcome, and this is where it is shown.
#pragma once

#include "core/flagset.h"

// Parses `args` into `options` and returns on success. Otherwise writes the
// diagnostic (for a malformed option) and the usage listing to standard error
// and ends the process: status 2, or 0 for a help request.
void ParseOptionsOrExit(FlagSet& options, const Args& args);
