// Throwaway signing material for the broker's process tests: a test
// authority with two leaf certificates made by openssl in a scratch directory
// (no key material lives in the repository), and signed copies of the broker
// and the test host made with quor-codesign. Removed when the process ends.
// Used by the broker's process tests. Thread-safety: one thread.
#pragma once

#include <filesystem>
#include <string>

namespace broker_test {

class SigningKit {
 public:
  // The kit of this test process, made on first use.
  static SigningKit& shared();
  ~SigningKit();

  // A copy of `program` named `name`, signed by quor-codesign with
  // `signArguments` ("--identifier ID --cert ..." or "--adhoc ..."), where
  // {A}, {B} and {Z} stand for the certificate and key options of leaf A, B
  // or Z.
  // An empty `signArguments` leaves the copy unsigned.
  std::filesystem::path signedCopy(const std::filesystem::path& program, const std::string& name,
                                   const std::string& signArguments);

  bool ready() const { return ready_; }

  // Makes leaf Z, of the same authority, re-issued until the SHA-1 of its DER
  // encoding begins with a zero byte; its hash as 40 hex digits, or "".
  std::string makeLeafWithLeadingZeroHash();

 private:
  SigningKit();
  bool run(const std::string& command);

  std::filesystem::path directory_;
  bool ready_ = false;
};

}  // namespace broker_test
