// Who may talk to the broker: its own leaf certificate, and the peer process
// at the other end of its socket, identified by the kernel and held to a
// requirement built from that certificate. Used by the broker's start-up.
// Thread-safety: stateless; every platform object is released before return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/security/security.h"

namespace quor_keychain {

using platform::security::SigningInformation;
using platform::security::StaticCode;

// The signing information of a program on disk, or nothing.
std::optional<SigningInformation> signingInformation(const StaticCode& code);

// The SHA-1 of the leaf certificate's DER bytes as 40 lower-case hex digits,
// or nothing when the signature carries no certificate (ad hoc or unsigned).
std::optional<std::string> leafHash(const SigningInformation& information);

// The code requirement that only a signature with that leaf certificate meets.
std::string leafRequirement(std::string_view leafHash);

// The signing identifier of the peer of the local socket at `fd`, provided its
// running code is validly signed with the leaf certificate `leafHash` names;
// nothing otherwise. The peer is named by the kernel; nothing it sends counts.
std::optional<std::string> callerIdentifier(std::string_view leafHash, int fd = 0);

}  // namespace quor_keychain
