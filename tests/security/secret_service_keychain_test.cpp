// Runs against a real gnome-keyring on a private session bus
// (tests/support/with_private_keyring.sh).
#include "platform/security/secret_service_keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/security/glib_handles.h"

namespace platform::security {
namespace {

using namespace glib;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies by length, so NUL bytes inside a value survive and the string does not depend on the
// SecretValue afterwards.
std::string text(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  return std::string(bytes, length);
}

// Another program's schema with the very same attribute names.
const SecretSchema* otherSchema() {
  // Only the name differs from ourSchema(). SECRET_SCHEMA_NONE makes libsecret match on the name
  // as well, and that alone separates the two programs' items.
  static const SecretSchema schema = {
      "org.example.OtherPasswords",
      SECRET_SCHEMA_NONE,
      {{kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

const SecretSchema* ourSchema() {
  // Uses the keychain's own schema name and attributes, so items stored with it look like the
  // keychain's. It is static because callers keep only a pointer.
  static const SecretSchema schema = {
      kGenericPasswordSchema,
      SECRET_SCHEMA_NONE,
      {{kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Each test works under its own service prefix and removes what it made, so
// tests can share one keyring and run in parallel.
class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name separates tests within one process and the pid separates processes. With pid
    // 4321 a prefix ends in ".4321.".
    prefix = std::string("org.quor.tests.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
             std::to_string(getpid()) + ".";
  }
  // Many recorded queries were never stored or are already removed, so errSecItemNotFound is
  // normal here and is not checked.
  void TearDown() override {
    for (const auto& query : made) {
      // errSecParam: never stored, and libsecret cannot even be asked about it.
      if (keychain.remove(query) == errSecParam) continue;
      ErrorSlot error;
      // The keychain does not match items of the other schema, so those are cleared through
      // libsecret.
      secret_password_clear_sync(otherSchema(), nullptr, error.out(), kServiceAttribute, query.service.c_str(),
                                 kAccountAttribute, query.account.c_str(), nullptr);
    }
  }

  GenericPasswordQuery query(const std::string& service, const std::string& account) {
    // Recorded before anything is stored, so the item is cleaned up even if an ASSERT ends the
    // test early. The prefix goes on the service only; the account is used as given.
    made.push_back({prefix + service, account});
    // Returned by value, since a later push_back may move the vector's elements.
    return made.back();
  }

  std::optional<Bytes> read(const GenericPasswordQuery& item, OSStatus* status) {
    std::optional<Bytes> data;
    *status = keychain.copyMatching(item, true, &data);
    return data;
  }

  // Stores through libsecret directly, as another program (or a second
  // client of our schema) would.
  void storeDirectly(const SecretSchema* schema, const GenericPasswordQuery& item, std::string_view value) {
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
    ASSERT_TRUE(service);
    CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, nullptr, nullptr));
    ASSERT_TRUE(collection);
    // The table has no free functions and only borrows the strings, so item must outlive the
    // synchronous call below.
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kAccountAttribute), const_cast<char*>(item.account.c_str()));
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), kValueContentType));
    ErrorSlot error;
    // SECRET_ITEM_CREATE_NONE does not replace an item with the same attributes, so two calls
    // leave two items. The test of several matches relies on this.
    ItemPtr created(secret_item_create_sync(collection.get(), schema, attributes.get(), "direct", secret.get(),
                                            SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    // Taken out first so that the assertion can show the message; it may be empty when no error
    // was set.
    auto failure = error.take();
    ASSERT_TRUE(created) << (failure ? failure->message : "");
  }

  // Every value stored under `item` with our schema, read past the keychain.
  std::vector<std::string> directValues(const GenericPasswordQuery& item) {
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kAccountAttribute), const_cast<char*>(item.account.c_str()));
    ErrorSlot error;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
    // SECRET_SEARCH_ALL is needed to see duplicates, because without it the search returns at most
    // one item.
    ObjectListPtr items(secret_service_search_sync(
        service.get(), ourSchema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, error.out()));
    std::vector<std::string> values;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* found = static_cast<SecretItem*>(node->data);
      secret_item_load_secret_sync(found, nullptr, nullptr);
      ValuePtr secret(secret_item_get_secret(found));
      // An item without a readable secret still adds an entry, so the number of values stays the
      // number of items found.
      values.push_back(secret ? text(secret.get()) : "<locked>");
    }
    return values;
  }

