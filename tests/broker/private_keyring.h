// The keyring of the private keyring session a test runs in
// (tests/support/with_private_keyring.sh), seen from outside the broker: its
// items read straight through libsecret, the pid of the daemon serving it,
// the process of a program, and the files the daemon writes.
//
// The items are read with the schemas of keyring_item_schema.h, written
// independently of the broker's own code, so that tests compare against a
// second opinion. Failures to reach the
// keyring are reported as test failures (ADD_FAILURE) where the caller could
// not tell them from an answer.
// Used by the broker's process tests that steer the keyring daemon.
// Thread-safety: keyringValues() and keyringDaemon() from one thread at a
// time; a KeyringFileWatch belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/broker/keyring_item_schema.h"

namespace broker_test {

// The values of every item of `which` kind with this service and account,
// read straight from the keyring: one entry per item, duplicates too; an item
// whose secret cannot be read shows as "(no secret)". A failed search is a
// test failure and reads as no items.
// Uses libsecret's shared connection; after the daemon was replaced, call
// forgetKeyringConnection() first so that the new daemon is asked.
std::vector<std::string> keyringValues(const std::string& service, const std::string& account,
                                       KeyringItems which = KeyringItems::stored);
void forgetKeyringConnection();

// The pid of the process that owns the Secret Service name on the session
// bus now, or -1 when there is none (or no session bus).
pid_t keyringDaemon();

// The running process whose executable is `program` (a link to the same file
// counts), or -1 when none is.
pid_t processRunning(const std::filesystem::path& program);

// Watches the keyring folder ($XDG_DATA_HOME/keyrings) for the files the
// daemon writes: gnome-keyring writes each change as a new file ".temp-..."
// (IN_CREATE) renamed over "login.keyring" (IN_MOVED_TO).
class KeyringFileWatch {
 public:
  struct Event {
    uint32_t mask;     // IN_CREATE, IN_MOVED_TO, ...
    std::string name;  // the file's name in the folder
  };

  // `mask`: the inotify events to report.
  explicit KeyringFileWatch(uint32_t mask);
  ~KeyringFileWatch();
  KeyringFileWatch(const KeyringFileWatch&) = delete;
  KeyringFileWatch& operator=(const KeyringFileWatch&) = delete;

  // False when the folder cannot be watched (no XDG_DATA_HOME, no folder).
  bool watching() const { return watching_; }
  // Readable (poll) when events are waiting; non-blocking.
  int descriptor() const { return fd_; }
  // The events waiting now, in order (as many as one read returns); none
  // when nothing is waiting.
  std::vector<Event> take();

  // True when `event` is the start of a write: a new temporary file.
  static bool startsWrite(const Event& event);
  // True when `event` puts a written keyring file in place.
  static bool finishesWrite(const Event& event);

 private:
  int fd_ = -1;
  bool watching_ = false;
};

}  // namespace broker_test
