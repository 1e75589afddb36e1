// Strict UTF-8 well-formedness, for text that must be UTF-8 to be used at
// all: signing identifiers, and the broker's services and accounts.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <span>

namespace platform::security {

// True when `bytes` is well-formed UTF-8: no stray continuation byte, no
// truncated sequence, no overlong form, no surrogate, nothing above U+10FFFF.
// NUL is a character like any other.
bool isValidUTF8(std::span<const uint8_t> bytes);

}  // namespace platform::security
