// quor-codesign run as a process, its output compared exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/security/child_process.h"
#include "tests/security/test_certificates.h"

namespace platform::security {
namespace {

using testing::ProcessResult;
using testing::SigningTest;

// Reads in binary so that offsets and sizes match the file exactly; a file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a fresh, unsigned copy of the helper program in its scratch directory. The
// helpers return the ProcessResult without judging it, so one path serves signings meant to
// succeed and those meant to be refused.
class CodesignToolTest : public SigningTest {
 protected:
  void SetUp() override {
    program = copyOf(QUOR_PEER_HELPER, "program");
  }

  // Takes the arguments by value because it puts the tool's path in front of them.
  static ProcessResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUOR_CODESIGN);
    return testing::run(arguments);
  }
  // Builds "sign", the options, then the program's path, so a row needs to hold only its options.
  ProcessResult sign(std::vector<std::string> options) const {
    options.insert(options.begin(), "sign");
    options.push_back(program);
    return tool(options);
  }
  // Appends to its own copy, which lets rows combine the list from withCertificate with further
  // options in one expression.
  static std::vector<std::string> join(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  }

  std::string program;
};

// Compares both streams in full, so a stray warning fails a test even when the exit status is
// right.
void expectResult(const ProcessResult& result, int exitStatus, const std::string& out, const std::string& err) {
  EXPECT_EQ(result.exitStatus, exitStatus);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);
}

TEST_F(CodesignToolTest, SignsVerifiesAndDisplaysEachForm) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::string team;  // as displayed
    std::string leaf;  // certificate name, or empty for ad hoc
  };
  const std::vector<Row> rows = {
      {"certificate with team", join({"--team-id", "TEAM42"}, withCertificate("signer")), "TEAM42", "signer"},
      {"certificate without team", withCertificate("signer"), "none", "signer"},
      {"RSA certificate", withCertificate("rsa"), "none", "rsa"},
      {"certificate chain", join(withCertificate("chained"), {"--chain", certificates->certificate("intermediate")}),
       "none", "chained"},
      {"ad hoc", {"--adhoc"}, "none", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the unsigned program back, so each row is a first signing and not a replacement of the
    // previous row's signature.
    std::filesystem::copy_file(QUOR_PEER_HELPER, program, std::filesystem::copy_options::overwrite_existing);
    // The row's index makes the identifier unique, from com.quor.tests.0 to com.quor.tests.4, so
    // the display check cannot pass on a name left by an earlier row.
    const std::string identifier = "com.quor.tests." + std::to_string(&row - rows.data());
    expectResult(sign(join({"--identifier", identifier}, row.options)), 0, "", "");

    const std::string leaf = row.leaf.empty() ? "none" : certificates->fingerprint(row.leaf);
    // Four is the length of "none" and 40 that of a SHA-1 hash in hex. This keeps an empty
    // fingerprint from slipping into the expected text.
    ASSERT_EQ(leaf.size(), row.leaf.empty() ? 4u : 40u);
    expectResult(tool({"display", program}), 0,
                 "Identifier=" + identifier + "\nTeamIdentifier=" + row.team + "\nLeafCertificateSHA1=" + leaf + "\n",
                 "");
    expectResult(tool({"verify", program}), 0, program + ": valid\n", "");
    // An ad hoc signature verifies by itself but can meet no leaf requirement, having no
    // certificate. The two branches also place --requirement after and before the path, and both
    // orders must work.
    if (row.leaf.empty()) {
      expectResult(tool({"verify", program, "--requirement", certificates->requirement("signer")}), 1, "",
                   program + ": requirement not met: ad-hoc signature has no leaf certificate\n");
    } else {
      expectResult(tool({"verify", "--requirement", certificates->requirement(row.leaf), program}), 0,
                   program + ": valid and satisfies its requirement\n", "");
    }
    // The signed program still runs, unchanged.
    expectResult(testing::run({program, "echo", "still runs"}), 0, "still runs\n", "");
  }
}

// The signature is valid in each case; what fails is the match of the leaf's hash. The root is
// refused too, since the requirement names the leaf itself and not an issuer.
TEST_F(CodesignToolTest, AnotherCertificateOfTheSameAuthorityDoesNotMeetTheRequirement) {
  ASSERT_EQ(sign(join({"--identifier", "com.quor.app"}, withCertificate("signer"))).exitStatus, 0);
  for (const char* name : {"other", "root", "rsa"}) {
    SCOPED_TRACE(name);
    expectResult(tool({"verify", program, "--requirement", certificates->requirement(name)}), 1, "",
                 program + ": requirement not met: another leaf certificate\n");
  }
}

