// The keyring stack comes only from the system's library folders: the ELF
// reading that finds a library's needs, the loader's refusals, and the real
// broker served by the system's libsecret while LD_LIBRARY_PATH names a
// folder of decoys under the stack's sonames.
#include "platform/security/system_library.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/signing_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace broker_test;
using platform::security::neededLibraries;
using platform::security::openSystemLibrary;

// A scratch folder, removed with everything in it.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quor-libraries.XXXXXX").string();
    path = mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};

const std::vector<std::string> kStackSonames = {"libsecret-1.so.0", "libglib-2.0.so.0", "libgobject-2.0.so.0",
                                                "libgio-2.0.so.0"};

TEST(SystemLibrary, NeededLibrariesAreReadFromTheFile) {
  // The decoy was built here and needs the C library; libsecret needs GLib.
  const std::optional<std::vector<std::string>> decoy = neededLibraries(DECOY_LIBRARY_PATH);
  ASSERT_TRUE(decoy.has_value());
  EXPECT_NE(std::find(decoy->begin(), decoy->end(), "libc.so.6"), decoy->end());

  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string cut;
  {
    std::ifstream file(DECOY_LIBRARY_PATH, std::ios::binary);
    cut.assign(std::istreambuf_iterator<char>(file), {});
  }
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "not a library\n"},
      {"ELF header only", cut.substr(0, 64)},
      {"cut inside the program headers", cut.substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch.path / "case.so";
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_FALSE(neededLibraries(file.string()).has_value());
  }
}

TEST(SystemLibrary, OnlyTheSystemFoldersAreSearched) {
  EXPECT_NE(openSystemLibrary("libsecret-1.so.0"), nullptr);
  // Not a soname, a library that no system folder holds, and a path.
  for (const std::string& name : {std::string(""), std::string("libquor-no-such-library.so.7"),
                                  std::string(DECOY_LIBRARY_PATH)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(openSystemLibrary(name), nullptr);
  }
}

TEST(SystemLibrary, TheBrokerLoadsNoDecoyNamedByLibraryPath) {
  SigningKit& kit = SigningKit::shared();
  ASSERT_TRUE(kit.ready());
  const auto broker = kit.signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain", "--identifier org.quor.keychain {A}");
  const auto host = kit.signedCopy(BROKER_TEST_HOST_PATH, "host", "--identifier com.example.notes {A}");
  Scratch decoys;
  ASSERT_FALSE(decoys.path.empty());
  for (const std::string& soname : kStackSonames) fs::copy_file(DECOY_LIBRARY_PATH, decoys.path / soname);
  const std::string service = "com.example.notes.decoys." + std::to_string(getpid());

  BrokerSession session(host, broker, "socket", {"LD_LIBRARY_PATH=" + decoys.path.string()});
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  session.send(request(2, service, "alice", "from the system's libsecret"));
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  session.send(request(1, service, "alice"));
  EXPECT_EQ(session.nextReply(), replyFrame(0, "from the system's libsecret"));
  session.send(request(4, service, "alice"));
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  EXPECT_EQ(session.finish().summary, "exit=0 unread=0 stray=0");
}

}  // namespace
