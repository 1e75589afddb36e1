// Strict UTF-8 well-formedness, as the request loop needs it to accept a
// service or account as text. Used by the request loop and its tests.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <span>

namespace quor_keychain {

// True when `bytes` is well-formed UTF-8: no stray continuation byte, no
// truncated sequence, no overlong form, no surrogate, nothing above U+10FFFF.
// NUL is a character like any other.
bool isValidUTF8(std::span<const uint8_t> bytes);

}  // namespace quor_keychain
