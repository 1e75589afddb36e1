/*
 * Drives the openssl tool, the OpenSSL library and quor-codesign inside one scratch folder that
 * the kit's methods share. Construction makes the authority and leaves a and b and records in
 * ready_ whether that worked, so callers check ready() first. Signing refers to certificates and
 * keys by file name in that folder, so leaf Z must have been made before a signedCopy call uses
 * {Z}.
 */
#include "tests/broker/signing_kit.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

namespace broker_test {
namespace fs = std::filesystem;

// The static is built on the first call and destroyed at normal process exit, which is when the
// folder is removed.
SigningKit& SigningKit::shared() {
  static SigningKit kit;
  return kit;
}

SigningKit::SigningKit() {
  std::string scratch = (fs::temp_directory_path() / "quor-broker-test.XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer. If it fails, directory_ stays empty and
  // ready_ stays false.
  if (mkdtemp(scratch.data()) == nullptr) return;
  directory_ = scratch;
  const std::string newKey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ready_ = run(newKey + " -x509 -days 2 -subj '/CN=Quor Broker Test Authority' -keyout ca.key -out ca.pem");
  // Two leaves of the same authority: only the leaf itself may decide trust.
  for (const char* leaf : {"a", "b"}) {
    const std::string l = leaf;
    // The leading ready_ skips the remaining commands after a failure. The leaves get serials 0a
    // and 0b because serial numbers must differ within one authority.
    ready_ = ready_ && run(newKey + " -subj '/CN=Quor Broker Test Signer " + l + "' -keyout " + l + ".key -out " + l +
                           ".csr") &&
             run("openssl x509 -req -days 2 -in " + l + ".csr -CA ca.pem -CAkey ca.key -set_serial 0x" +
                 (l == "a" ? "0a" : "0b") + " -out " + l + ".pem");
  }
}

SigningKit::~SigningKit() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

bool SigningKit::run(const std::string& command) {
  // Changing into the folder first lets commands use bare file names; their output collects in
  // kit.log there. A failed cd also counts as failure.
  const std::string line = "cd '" + directory_.string() + "' && " + command + " >>kit.log 2>&1";
  int status = std::system(line.c_str());
  EXPECT_EQ(status, 0) << line;
  return status == 0;
}

std::string SigningKit::makeLeafWithLeadingZeroHash() {
  if (!run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out z.key")) return "";
  // Both PEM readers take the same four arguments, so one helper serves certificates and keys. A
  // file that cannot be opened yields null, which is checked once after the three reads.
  auto readPem = [&](const char* name, auto reader) {
    FILE* file = std::fopen((directory_ / name).c_str(), "r");
    auto* object = file ? reader(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return object;
  };
  std::unique_ptr<X509, decltype(&X509_free)> authority(readPem("ca.pem", PEM_read_X509), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> authorityKey(readPem("ca.key", PEM_read_PrivateKey),
                                                                   EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(readPem("z.key", PEM_read_PrivateKey), EVP_PKEY_free);
  if (!authority || !authorityKey || !key) return "";

  // One digest in 256 begins with 00; each serial number gives other DER bytes.
  for (long serial = 1; serial < 100'000; ++serial) {
    std::unique_ptr<X509, decltype(&X509_free)> leaf(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(leaf.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), serial);
    X509_NAME* subject = X509_get_subject_name(leaf.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quor Broker Test Signer z"), -1, -1, 0);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(authority.get()));
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 2 * 24 * 3600);
    X509_set_pubkey(leaf.get(), key.get());
    if (X509_sign(leaf.get(), authorityKey.get(), EVP_sha256()) == 0) return "";
    // With a null pointer i2d_X509 allocates the buffer itself, so it is freed before the loop can
    // continue.
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf.get(), &der);
    if (length <= 0) return "";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    if (digest[0] != 0) continue;

    FILE* out = std::fopen((directory_ / "z.pem").c_str(), "w");
    if (!out) return "";
    PEM_write_X509(out, leaf.get());
    std::fclose(out);
    std::string hash;
    // Two digits per byte keep the leading zero: a first byte of 0 gives "00", and 20 bytes give
    // 40 digits.
    for (unsigned char byte : digest) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", byte);
      hash += pair;
    }
    return hash;
  }
  return "";
}

fs::path SigningKit::signedCopy(const fs::path& program, const std::string& name, const std::string& signArguments) {
  const fs::path copy = directory_ / name;
  // Copies are kept by name alone: a repeated name returns the earlier file, whatever program or
  // arguments are passed, so different signatures need different names.
  if (fs::exists(copy)) return copy;
  const fs::path unfinished = directory_ / (name + ".unsigned");
  std::error_code error;
  fs::copy_file(program, unfinished, fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "copy " << program << ": " << error.message();
  if (!signArguments.empty()) {
    std::string arguments = signArguments;
    for (const char* leaf : {"A", "B", "Z"}) {
      const std::string token = std::string("{") + leaf + "}";
      // For 'B' this gives 'b', so {B} becomes "--cert b.pem --key b.key". The replacement
      // contains no token, so the search below comes to an end.
      const std::string l(1, static_cast<char>(leaf[0] - 'A' + 'a'));
      for (size_t at; (at = arguments.find(token)) != std::string::npos;) {
        arguments.replace(at, token.size(), "--cert " + l + ".pem --key " + l + ".key");
      }
    }
    run("'" + std::string(QUOR_CODESIGN_PATH) + "' sign " + arguments + " '" + unfinished.string() + "'");
  }
  fs::rename(unfinished, copy, error);
  EXPECT_FALSE(error) << error.message();
  return copy;
}

}  // namespace broker_test
