// Keychain statuses that need a session of their own: a locked default
// collection (run inside a fresh private keyring, which it leaves locked) and
// no Secret Service reachable (run with a session bus address that leads nowhere).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/security/glib_handles.h"
#include "platform/security/secret_service_keychain.h"

namespace platform::security {
namespace {

using namespace glib;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Outcomes {
  OSStatus read, readWithoutData, add, update, remove;
};

Outcomes allOperations(Keychain& keychain, const GenericPasswordQuery& query) {
  std::optional<Bytes> data = bytesOf("stale");
  Outcomes outcomes{};
  outcomes.read = keychain.copyMatching(query, true, &data);
  EXPECT_FALSE(data.has_value());
  outcomes.readWithoutData = keychain.copyMatching(query, false, &data);
  outcomes.add = keychain.add(query, bytesOf("new"));
  outcomes.update = keychain.update(query, bytesOf("new"));
  outcomes.remove = keychain.remove(query);
  return outcomes;
}

void expectAll(const Outcomes& outcomes, OSStatus expected) {
  EXPECT_EQ(outcomes.read, expected);
  EXPECT_EQ(outcomes.readWithoutData, expected);
  EXPECT_EQ(outcomes.add, expected);
  EXPECT_EQ(outcomes.update, expected);
  EXPECT_EQ(outcomes.remove, expected);
}

TEST(LockedCollection, AnswersInteractionNotAllowedWithoutPrompting) {
  SecretServiceKeychain keychain;
  const GenericPasswordQuery present{"org.quor.tests.locked", "alice"};
  const GenericPasswordQuery absent{"org.quor.tests.locked", "bob"};
  ASSERT_EQ(keychain.add(present, bytesOf("v")), errSecSuccess);

  ErrorSlot error;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  ASSERT_TRUE(service);
  CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, error.out()));
  ASSERT_TRUE(collection);
  GList objects = {collection.get(), nullptr, nullptr};
  GList* locked = nullptr;
  ASSERT_EQ(secret_service_lock_sync(service.get(), &objects, nullptr, &locked, error.out()), 1);
  ObjectListPtr lockedObjects(locked);

  ASSERT_EQ(keychain.setUserInteractionAllowed(false), errSecSuccess);
  const auto started = std::chrono::steady_clock::now();
  // Present or absent, the answer is the same: a locked collection must not
  // look like a missing item.
  for (const auto& query : {present, absent}) {
    SCOPED_TRACE(query.account);
    expectAll(allOperations(keychain, query), errSecInteractionNotAllowed);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(NoSecretService, EveryOperationIsNotAvailable) {
  SecretServiceKeychain keychain;
  ASSERT_EQ(keychain.setUserInteractionAllowed(false), errSecSuccess);
  expectAll(allOperations(keychain, {"org.quor.tests.none", "alice"}), errSecNotAvailable);
}

}  // namespace
}  // namespace platform::security
