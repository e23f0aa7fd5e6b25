// UTF-8 decoding as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Length (1 to 4) of the valid sequence starting at s[i], or 0 when none does.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// The code point of the valid sequence of length n starting at s[i].
uint32_t Utf8Decode(std::string_view s, size_t i, size_t n);
