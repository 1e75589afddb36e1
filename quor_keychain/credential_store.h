// The keychain operations behind the broker's opcodes: generic passwords
// addressed by service and account, each returning the keychain's own status
// unchanged. Used by the request loop once a request has passed the namespace
// rule. Thread-safety: as the Keychain passed in; the broker calls them from
// its one thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/security/security.h"

namespace quor_keychain {

using platform::security::Bytes;
using platform::security::GenericPasswordQuery;
using platform::security::Keychain;
using platform::security::OSStatus;

struct ReadResult {
  OSStatus status;
  Bytes data;  // empty unless status is 0
};

// The lookup dictionary: class generic password, service and account, nothing else.
GenericPasswordQuery query(std::string_view service, std::string_view account);

// The stored value; a failed read carries no data.
ReadResult read(Keychain& keychain, std::string_view service, std::string_view account);

// Adds a new item. An existing item is not replaced: the keychain's answer
// (errSecDuplicateItem) is the result.
OSStatus add(Keychain& keychain, std::string_view service, std::string_view account,
             std::span<const uint8_t> value);

// Replaces the value of an existing item, or adds the item when it is missing;
// an item that another writer adds or deletes meanwhile does not turn the
// request into a duplicate or a missing item. When the existence check fails
// with any other status, that status is the result and nothing is written.
OSStatus updateOrAdd(Keychain& keychain, std::string_view service, std::string_view account,
                     std::span<const uint8_t> value);

// Deletes the item; a missing item answers errSecItemNotFound.
OSStatus deleteItem(Keychain& keychain, std::string_view service, std::string_view account);

}  // namespace quor_keychain
