// The keyring stack comes only from the system's library folders: the ELF
// reading that finds a library's needs, the loader's refusals, and the real
// broker served by the system's libsecret while LD_LIBRARY_PATH names a
// folder of decoys under the stack's sonames. Nor does the broker start a
// program to find the session bus.
#include "platform/security/system_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/signing_kit.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace broker_test;
using platform::security::neededLibraries;
using platform::security::openSystemLibrary;

const std::vector<std::string> kStackSonames = {"libsecret-1.so.0", "libglib-2.0.so.0", "libgobject-2.0.so.0",
                                                "libgio-2.0.so.0"};

TEST(SystemLibrary, NeededLibrariesAreReadFromTheFile) {
  // The decoy was built here and needs the C library; libsecret needs GLib.
  const std::optional<std::vector<std::string>> decoy = neededLibraries(DECOY_LIBRARY_PATH);
  ASSERT_TRUE(decoy.has_value());
  EXPECT_NE(std::find(decoy->begin(), decoy->end(), "libc.so.6"), decoy->end());

  const test_support::ScratchFolder scratch("quor-libraries");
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
    const fs::path file = scratch / "case.so";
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
  const test_support::ScratchFolder decoys("quor-libraries");
  for (const std::string& soname : kStackSonames) fs::copy_file(DECOY_LIBRARY_PATH, decoys / soname);
  const std::string service = "com.example.notes.decoys." + std::to_string(getpid());

  BrokerSession session(host, broker, "socket", {"LD_LIBRARY_PATH=" + decoys.path().string()});
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  session.send(request(2, service, "alice", "from the system's libsecret"));
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  session.send(request(1, service, "alice"));
  EXPECT_EQ(session.nextReply(), replyFrame(0, "from the system's libsecret"));
  session.send(request(4, service, "alice"));
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  EXPECT_EQ(session.finish().summary, "exit=0 unread=0 stray=0");
}

// With no bus address in its environment, GLib would run dbus-launch from
// PATH to start a bus. The broker starts no program: it uses the address it
// is given unless that asks for a program, else the user's bus socket in its
// runtime folder, else there is no keyring (-25291).
TEST(SessionBus, TheBrokerStartsNoProgramToFindTheBus) {
  SigningKit& kit = SigningKit::shared();
  ASSERT_TRUE(kit.ready());
  const auto broker = kit.signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain", "--identifier org.quor.keychain {A}");
  const auto host = kit.signedCopy(BROKER_TEST_HOST_PATH, "host", "--identifier com.example.notes {A}");
  const test_support::ScratchFolder scratch("quor-libraries");
  // A dbus-launch that only leaves a mark that it ran.
  const fs::path programs = scratch / "bin", marker = scratch / "dbus-launch-ran";
  fs::create_directory(programs);
  std::ofstream(programs / "dbus-launch") << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  fs::permissions(programs / "dbus-launch", fs::perms::owner_all);
  const fs::path emptyRuntime = scratch / "empty-runtime", busRuntime = scratch / "bus-runtime";
  fs::create_directory(emptyRuntime);
  fs::create_directory(busRuntime);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string_view given = address != nullptr ? address : "";
  const bool busOnAPath = given.starts_with("unix:path=");
  if (busOnAPath) {
    const std::string_view socket = given.substr(10, given.find(',') - 10);
    fs::create_symlink(std::string(socket), busRuntime / "bus");
  }
  const std::string path = "PATH=" + programs.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  // GLib autolaunches only on a display, as on a desktop.
  const std::string display = "DISPLAY=:0";
  const std::string service = "com.example.notes.bus." + std::to_string(getpid());

  struct Row {
    const char* name;
    std::vector<std::string> environment;
    Bytes reply;
  };
  std::vector<Row> rows = {
      {"no address, no bus in the runtime folder",
       {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + emptyRuntime.string(), path, display}, replyFrame(-25291)},
      {"no address, no runtime folder", {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", path, display},
       replyFrame(-25291)},
      {"an autolaunch address", {"DBUS_SESSION_BUS_ADDRESS=autolaunch:", path, display}, replyFrame(-25291)},
      {"the bus, then an autolaunch address",
       {"DBUS_SESSION_BUS_ADDRESS=" + std::string(given) + ";autolaunch:", path, display}, replyFrame(-25291)},
  };
  if (busOnAPath) {
    rows.push_back({"no address, the bus in the runtime folder",
                    {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + busRuntime.string(), path, display},
                    replyFrame(-25300)});
  } else {
    std::cout << "[ SKIPPED ROW ] the bus in the runtime folder: the session bus has no socket file (" << given << ")\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BrokerSession session(host, broker, "socket", row.environment);
    EXPECT_EQ(session.nextReply(), replyFrame(0));
    session.send(request(1, service, "alice"));
    const Bytes reply = session.nextReply();
    EXPECT_EQ(reply, row.reply) << hex(reply);
    EXPECT_EQ(session.finish().summary, "exit=0 unread=0 stray=0");
    EXPECT_FALSE(fs::exists(marker)) << "the broker ran dbus-launch";
    fs::remove(marker);
  }
}

}  // namespace
