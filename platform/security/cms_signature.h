// The CMS SignedData that signs a code directory: made by quor-codesign, read
// and verified by the signed-program reader. Detached content, binary, no
// signed attributes (so the same inputs give the same signature).
// Thread-safety: free functions without shared state.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <span>
#include <vector>

#include "platform/security/openssl_handles.h"
#include "platform/security/security.h"

namespace platform::security {

// The DER SignedData over `content` by `leaf`/`key`, carrying `leaf` and every
// certificate of `chain`; nothing when OpenSSL refuses (e.g. key and leaf differ).
std::optional<Bytes> cmsSign(std::span<const uint8_t> content, X509* leaf, EVP_PKEY* key, STACK_OF(X509)* chain);

// The certificates of a well-formed SignedData with exactly one signer, leaf
// (the signer's certificate) first, then its issuers in order, then any other;
// nothing when the bytes are not that.
std::optional<std::vector<openssl::X509Ptr>> cmsCertificateChain(std::span<const uint8_t> der);

// True when `der` is a detached SignedData whose one signer's signature over
// `content` verifies with the signer certificate's key. No trust evaluation.
bool cmsVerify(std::span<const uint8_t> der, std::span<const uint8_t> content);

}  // namespace platform::security