// Signs three times without restoring the file in between, each time checking that nothing from
// the signature before shows through.
TEST_F(CodesignToolTest, ResigningReplacesTheEarlierSignature) {
  const std::string original = readFile(program);
  ASSERT_EQ(sign(join({"--identifier", "com.quor.first", "--team-id", "TEAM1"}, withCertificate("signer"))).exitStatus,
            0);
  // No team is given this time, so "none" in the display shows that TEAM1 was not carried over.
  ASSERT_EQ(sign(join({"--identifier", "com.quor.second"}, withCertificate("other"))).exitStatus, 0);
  expectResult(tool({"display", program}), 0,
               "Identifier=com.quor.second\nTeamIdentifier=none\nLeafCertificateSHA1=" +
                   certificates->fingerprint("other") + "\n",
               "");
  expectResult(tool({"verify", program, "--requirement", certificates->requirement("signer")}), 1, "",
               program + ": requirement not met: another leaf certificate\n");
  // Nothing of the first signature is left: the program part is the original.
  const std::string resigned = readFile(program);
  // The size check comes first: a longer file with the original as its prefix means the signature
  // was appended and the program left as it was.
  ASSERT_GT(resigned.size(), original.size());
  EXPECT_EQ(resigned.substr(0, original.size()), original);
  // Going from a certificate to ad hoc must drop the leaf as well.
  ASSERT_EQ(sign({"--identifier", "com.quor.third", "--adhoc"}).exitStatus, 0);
  expectResult(tool({"display", program}), 0,
               "Identifier=com.quor.third\nTeamIdentifier=none\nLeafCertificateSHA1=none\n", "");
  struct stat status {};
  ASSERT_EQ(stat(program.c_str(), &status), 0);
  // The owner's execute bit has to survive signing, or the signed program could no longer be
  // started.
  EXPECT_TRUE(status.st_mode & S_IXUSR);
}

// Finds each part of the signature from the lengths stored in the file, then damages one byte at a
// time and expects the reason that belongs to that part.
TEST_F(CodesignToolTest, TamperedProgramsFailVerifyWithTheReason) {
  ASSERT_EQ(sign(join({"--identifier", "com.quor.app"}, withCertificate("signer"))).exitStatus, 0);
  const std::string signedBytes = readFile(program);
  const size_t size = signedBytes.size();
  const size_t programSize = readFile(QUOR_PEER_HELPER).size();
  // Reads four bytes, most significant first: 00 00 01 02 gives 258. The cast to uint8_t keeps a
  // byte above 0x7F from being sign-extended into the higher bits.
  auto u32At = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(signedBytes.at(at + i));
    return value;
  };
  // Layout: blob magic, code directory length and bytes, CMS length and bytes, seal; trailer.
  const size_t directory = programSize + 8;
  // The code directory starts 8 bytes after the program, past a 4-byte magic and its own 4-byte
  // length. The CMS follows it after another 4-byte length.
  const size_t cms = directory + u32At(programSize + 4) + 4;
  const size_t cmsLength = u32At(cms - 4);
  // The seal takes 32 bytes and the trailer 16. If the format changes, the test stops here and
  // does not go on to damage the wrong fields.
  ASSERT_EQ(cms + cmsLength + 32 + 16, size);
  struct Row {
    std::string name;
    size_t position;
    std::string reason;
  };
  // The reason depends on what still reads. Altered program bytes leave the signature legible but
  // no longer matching, and damage inside the signature makes it malformed. With the trailer's
  // magic broken, no signature is found at all. In a file of 1000 bytes the seal would end at 983,
  // the trailer length row would hit 991 and the magic row 999.
  const std::vector<Row> rows = {
      {"first program byte", 0, "invalid signature: the program's bytes do not match its code directory"},
      {"last program byte", programSize - 1, "invalid signature: the program's bytes do not match its code directory"},
      {"blob magic", programSize, "malformed or damaged signature"},
      {"code directory digest", directory + 20, "malformed or damaged signature"},
      {"code directory identifier", directory + 48, "malformed or damaged signature"},
      {"CMS start", cms, "malformed or damaged signature"},
      {"CMS middle", cms + cmsLength / 2, "malformed or damaged signature"},
      {"CMS end", cms + cmsLength - 1, "malformed or damaged signature"},
      {"seal", size - 16 - 1, "malformed or damaged signature"},
      {"trailer length", size - 9, "malformed or damaged signature"},
      {"trailer magic", size - 1, "not signed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from the intact signed bytes each time, so exactly one byte differs.
    std::string tampered = signedBytes;
    tampered.at(row.position) ^= 0x20;
    // The temporary stream closes at the end of the statement, so the tool sees the complete file.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << tampered;
    expectResult(tool({"verify", program}), 1, "", program + ": " + row.reason + "\n");
  }
}

