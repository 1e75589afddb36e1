// Signatures as the platform reads them: requirement text, the certificate
// chain's order, tamper detection byte by byte, and this process's own code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/security/code_requirement.h"
#include "platform/security/signature_format.h"
#include "platform/security/signed_program.h"
#include "platform/security/unique_fd.h"
#include "tests/security/child_process.h"
#include "tests/security/test_certificates.h"

namespace platform::security {
namespace {

using testing::SigningTest;

// A file that cannot be opened gives empty bytes, not an error.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncating first matters when a signed file is replaced by its shorter unsigned form: no old
// signature stays at the end. The temporary stream closes with the statement, so the bytes are in
// the file before the signing tool starts.
void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

// The program read from an anonymous in-memory file holding `bytes`.
std::optional<SignedProgram> readFromMemory(const Bytes& bytes) {
  // No path is involved, so thousands of altered programs can be checked without touching the
  // disk. A short write counts as failure.
  UniqueFd file(memfd_create("program", MFD_CLOEXEC));
  if (!file || write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return readSignedProgram(file.get());
}

// Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it with
// OPENSSL_free.
Bytes derOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// Text without a certificate gives empty bytes, which cannot equal the encoding of a real one, so
// a comparison against them fails.
Bytes pemToDer(const std::string& path) {
  openssl::BioPtr file(BIO_new_file(path.c_str(), "r"));
  openssl::X509Ptr certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  return certificate ? derOf(certificate.get()) : Bytes{};
}

// A name is text without control characters, and without code points that
// look like nothing or like a space, whether it is being signed or read back
// from a signature written elsewhere (the broker reads the peer's so): C0,
// DEL, C1, format, bidirectional and default-ignorable code points and spaces
// other than U+0020 are refused, the characters next to them are not.
TEST(SigningName, ControlAndUnseenCharactersAreRefusedWhenSignedAndWhenRead) {
  // The name labels the trace, because many of the texts hold characters that do not show when
  // printed.
  struct Row {
    const char* name;
    std::string text;
    bool valid;
  };
  // Accepted neighbours sit beside refused ranges to pin their edges: tilde (0x7E) passes and DEL
  // (0x7F) does not. A literal is split where a hex digit follows an escape; without the split,
  // the c, a and f of "caf" would be read as part of \xa9.
  const std::vector<Row> rows = {
      {"plain", "com.example.notes", true},
      {"tilde, the last before DEL", "com.example~", true},
      {"U+00A1, the first after the C1 controls and the no-break space", "com.\xc2\xa1x", true},
      {"space", "com.example notes", true},
      {"U+2010 hyphen, after the direction marks", "com.\xe2\x80\x90x", true},
      {"U+2030 per mille, after the narrow no-break space", "com.\xe2\x80\xb0x", true},
      {"U+FFFC object replacement, after the annotation characters", "com.\xef\xbf\xbcx", true},
      {"U+00A0 no-break space", "com.\xc2\xa0x", false},
      {"U+00AD soft hyphen", "com.\xc2\xadx", false},
      {"U+200B zero-width space", "com.\xe2\x80\x8bx", false},
      {"U+202E right-to-left override", "com.\xe2\x80\xaex", false},
      {"U+2066 left-to-right isolate", "com.\xe2\x81\xa6x", false},
      {"U+2069 pop directional isolate", "com.x\xe2\x81\xa9", false},
      {"U+2028 line separator", "com.\xe2\x80\xa8x", false},
      {"U+3000 ideographic space", "com.\xe3\x80\x80x", false},
      {"U+FE0F variation selector", "com.\xef\xb8\x8fx", false},
      {"U+FEFF zero-width no-break space", "\xef\xbb\xbf" "com.x", false},
      {"U+E0041 tag latin capital A", "com.\xf3\xa0\x81\x81x", false},
      {"U+00A9 and e acute", "com.\xc2\xa9" "caf\xc3\xa9", true},
      {"unit separator (C0)", "com.\x1fx", false},
      {"DEL", "com.\x7fx", false},
      {"U+0080", "com.\xc2\x80x", false},
      {"U+0085 (next line)", "com.\xc2\x85x", false},
      {"U+009F", "com.x\xc2\x9f", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isValidSigningName(row.text), row.valid);
    // Both fields follow the same rule. When the team identifier is tested the identifier is a
    // plain valid one, so a refusal can come only from the team.
    for (bool asTeam : {false, true}) {
      CodeDirectory directory;
      directory.identifier = asTeam ? "com.example" : row.text;
      if (asTeam) directory.teamIdentifier = row.text;
      // A refused name must make the whole directory unreadable, not merely drop the field; an
      // accepted one must come back byte for byte.
      const auto decoded = decodeCodeDirectory(encodeCodeDirectory(directory));
      ASSERT_EQ(decoded.has_value(), row.valid) << (asTeam ? "as team identifier" : "as identifier");
      if (decoded) {
        EXPECT_EQ(asTeam ? decoded->teamIdentifier.value_or("") : decoded->identifier, row.text);
      }
    }
  }
}

TEST(LeafRequirement, CompilesOnlyTheLeafHashForm) {
  // Forty hex digits, the length of a SHA-1 hash of 20 bytes. The first pair is 00, which the
  // check on the parsed hash relies on.
  const std::string hash = "00112233445566778899aabbccddeeff00010203";
  struct Row {
    std::string text;
    bool compiles;
  };
  // The accepted forms allow the short word cert, loose white space around the parts and capital
  // hex digits. The refused ones vary one point each, such as length, quote style or a further
  // clause. The last row ends in a zero byte, which std::string keeps, so parsing must not stop
  // there as it would for a C string.
  const std::vector<Row> rows = {
      {"certificate leaf = H\"" + hash + "\"", true},
      {"cert leaf=H\"" + hash + "\"", true},
      {"  certificate   leaf =\tH\"00112233445566778899AABBCCDDEEFF00010203\"  ", true},
      {"certificate leaf = H\"" + hash.substr(2) + "\"", false},  // 38 digits
      {"certificate leaf = H\"" + hash + "00\"", false},          // 42 digits
      {"certificate leaf = H\"" + hash.substr(1) + "g\"", false},
      {"certificate leaf = h\"" + hash + "\"", false},
      {"certificate leaf = H'" + hash + "'", false},
      {"certificate leaf = H\"" + hash, false},
      {"certificate root = H\"" + hash + "\"", false},
      {"certificateleaf = H\"" + hash + "\"", false},
      {"certificate leaf = H\"" + hash + "\" and identifier \"x\"", false},
      {"anchor trusted", false},
      {"identifier \"com.quor.app\"", false},
      {"", false},
      {"certificate leaf = H\"" + hash + "\"" + std::string(1, '\0'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    RequirementRef requirement;
    const OSStatus status = requirementCreateWithString(row.text, 0, &requirement);
    EXPECT_EQ(status, row.compiles ? errSecSuccess : errSecCSReqInvalid);
    // Status and result must agree: a failed call leaves the reference null.
    EXPECT_EQ(requirement != nullptr, row.compiles);
    if (row.compiles) {
      // Shows that the digits were decoded and not just counted; dereferencing is valid because
      // this row has just been expected to compile.
      EXPECT_EQ(parseLeafRequirement(row.text)->front(), 0x00);
    }
  }
}

// Gives each test its own copy of the helper program, which sign() then signs in place through the
// real tool. The tests read the result through the library, so writer and reader are held to each
// other.
class SignedFileTest : public SigningTest {
 protected:
  void SetUp() override {
    program = copyOf(QUOR_PEER_HELPER, "program");
  }

  void sign(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {QUOR_CODESIGN, "sign"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The path goes last, after the options.
    arguments.push_back(program);
    const auto result = testing::run(arguments);
    // ASSERT_EQ returns from the enclosing function on failure, so this helper has to return void.
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }

  std::string program;
};

TEST_F(SignedFileTest, ChainComesBackLeafFirstWhateverTheOrderGiven) {
  const std::string reversed = (scratch / "reversed.pem").string();
  // The root is written before the intermediate, the opposite of the order expected back.
  std::ofstream(reversed) << std::ifstream(certificates->certificate("root")).rdbuf()
                          << std::ifstream(certificates->certificate("intermediate")).rdbuf();
  sign({"--identifier", "com.quor.chained", "--cert", certificates->certificate("chained"), "--key",
        certificates->key("chained"), "--chain", reversed});
  auto signedProgram = readFromMemory(readFile(program));
  ASSERT_TRUE(signedProgram);
  EXPECT_EQ(signedProgram->validity, errSecSuccess);
  // One leaf from --cert plus two certificates from --chain; the size is asserted before the
  // elements are indexed.
  ASSERT_EQ(signedProgram->chain.size(), 3u);
  EXPECT_EQ(derOf(signedProgram->chain[0].get()), pemToDer(certificates->certificate("chained")));
  EXPECT_EQ(derOf(signedProgram->chain[1].get()), pemToDer(certificates->certificate("intermediate")));
  EXPECT_EQ(derOf(signedProgram->chain[2].get()), pemToDer(certificates->certificate("root")));
}

// Every byte after the program, and a spread of the program's own bytes:
// flipping any one of them must leave no valid signature behind.
TEST_F(SignedFileTest, EveryFlippedByteInvalidatesTheSignature) {
  // A short program keeps thousands of checks fast; the layout is the same.
  Bytes unsignedBytes = readFile(program);
  // The shortened file is only signed and read, never run, so it need not be a working program.
  unsignedBytes.resize(20000);
  struct Row {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Row> rows = {
      {"certificate chain and team",
       {"--identifier", "com.quor.flip", "--team-id", "TEAM42", "--cert", certificates->certificate("chained"), "--key",
        certificates->key("chained"), "--chain", certificates->certificate("intermediate")}},
      {"ad hoc", {"--identifier", "com.quor.flip", "--adhoc"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts again from the unsigned bytes, so the ad hoc row does not sign over the
    // certificate row's signature.
    writeFile(program, unsignedBytes);
    sign(row.options);
    const Bytes signedBytes = readFile(program);
    ASSERT_GT(signedBytes.size(), unsignedBytes.size());
    // The baseline: without a valid signature to begin with, every flip below would pass for the
    // wrong reason.
    ASSERT_EQ(readFromMemory(signedBytes)->validity, errSecSuccess);

    std::vector<size_t> positions;
    // Steps of 997 give the offsets 0, 997 and so on up to 19940, 21 in all; the program's last
    // byte, 19999, is added by hand.
    for (size_t at = 0; at < unsignedBytes.size(); at += 997) positions.push_back(at);
    positions.push_back(unsignedBytes.size() - 1);
    // From here on each position is taken, so no byte of the appended signature can go
    // unprotected.
    for (size_t at = unsignedBytes.size(); at < signedBytes.size(); ++at) positions.push_back(at);
    for (size_t at : positions) {
      // The lowest and the highest bit of each byte.
      for (uint8_t mask : {0x01, 0x80}) {
        Bytes tampered = signedBytes;
        tampered[at] ^= mask;
        auto result = readFromMemory(tampered);
        // Damage must show in validity, not as a missing result, even when the flip hits the bytes
        // by which a signature is found.
        ASSERT_TRUE(result) << "byte " << at;
        EXPECT_NE(result->validity, errSecSuccess) << "byte " << at << " mask " << int(mask);
      }
    }
  }
}

// Relies on the test binary itself being unsigned. Asking for its information still succeeds, with
// the signer's fields empty; only the validity check reports the lack of a signature.
TEST(OwnCode, UnsignedProcessHasInformationWithoutSigner) {
  CodeRef self;
  ASSERT_EQ(codeCopySelf(&self), errSecSuccess);
  StaticCodeRef staticCode;
  ASSERT_EQ(codeCopyStaticCode(*self, 0, &staticCode), errSecSuccess);
  SigningInformation information;
  // Filled beforehand to show that the call clears old values and does not leave them when it has
  // nothing to report.
  information.identifier = "stale";
  ASSERT_EQ(codeCopySigningInformation(*staticCode, kSecCSSigningInformation, &information), errSecSuccess);
  EXPECT_TRUE(information.certificates.empty());
  EXPECT_FALSE(information.identifier);
  EXPECT_FALSE(information.teamIdentifier);
  RequirementRef requirement;
  // A well-formed requirement, so the failure below comes from the unsigned process and not from
  // the text.
  ASSERT_EQ(requirementCreateWithString("certificate leaf = H\"" + std::string(40, '0') + "\"", 0, &requirement),
            errSecSuccess);
  EXPECT_EQ(codeCheckValidity(*self, 0, *requirement), errSecCSUnsigned);
}

}  // namespace
}  // namespace platform::security
