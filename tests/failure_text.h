// The text of a failure, for the tests only: the document never shows a
// message, so nothing in the tool makes one. The tests read it to check what
// a failure holds, made from the values the failure keeps and the system's
// error texts (platform/errors.h).
#pragma once

#include <string>

#include "core/failure.h"

// A message with the texts of the failures it wraps after it; a path failure
// as "OP PATH: ERROR"; an error number as its text. An error number's text is
// the system's description in lower case, or "errno N" when it has none.
std::string FailureText(const Failure& failure);