  SecretServiceKeychain keychain;
  std::string prefix;
  // The queries a test has asked for, in order; TearDown walks them.
  std::vector<GenericPasswordQuery> made;
};

TEST_F(SecretServiceKeychainTest, RawValuesRoundTripExactly) {
  struct Row {
    std::string name;
    Bytes value;
  };
  Bytes everyByte(256);
  for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<uint8_t>(i);
  Bytes large(1 << 20);
  // i * 7 alone repeats each 256 bytes, so the shift adds one more for each 2048-byte block: byte
  // 0 is 0 and byte 2048 is 1. Neighbouring blocks that were swapped or repeated would then show
  // up.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  const std::vector<Row> rows = {{"empty", {}},        {"nul bytes", Bytes{0, 'a', 0, 0, 'b', 0}},
                                 {"every byte", everyByte}, {"not utf-8", Bytes{0xc3, 0x28, 0xff, 0xfe}},
                                 {"one MiB", large}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row name serves as the account, so each row is an item of its own and add does not meet
    // a duplicate.
    auto item = query("roundtrip", row.name);
    ASSERT_EQ(keychain.add(item, row.value), errSecSuccess);
    OSStatus status = 0;
    auto data = read(item, &status);
    EXPECT_EQ(status, errSecSuccess);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, row.value);
  }
}

