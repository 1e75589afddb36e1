/*
 * Drives an in-memory keychain through its public calls and pins both the status each call answers
 * and the bytes it leaves behind. Each test gets its own fixture object, so the keychain starts
 * empty and no item, lock or injected failure carries over. The read helper goes through
 * copyMatching as a client would, while storedValue and itemCount look at the contents past it,
 * which lets a test tell a refused call from one that wrote something. Failures and the lock are
 * set on the same object before the calls they should affect.
 */
#include "platform/security/in_memory_keychain.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::security {
namespace {

using Operation = InMemoryKeychain::Operation;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class InMemoryKeychainTest : public ::testing::Test {
 protected:
  std::optional<Bytes> read(const GenericPasswordQuery& query, OSStatus* status) {
    // Starts empty, so a value that comes back was put there by copyMatching.
    std::optional<Bytes> data;
    *status = keychain.copyMatching(query, true, &data);
    return data;
  }

  InMemoryKeychain keychain;
  GenericPasswordQuery item{"com.quor.app.tokens", "alice"};
};

TEST_F(InMemoryKeychainTest, RawValuesRoundTripExactly) {
  // An empty value is still a stored item. Zero bytes and 0xff would be cut or changed by code
  // that treats values as text, and the last row holds 1 << 20 = 1,048,576 bytes.
  const std::vector<Bytes> values = {bytesOf(""), Bytes{0, 0, 0}, Bytes{'a', 0, 'b', 0xff}, Bytes(1 << 20, 0x5a)};
  for (size_t row = 0; row < values.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    GenericPasswordQuery query{"svc", "account" + std::to_string(row)};
    ASSERT_EQ(keychain.add(query, values[row]), errSecSuccess);
    OSStatus status = 0;
    auto data = read(query, &status);
    EXPECT_EQ(status, errSecSuccess);
    // Stops here on a missing value, because the next line dereferences the optional.
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, values[row]);
  }
}

TEST_F(InMemoryKeychainTest, AddOfExistingItemIsDuplicateAndKeepsOldValue) {
  ASSERT_EQ(keychain.add(item, bytesOf("first")), errSecSuccess);
  EXPECT_EQ(keychain.add(item, bytesOf("second")), errSecDuplicateItem);
  EXPECT_EQ(keychain.storedValue(item), bytesOf("first"));
  EXPECT_EQ(keychain.itemCount(), 1u);
}

TEST_F(InMemoryKeychainTest, MissingItemIsNotFoundForEveryOperation) {
  // With one item stored, the lookups below miss because of the comparison and not because the
  // keychain is empty.
  ASSERT_EQ(keychain.add(item, bytesOf("v")), errSecSuccess);
  // Matching is exact: a prefix, a case change or a swapped pair is another item.
  const std::vector<GenericPasswordQuery> others = {
      {"com.quor.app.token", "alice"}, {"com.quor.app.tokens", "Alice"}, {"alice", "com.quor.app.tokens"},
      {"com.quor.app.tokens", ""}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.service + "/" + other.account);
    OSStatus status = 0;
    EXPECT_FALSE(read(other, &status).has_value());
    EXPECT_EQ(status, errSecItemNotFound);
    EXPECT_EQ(keychain.update(other, bytesOf("x")), errSecItemNotFound);
    EXPECT_EQ(keychain.remove(other), errSecItemNotFound);
  }
  EXPECT_EQ(keychain.storedValue(item), bytesOf("v"));
}

TEST_F(InMemoryKeychainTest, UpdateReplacesOnlyTheValueAndDeleteRemoves) {
  GenericPasswordQuery bob{item.service, "bob"};
  ASSERT_EQ(keychain.add(item, bytesOf("a")), errSecSuccess);
  ASSERT_EQ(keychain.add(bob, bytesOf("b")), errSecSuccess);
  EXPECT_EQ(keychain.itemCount(), 2u);
  EXPECT_EQ(keychain.update(item, Bytes{}), errSecSuccess);
  // An optional holding zero bytes differs from the empty optional that storedValue gives after
  // the remove below.
  EXPECT_EQ(keychain.storedValue(item), Bytes{});
  EXPECT_EQ(keychain.storedValue(bob), bytesOf("b"));
  EXPECT_EQ(keychain.remove(item), errSecSuccess);
  EXPECT_FALSE(keychain.storedValue(item).has_value());
  EXPECT_EQ(keychain.storedValue(bob), bytesOf("b"));
}

TEST_F(InMemoryKeychainTest, CopyMatchingWithoutReturnDataGivesNoBytes) {
  ASSERT_EQ(keychain.add(item, bytesOf("secret")), errSecSuccess);
  // Filled beforehand so that the last check proves copyMatching clears old contents even when no
  // data is asked for.
  std::optional<Bytes> data = bytesOf("stale");
  EXPECT_EQ(keychain.copyMatching(item, false, &data), errSecSuccess);
  EXPECT_FALSE(data.has_value());
}

