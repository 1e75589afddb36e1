#include "quor_keychain/credential_store.h"

#include <optional>

namespace quor_keychain {

using platform::security::errSecItemNotFound;
using platform::security::errSecSuccess;

GenericPasswordQuery query(std::string_view service, std::string_view account) {
  return GenericPasswordQuery{.service = std::string(service), .account = std::string(account)};
}

ReadResult read(Keychain& keychain, std::string_view service, std::string_view account) {
  std::optional<Bytes> data;
  OSStatus status = keychain.copyMatching(query(service, account), /*returnData=*/true, &data);
  if (status != errSecSuccess) return ReadResult{.status = status, .data = {}};
  return ReadResult{.status = errSecSuccess, .data = data ? std::move(*data) : Bytes{}};
}

OSStatus add(Keychain& keychain, std::string_view service, std::string_view account,
             std::span<const uint8_t> value) {
  return keychain.add(query(service, account), value);
}

OSStatus updateOrAdd(Keychain& keychain, std::string_view service, std::string_view account,
                     std::span<const uint8_t> value) {
  // Existence alone: the stored value is not fetched (nor, from the Secret
  // Service, sent over the bus) only to be replaced.
  OSStatus existence = keychain.copyMatching(query(service, account), /*returnData=*/false, nullptr);
  if (existence == errSecSuccess) return keychain.update(query(service, account), value);
  if (existence == errSecItemNotFound) return add(keychain, service, account, value);
  return existence;
}

OSStatus deleteItem(Keychain& keychain, std::string_view service, std::string_view account) {
  return keychain.remove(query(service, account));
}

}  // namespace quor_keychain
