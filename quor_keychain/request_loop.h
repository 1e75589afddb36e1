// The broker's request loop: reads one request frame at a time from its
// descriptor, holds the service to the caller's namespace, runs the keychain
// operation and writes one reply frame, until input ends or a request is
// malformed. Used by main; unit tests drive it over a socketpair.
// Thread-safety: one loop per descriptor, on one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/security/security.h"

namespace quor_keychain {

inline constexpr uint8_t opcodeRead = 1;
inline constexpr uint8_t opcodeUpdateOrAdd = 2;
inline constexpr uint8_t opcodeAdd = 3;
inline constexpr uint8_t opcodeDelete = 4;

// Why the loop stopped; the process exits with status 0 in every case.
enum class ServeEnd {
  inputEnded,        // no byte of a next request arrived; no frame was written
  malformedRequest,  // a status 4 frame was written (or could not be)
  peerGone,          // a reply could not be written
};

// The namespace rule: `service` must begin with `callerIdentifier` followed by
// ".". The comparison is of the UTF-8 bytes, case-sensitive and without
// Unicode normalization: a service spelled with a different but canonically
// equivalent sequence is outside the namespace. That is the stricter reading,
// and the host controls the spelling of its own service names.
bool inNamespace(std::string_view service, std::string_view callerIdentifier);

// Serves requests from `fd`, writing each reply to the same `fd`, for the peer
// whose signing identifier is `callerIdentifier`.
ServeEnd serveRequests(int fd, platform::security::Keychain& keychain, std::string_view callerIdentifier);

}  // namespace quor_keychain
