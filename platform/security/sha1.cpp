#include <openssl/evp.h>

#include "platform/security/openssl_handles.h"
#include "platform/security/security.h"

namespace platform::security {

std::array<uint8_t, 20> sha1(std::span<const uint8_t> bytes) {
  openssl::setUp();
  std::array<uint8_t, 20> digest{};
  // EVP_Digest over the one-shot SHA1() because the low-level digest API is
  // deprecated in OpenSSL 3 and may be compiled out.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
  return digest;
}

}  // namespace platform::security
