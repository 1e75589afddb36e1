// The broker's start-up: keychain prompts off, its own signature read, the
// peer identified and verified, then the ready frame. Used by main.
// Thread-safety: run once, on the broker's one thread, before any request.
#pragma once

#include <optional>
#include <string>

#include "platform/security/security.h"

namespace quor_keychain {

// Runs the start-up checks for the peer of `fd`. On success writes the ready
// frame and yields the caller identifier, the peer's namespace for the rest
// of the broker's life. On failure writes the status frame of the check that
// failed (1, 5 or 2, in that order of checking) and yields nothing; so does a
// ready frame that cannot be written.
std::optional<std::string> startUp(int fd, platform::security::Keychain& keychain);

}  // namespace quor_keychain
