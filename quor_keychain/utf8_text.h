// Strict UTF-8 well-formedness, as the request loop needs it to accept a
// service or account as text: the platform's check, shared with the reading
// of signing identifiers. Used by the request loop and its tests.
// Thread-safety: pure function.
#pragma once

#include "platform/security/utf8_text.h"

namespace quor_keychain {

using platform::security::isValidUTF8;

}  // namespace quor_keychain
