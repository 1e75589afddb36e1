// quor-keychain: the credential broker. Serves the signed peer at the other
// end of the local socket on descriptor 0, one request at a time, and exits
// with status 0 on every path. Writes nothing to standard output or error.
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "platform/security/security.h"
#include "quor_keychain/request_loop.h"
#include "quor_keychain/start_up.h"

namespace {
constexpr int requestDescriptor = 0;
}

int main() try {
  // A peer that has gone must end the broker quietly through a failed write,
  // not kill it with a signal.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<platform::security::Keychain> keychain = platform::security::userKeychain();
  if (!keychain) return 0;
  if (std::optional<std::string> caller = quor_keychain::startUp(requestDescriptor, *keychain)) {
    (void)quor_keychain::serveRequests(requestDescriptor, *keychain, *caller);
  }
  return 0;
} catch (...) {
  // Nothing useful can be said to the peer about an exhausted process; the
  // exit status stays 0 as on every other path.
  return 0;
}
