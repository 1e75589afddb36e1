// The statuses the broker itself puts in reply frames, beside the keychain's
// own statuses that it passes through unchanged. Used by the start-up and the
// request loop, and by tests that compare replies.
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace quor_keychain {

// The ready frame, and any keychain operation that succeeded.
inline constexpr int32_t brokerStatusReady = 0;
// The broker cannot read its own signature (running code, static code,
// signing information or leaf hash unavailable). Terminal.
inline constexpr int32_t brokerStatusOwnSignatureUnavailable = 1;
// The peer was not identified or does not carry the broker's certificate. Terminal.
inline constexpr int32_t brokerStatusCallerRejected = 2;
// The request's service lies outside the caller's namespace. The broker goes on.
inline constexpr int32_t brokerStatusOutsideNamespace = 3;
// Input ended or failed inside a request, a field was too long, a service or
// account was not UTF-8, or the opcode was unknown. Terminal.
inline constexpr int32_t brokerStatusMalformedRequest = 4;
// The broker's own signature carries a team identifier. Terminal.
inline constexpr int32_t brokerStatusTeamIdentifierPresent = 5;

// The keychain's "too large" status, sent instead of a stored value whose
// length does not fit the reply's 32-bit data length: a truncated length
// would desynchronise the host's reading of every later frame.
inline constexpr int32_t errSecDataTooLarge = -25302;

}  // namespace quor_keychain
