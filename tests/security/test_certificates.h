// Certificates and keys made afresh for each test run with the openssl
// command-line tool (no key material lives in the repository):
//   root          self-signed authority
//   intermediate  authority issued by root
//   signer, other leaves issued by root (EC P-256); rsa a leaf issued by root (RSA)
//   chained       leaf issued by intermediate
// Used by the signature, tool and peer-identity tests. Thread-safety: read-only after construction.
#pragma once

#include <string>

#include "tests/support/scratch_folder.h"

namespace platform::security::testing {

class TestCertificates {
 public:
  TestCertificates();  // throws std::runtime_error when openssl fails
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& directory() const { return directory_; }
  std::string certificate(const std::string& name) const { return directory_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return directory_ + "/" + name + ".key"; }
  // SHA-1 fingerprint as openssl prints it, lower-cased without colons.
  std::string fingerprint(const std::string& name) const;
  // The requirement that names this certificate as the leaf.
  std::string requirement(const std::string& name) const;

 private:
  const test_support::ScratchFolder folder_{"quor-security-test"};
  const std::string directory_ = folder_.path().string();
};

}  // namespace platform::security::testing
