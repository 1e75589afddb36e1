// The user's keychain on the Secret Service (libsecret): generic passwords as
// items of the schema "org.quor.GenericPassword" with the attributes "service"
// and "account", in the default collection. userKeychain() returns one.
// Thread-safety: any thread; calls are independent round trips to the service.
#pragma once

#include <atomic>

#include "platform/security/security.h"

namespace platform::security {

// The schema name marks our items: lookups match it as well as both
// attributes, so items of other programs never match.
inline constexpr const char* kGenericPasswordSchema = "org.quor.GenericPassword";
inline constexpr const char* kServiceAttribute = "service";
inline constexpr const char* kAccountAttribute = "account";
inline constexpr const char* kValueContentType = "application/octet-stream";

class SecretServiceKeychain : public Keychain {
 public:
  // Routes GLib's and libsecret's log messages away from standard error
  // (the product never writes there), once per process.
  SecretServiceKeychain();

  OSStatus setUserInteractionAllowed(bool allowed) override;
  OSStatus copyMatching(const GenericPasswordQuery& query, bool returnData, std::optional<Bytes>* data) override;
  OSStatus add(const GenericPasswordQuery& query, std::span<const uint8_t> value) override;
  OSStatus update(const GenericPasswordQuery& query, std::span<const uint8_t> value) override;
  OSStatus remove(const GenericPasswordQuery& query) override;

 private:
  std::atomic<bool> interactionAllowed_{true};
};

}  // namespace platform::security
