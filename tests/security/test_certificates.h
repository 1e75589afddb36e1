// Certificates and keys made afresh for each test run with the openssl
// command-line tool (no key material lives in the repository):
//   root          self-signed authority
//   intermediate  authority issued by root
//   signer, other leaves issued by root (EC P-256); rsa a leaf issued by root (RSA)
//   chained       leaf issued by intermediate
// Used by the signature, tool and peer-identity tests. Thread-safety: read-only after construction.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// The fixture of tests that sign copies of a program: the certificates,
// made once for the test suite, and a scratch folder of each test's own.
class SigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }
  // A copy of `program` named `name` in the scratch folder: its path.
  std::string copyOf(const std::string& program, const std::string& name) const {
    const std::filesystem::path copy = scratch / name;
    std::filesystem::copy_file(program, copy);
    return copy.string();
  }
  // The signing options that name the certificate `name` and its key.
  static std::vector<std::string> withCertificate(const std::string& name) {
    return {"--cert", certificates->certificate(name), "--key", certificates->key(name)};
  }

  static inline TestCertificates* certificates = nullptr;
  const test_support::ScratchFolder scratch{"quor-security-test"};
};

}  // namespace platform::security::testing
