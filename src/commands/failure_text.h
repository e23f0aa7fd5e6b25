// The text of a failure, made where it is shown from the values the failure
// keeps: core holds the failures, the platform the system's error texts.
#pragma once

#include <string>

#include "core/failure.h"

// A message with the texts of the failures it wraps after it; a path failure
// as "OP PATH: ERROR"; an error number as its text. An error number's text is
// the system's description in lower case, or "errno N" when it has none.
std::string FailureText(const Failure& failure);
