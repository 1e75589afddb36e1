// A keychain held in process memory, with the matching rules and statuses of
// the user's keychain, for unit tests of the broker that need to inject
// statuses the real keyring cannot produce on demand.
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/security/security.h"

namespace platform::security {

class InMemoryKeychain : public Keychain {
 public:
  enum class Operation { setUserInteractionAllowed, copyMatching, add, update, remove };

  OSStatus setUserInteractionAllowed(bool allowed) override;
  OSStatus copyMatching(const GenericPasswordQuery& query, bool returnData, std::optional<Bytes>* data) override;
  OSStatus add(const GenericPasswordQuery& query, std::span<const uint8_t> value) override;
  OSStatus update(const GenericPasswordQuery& query, std::span<const uint8_t> value) override;
  OSStatus remove(const GenericPasswordQuery& query) override;

  // The next `times` calls of `operation` return `status` without touching any
  // item; later calls behave normally again. A new call replaces an earlier one.
  void failNext(Operation operation, OSStatus status, int times = 1);
  // A locked keychain answers errSecInteractionNotAllowed while interaction is
  // off, as the user's keychain does instead of showing an unlock prompt.
  void setLocked(bool locked);

  bool userInteractionAllowed() const;
  size_t itemCount() const;
  // The stored value, read directly (no status injection, no lock).
  std::optional<Bytes> storedValue(const GenericPasswordQuery& query) const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Injection {
    OSStatus status = errSecSuccess;
    int remaining = 0;
  };

  // The status a call must return before it looks at any item, if any.
  std::optional<OSStatus> precheck(Operation operation, const GenericPasswordQuery* query);

  mutable std::mutex mutex_;
  std::map<Key, Bytes> items_;
  std::map<Operation, Injection> injections_;
  bool interactionAllowed_ = true;
  bool locked_ = false;
};

}  // namespace platform::security