TEST_F(InMemoryKeychainTest, InjectedStatusAnswersTheNextCallsOfThatOperationOnly) {
  // The count of 2 is used up by the two failing adds; the read between them does not consume it,
  // and the third add succeeds.
  keychain.failNext(Operation::add, errSecNotAvailable, 2);
  EXPECT_EQ(keychain.add(item, bytesOf("v")), errSecNotAvailable);
  // Other operations are untouched, and an injected failure writes nothing.
  OSStatus status = 0;
  read(item, &status);
  EXPECT_EQ(status, errSecItemNotFound);
  EXPECT_EQ(keychain.add(item, bytesOf("v")), errSecNotAvailable);
  EXPECT_EQ(keychain.itemCount(), 0u);
  // Leaves "v" stored, which the rows below need: without an item their second calls would answer
  // errSecItemNotFound.
  EXPECT_EQ(keychain.add(item, bytesOf("v")), errSecSuccess);

  const std::vector<std::pair<Operation, OSStatus>> rows = {
      {Operation::copyMatching, errSecInteractionNotAllowed},
      {Operation::update, errSecInternalComponent},
      {Operation::remove, -1},
      {Operation::setUserInteractionAllowed, errSecNotAvailable}};
  for (const auto& [operation, injected] : rows) {
    SCOPED_TRACE(static_cast<int>(operation));
    // Without a count the status answers one call, so the first call gets it and the second must
    // succeed.
    keychain.failNext(operation, injected);
    std::optional<Bytes> data;
    OSStatus first = 0;
    OSStatus second = 0;
    switch (operation) {
      case Operation::copyMatching:
        first = keychain.copyMatching(item, true, &data);
        EXPECT_FALSE(data.has_value());
        second = keychain.copyMatching(item, true, &data);
        break;
      case Operation::update:
        first = keychain.update(item, bytesOf("w"));
        EXPECT_EQ(keychain.storedValue(item), bytesOf("v"));
        // Writes "v" back, so the value stays the same for later rows.
        second = keychain.update(item, bytesOf("v"));
        break;
      case Operation::remove:
        first = keychain.remove(item);
        EXPECT_EQ(keychain.itemCount(), 1u);
        // A lookup instead of a second remove shows that the item survived the failed one.
        second = keychain.copyMatching(item, false, &data);
        break;
      case Operation::setUserInteractionAllowed:
        first = keychain.setUserInteractionAllowed(false);
        // The refused call must leave the flag at its initial true.
        EXPECT_TRUE(keychain.userInteractionAllowed());
        second = keychain.setUserInteractionAllowed(true);
        break;
      // No row carries add, which was covered above.
      case Operation::add:
        break;
    }
    EXPECT_EQ(first, injected);
    EXPECT_EQ(second, errSecSuccess);
  }
}

TEST_F(InMemoryKeychainTest, NulInServiceOrAccountIsParam) {
  // The explicit lengths keep the NUL: with 5 the service is s, v, c, NUL, x, while without it the
  // constructor would stop at "svc".
  const std::vector<GenericPasswordQuery> rows = {{std::string("svc\0x", 5), "a"}, {"svc", std::string("\0", 1)}};
  for (const auto& query : rows) {
    SCOPED_TRACE(query.service.size());
    OSStatus status = 0;
    read(query, &status);
    EXPECT_EQ(status, errSecParam);
    EXPECT_EQ(keychain.add(query, bytesOf("v")), errSecParam);
    EXPECT_EQ(keychain.update(query, bytesOf("v")), errSecParam);
    EXPECT_EQ(keychain.remove(query), errSecParam);
  }
  EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST_F(InMemoryKeychainTest, LockedKeychainRefusesOnlyWhileInteractionIsOff) {
  ASSERT_EQ(keychain.add(item, bytesOf("v")), errSecSuccess);
  keychain.setLocked(true);
  ASSERT_EQ(keychain.setUserInteractionAllowed(false), errSecSuccess);
  OSStatus status = 0;
  EXPECT_FALSE(read(item, &status).has_value());
  EXPECT_EQ(status, errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.add(GenericPasswordQuery{"s", "a"}, bytesOf("v")), errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.remove(item), errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.itemCount(), 1u);
  // Interaction stays off here, so the successful read shows that the flag alone refuses nothing.
  keychain.setLocked(false);
  EXPECT_EQ(read(item, &status), bytesOf("v"));
  EXPECT_EQ(status, errSecSuccess);
}

}  // namespace
}  // namespace platform::security
