#include "tests/broker/signing_kit.h"

#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

namespace broker_test {
namespace fs = std::filesystem;

SigningKit& SigningKit::shared() {
  static SigningKit kit;
  return kit;
}

SigningKit::SigningKit() {
  std::string scratch = (fs::temp_directory_path() / "quor-broker-test.XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) return;
  directory_ = scratch;
  const std::string newKey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ready_ = run(newKey + " -x509 -days 2 -subj '/CN=Quor Broker Test Authority' -keyout ca.key -out ca.pem");
  // Two leaves of the same authority: only the leaf itself may decide trust.
  for (const char* leaf : {"a", "b"}) {
    const std::string l = leaf;
    ready_ = ready_ && run(newKey + " -subj '/CN=Quor Broker Test Signer " + l + "' -keyout " + l + ".key -out " + l +
                           ".csr") &&
             run("openssl x509 -req -days 2 -in " + l + ".csr -CA ca.pem -CAkey ca.key -set_serial 0x" +
                 (l == "a" ? "0a" : "0b") + " -out " + l + ".pem");
  }
}

SigningKit::~SigningKit() {
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

bool SigningKit::run(const std::string& command) {
  const std::string line = "cd '" + directory_.string() + "' && " + command + " >>kit.log 2>&1";
  int status = std::system(line.c_str());
  EXPECT_EQ(status, 0) << line;
  return status == 0;
}

fs::path SigningKit::signedCopy(const fs::path& program, const std::string& name, const std::string& signArguments) {
  const fs::path copy = directory_ / name;
  if (fs::exists(copy)) return copy;
  const fs::path unfinished = directory_ / (name + ".unsigned");
  std::error_code error;
  fs::copy_file(program, unfinished, fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "copy " << program << ": " << error.message();
  if (!signArguments.empty()) {
    std::string arguments = signArguments;
    for (const char* leaf : {"A", "B"}) {
      const std::string token = std::string("{") + leaf + "}";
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
