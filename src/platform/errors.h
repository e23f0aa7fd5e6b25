// The system's texts for error numbers. The tool shows none: only the
// tests' failure texts (tests/failure_text.h) read them.
#pragma once

#include <string>

namespace platform {

// The system's description of an error number as the C library words it, or
// the empty text when the system has none for that number.
std::string ErrorDescription(int err);

}  // namespace platform
