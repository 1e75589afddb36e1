#include "quor_keychain/credential_store.h"

#include <optional>

namespace quor_keychain {

using platform::security::errSecItemNotFound;
using platform::security::errSecDuplicateItem;
using platform::security::errSecSuccess;

namespace {
// How often update-or-add turns round when other writers keep adding and
// deleting the same item under it; past that, their last answer stands.
constexpr int kUpdateOrAddRounds = 4;
}  // namespace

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
  OSStatus status = keychain.copyMatching(query(service, account), /*returnData=*/false, nullptr);
  if (status == errSecSuccess) {
    status = keychain.update(query(service, account), value);
  } else if (status == errSecItemNotFound) {
    status = add(keychain, service, account, value);
  } else {
    return status;
  }
  // Another writer may add or delete the item between the check and the
  // write: an item added meanwhile is replaced, one deleted meanwhile is made
  // again, so the caller's value is what the keychain holds at the end.
  for (int round = 0; round < kUpdateOrAddRounds; ++round) {
    if (status == errSecDuplicateItem) {
      status = keychain.update(query(service, account), value);
    } else if (status == errSecItemNotFound) {
      status = add(keychain, service, account, value);
    } else {
      break;
    }
  }
  return status;
}

OSStatus deleteItem(Keychain& keychain, std::string_view service, std::string_view account) {
  return keychain.remove(query(service, account));
}

}  // namespace quor_keychain