TEST_F(SecretServiceKeychainTest, AddOfExistingItemIsDuplicateAndKeepsTheValue) {
  auto item = query("dup", "alice");
  ASSERT_EQ(keychain.add(item, bytesOf("first")), errSecSuccess);
  EXPECT_EQ(keychain.add(item, bytesOf("second")), errSecDuplicateItem);
  OSStatus status = 0;
  EXPECT_EQ(read(item, &status), bytesOf("first"));
  // Exactly one item: after one delete nothing is left.
  EXPECT_EQ(keychain.remove(item), errSecSuccess);
  // A second item made by the refused add would let this remove succeed.
  EXPECT_EQ(keychain.remove(item), errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, MissingItemIsNotFoundForEveryOperation) {
  auto present = query("svc", "alice");
  // Something close to each row must exist, otherwise a loose match would go unnoticed.
  ASSERT_EQ(keychain.add(present, bytesOf("v")), errSecSuccess);
  // Exact matching: no prefix, case or substring match.
  const std::vector<GenericPasswordQuery> rows = {query("sv", "alice"), query("svc", "Alice"), query("svc", "alic"),
                                                  query("svc", ""), query("SVC", "alice")};
  for (const auto& missing : rows) {
    SCOPED_TRACE(missing.service + "/" + missing.account);
    OSStatus status = 0;
    EXPECT_FALSE(read(missing, &status).has_value());
    EXPECT_EQ(status, errSecItemNotFound);
    std::optional<Bytes> unused;
    // The lookup without data must report the miss too, not only the one that returns bytes.
    EXPECT_EQ(keychain.copyMatching(missing, false, &unused), errSecItemNotFound);
    EXPECT_EQ(keychain.update(missing, bytesOf("x")), errSecItemNotFound);
    EXPECT_EQ(keychain.remove(missing), errSecItemNotFound);
  }
  OSStatus status = 0;
  EXPECT_EQ(read(present, &status), bytesOf("v"));
}

TEST_F(SecretServiceKeychainTest, TwoAccountsUnderOneServiceAreTwoItems) {
  auto alice = query("shared", "alice");
  auto bob = query("shared", "bob");
  ASSERT_EQ(keychain.add(alice, bytesOf("a")), errSecSuccess);
  ASSERT_EQ(keychain.add(bob, bytesOf("b")), errSecSuccess);
  // Changing one account and later deleting the other shows that both operations match on the
  // account as well as the service.
  ASSERT_EQ(keychain.update(alice, bytesOf("a2")), errSecSuccess);
  OSStatus status = 0;
  EXPECT_EQ(read(alice, &status), bytesOf("a2"));
  EXPECT_EQ(read(bob, &status), bytesOf("b"));
  ASSERT_EQ(keychain.remove(bob), errSecSuccess);
  EXPECT_EQ(read(alice, &status), bytesOf("a2"));
  EXPECT_FALSE(read(bob, &status).has_value());
  EXPECT_EQ(status, errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, ItemOfAnotherSchemaIsNeverMatched) {
  auto item = query("foreign", "alice");
  // Same service and same account, so only the schema name can keep the keychain away from this
  // item.
  storeDirectly(otherSchema(), item, "theirs");
  OSStatus status = 0;
  EXPECT_FALSE(read(item, &status).has_value());
  EXPECT_EQ(status, errSecItemNotFound);
  EXPECT_EQ(keychain.update(item, bytesOf("x")), errSecItemNotFound);
  EXPECT_EQ(keychain.remove(item), errSecItemNotFound);
  // The other program's item must not count as a duplicate. From here on two items share the same
  // attributes, and the read must pick ours.
  ASSERT_EQ(keychain.add(item, bytesOf("ours")), errSecSuccess);
  EXPECT_EQ(read(item, &status), bytesOf("ours"));
  ASSERT_EQ(keychain.remove(item), errSecSuccess);

  // Their item is untouched by all of the above.
  ErrorSlot error;
  // Looked up with the other schema, past the keychain. The result is null when the item is gone.
  ValuePtr theirs(secret_password_lookup_binary_sync(otherSchema(), nullptr, error.out(), kServiceAttribute,
                                                     item.service.c_str(), kAccountAttribute, item.account.c_str(),
                                                     nullptr));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(text(theirs.get()), "theirs");
}

TEST_F(SecretServiceKeychainTest, UpdateAndDeleteActOnEveryMatch) {
  auto item = query("twice", "alice");
  storeDirectly(ourSchema(), item, "one");
  storeDirectly(ourSchema(), item, "two");
  OSStatus status = 0;
  auto first = read(item, &status);
  ASSERT_EQ(status, errSecSuccess);
  // Which of the two matches is returned is not fixed, so either value is accepted.
  EXPECT_TRUE(first == bytesOf("one") || first == bytesOf("two"));

  ASSERT_EQ(keychain.update(item, bytesOf("both")), errSecSuccess);
  EXPECT_EQ(read(item, &status), bytesOf("both"));
  // One read shows a single value and could not tell whether the second item was left behind, so
  // both are listed directly.
  EXPECT_EQ(directValues(item), (std::vector<std::string>{"both", "both"}));
  ASSERT_EQ(keychain.remove(item), errSecSuccess);
  EXPECT_TRUE(directValues(item).empty());
}

TEST_F(SecretServiceKeychainTest, ServiceOrAccountTheServiceCannotCarryIsParam) {
  // The explicit lengths keep the NUL bytes: "nul", the NUL and "inside" make 3 + 1 + 6 = 10. In
  // the last two rows 0xff cannot occur in UTF-8, and 0xc3 needs a continuation byte that 0x28 is
  // not.
  const std::vector<GenericPasswordQuery> rows = {
      query(std::string("nul\0inside", 10), "alice"), query("svc", std::string("a\0", 2)),
      query("svc", "\xff\xfe not utf-8"), query("\xc3\x28", "alice")};
  for (const auto& item : rows) {
    SCOPED_TRACE(item.account);
    OSStatus status = 0;
    read(item, &status);
    EXPECT_EQ(status, errSecParam);
    EXPECT_EQ(keychain.add(item, bytesOf("v")), errSecParam);
    EXPECT_EQ(keychain.update(item, bytesOf("v")), errSecParam);
    EXPECT_EQ(keychain.remove(item), errSecParam);
  }
  // The part before the NUL was not written either.
  OSStatus status = 0;
  // "nul" with "alice" is where the first row's value would have landed had the service been cut
  // at its NUL.
  read(query("nul", "alice"), &status);
  EXPECT_EQ(status, errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, UnicodeServiceAndAccountMatchExactly) {
  // The service ends in the single code point U+00E9, two bytes in UTF-8. The lookup further down
  // spells it as e followed by the combining accent U+0301, which looks the same but has other
  // bytes, so no normalisation may take place.
  auto item = query("caf\xc3\xa9", "\xe2\x82\xac user");
  ASSERT_EQ(keychain.add(item, bytesOf("v")), errSecSuccess);
  OSStatus status = 0;
  EXPECT_EQ(read(item, &status), bytesOf("v"));
  // The same text in decomposed form is another item.
  read(query("cafe\xcc\x81", "\xe2\x82\xac user"), &status);
  EXPECT_EQ(status, errSecItemNotFound);
}

}  // namespace
}  // namespace platform::security