// Exit status 1 stands for input that was understood but refused, 2 for a command line that makes
// no sense. Either way the program must keep its bytes.
TEST_F(CodesignToolTest, RefusalsLeaveTheFileAlone) {
  const std::string original = readFile(program);
  const std::string invalidIdentifier =
      "quor-codesign: invalid identifier (1 to 1024 bytes of UTF-8, no control, format or invisible characters, no "
      "space but U+0020)\n";
  struct Row {
    std::string name;
    std::vector<std::string> options;
    int exitStatus;
    std::string err;
  };
  // The rows that are not UTF-8 fail in different ways: 0xFF occurs in no sequence, a final 0xC3
  // lacks its second byte, and ED A0 80 encodes the surrogate U+D800. Literals are split where a
  // hex digit would otherwise join the escape before it, as in "\x85" "b".
  const std::vector<Row> rows = {
      {"key of another certificate",
       {"--identifier", "a", "--cert", certificates->certificate("signer"), "--key", certificates->key("other")}, 1,
       "quor-codesign: the key does not belong to the certificate\n"},
      {"missing key file",
       {"--identifier", "a", "--cert", certificates->certificate("signer"), "--key", (scratch / "none.key").string()}, 1,
       "quor-codesign: cannot read an unencrypted private key from " + (scratch / "none.key").string() + "\n"},
      {"key given as certificate",
       {"--identifier", "a", "--cert", certificates->key("signer"), "--key", certificates->key("signer")}, 1,
       "quor-codesign: cannot read a certificate from " + certificates->key("signer") + "\n"},
      {"empty identifier", {"--identifier", "", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with a newline", {"--identifier", "a\nb", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with a tab", {"--identifier", "a\tb", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with DEL", {"--identifier", "com.x\x7f", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with U+0085 (next line)", {"--identifier", "com.a\xc2\x85" "b", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with U+0080, the first C1 control", {"--identifier", "\xc2\x80" "com.a", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier ending in U+009F, the last C1 control", {"--identifier", "com.a\xc2\x9f", "--adhoc"}, 1,
       invalidIdentifier},
      {"team identifier with U+009B (control sequence introducer)",
       {"--identifier", "a", "--team-id", "T\xc2\x9b" "2J", "--cert", certificates->certificate("signer"), "--key",
        certificates->key("signer")},
       1, "quor-codesign: invalid team identifier (1 to 1024 bytes of UTF-8, no control, format or invisible characters, "
          "no space but U+0020)\n"},
      {"identifier with U+202E (right-to-left override)", {"--identifier", "com.a\xe2\x80\xae" "b", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with U+00A0 (no-break space)", {"--identifier", "com.a\xc2\xa0" "b", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier not UTF-8", {"--identifier", "com.\xff.x", "--adhoc"}, 1,
       invalidIdentifier},
      {"identifier with a truncated UTF-8 sequence", {"--identifier", "com.caf\xc3", "--adhoc"}, 1,
       invalidIdentifier},
      {"team identifier not UTF-8",
       {"--identifier", "a", "--team-id", "T\xed\xa0\x80", "--cert", certificates->certificate("signer"), "--key",
        certificates->key("signer")},
       1, "quor-codesign: invalid team identifier (1 to 1024 bytes of UTF-8, no control, format or invisible characters, "
          "no space but U+0020)\n"},
      {"ad hoc with a team", {"--identifier", "a", "--adhoc", "--team-id", "T"}, 2, ""},
      {"no identifier", {"--adhoc"}, 2, ""},
      {"neither certificate nor ad hoc", {"--identifier", "a"}, 2, ""},
      {"unknown option", {"--identifier", "a", "--adhoc", "--force"}, 2, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = sign(row.options);
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    // For usage errors only the opening of the usage text is looked for, so the err column of
    // those rows stays empty and is not compared.
    if (row.exitStatus == 2) {
      EXPECT_NE(result.err.find("usage: quor-codesign"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, row.err);
    }
    EXPECT_EQ(readFile(program), original);
  }
  // The one entry is the program's copy: no refused signing may leave a temporary file next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

// The copy is never signed here, so both commands must say so and exit with 1, as for a file that
// cannot be opened.
TEST_F(CodesignToolTest, VerifyAndDisplayOfWhatCannotBeRead) {
  expectResult(tool({"verify", program}), 1, "", program + ": not signed\n");
  expectResult(tool({"display", program}), 1, "", program + ": not signed\n");
  const std::string missing = (scratch / "missing").string();
  expectResult(tool({"verify", missing}), 1, "", missing + ": cannot open: No such file or directory\n");
  // The program is unsigned as well, yet the complaint is about the text: the requirement has to
  // be parsed before the signature is judged.
  expectResult(tool({"verify", program, "--requirement", "anchor trusted"}), 1, "",
               "requirement text not understood: anchor trusted\n");
  // No path, two paths and an unknown command are all usage errors, hence 2 and not 1.
  EXPECT_EQ(tool({"verify"}).exitStatus, 2);
  EXPECT_EQ(tool({"display", program, program}).exitStatus, 2);
  EXPECT_EQ(tool({"frobnicate", program}).exitStatus, 2);
}

}  // namespace
}  // namespace platform::security
