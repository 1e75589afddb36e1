// A program file read once through one open descriptor: its appended signature
// parsed and judged, and the digest of the bytes the signature covers. Running
// and static code objects hold one of these, so the validity check, the
// requirement and the signing information all come from the same bytes.
// Thread-safety: immutable after reading; share freely.
#pragma once

#include <optional>
#include <vector>

#include "platform/security/openssl_handles.h"
#include "platform/security/signature_format.h"

namespace platform::security {

struct SignedProgram {
  enum class Form { unsigned_, malformed, adhoc, certificate };
  // Why an invalid signature is invalid, for tools that say so.
  enum class Flaw { none, malformed, digestMismatch, cmsSignature };
  Form form = Form::unsigned_;
  Flaw flaw = Flaw::none;
  std::optional<CodeDirectory> directory;   // present unless unsigned or malformed
  std::vector<openssl::X509Ptr> chain;      // leaf first; empty unless Form::certificate
  // 0 when the signature is intact: errSecCSUnsigned, errSecCSSignatureFailed otherwise.
  OSStatus validity = errSecCSUnsigned;
};

// Reads the regular file open at `fd` from its start (pread; the offset is
// left alone). Nothing when the file cannot be read.
std::optional<SignedProgram> readSignedProgram(int fd);

// Where a signature starts in a file of `fileSize` bytes ending in `trailer`:
// the program's length, or nothing when the trailer is not ours or cannot fit.
std::optional<uint64_t> programLength(uint64_t fileSize, std::span<const uint8_t, kTrailerSize> trailer);

// SHA-256 of the first `length` bytes of the file at `fd`; nothing on a read error or short file.
std::optional<Sha256Digest> digestFilePrefix(int fd, uint64_t length);

}  // namespace platform::security
