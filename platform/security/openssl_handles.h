// Owning handles for the OpenSSL objects that the signature code uses, so that
// every object is freed on every path. Used by the security platform and by
// quor-codesign. Thread-safety: plain values; one handle, one thread.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::security::openssl {

struct BioFree { void operator()(BIO* bio) const noexcept { BIO_free_all(bio); } };
struct X509Free { void operator()(X509* certificate) const noexcept { X509_free(certificate); } };
struct X509StackFree {
  void operator()(STACK_OF(X509)* certificates) const noexcept { sk_X509_pop_free(certificates, X509_free); }
};
struct PkeyFree { void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); } };
struct CmsFree { void operator()(CMS_ContentInfo* cms) const noexcept { CMS_ContentInfo_free(cms); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Sets libcrypto up with what signatures need and nothing else, once, before
// its first other use: no configuration file is read, so no engine or
// provider it might name is loaded; the built-in default provider serves
// every algorithm. Every entry point of this layer that calls libcrypto
// calls this first.
inline void setUp() {
  static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)ready;
}

// Clears this thread's OpenSSL error queue on scope exit, so a failed parse or
// verification leaves nothing behind for the next, unrelated OpenSSL call.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

}  // namespace platform::security::openssl
