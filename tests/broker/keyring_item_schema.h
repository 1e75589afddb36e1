// The broker's keyring item schemas, spelled out for libsecret here,
// independently of the broker's own code, so that tests and benchmarks that
// read or write its items straight through libsecret are a second opinion:
// a service and an account attribute.
// Thread-safety: immutable.
#pragma once

#include <libsecret/secret.h>

namespace broker_test {

enum class KeyringItems {
  stored,   // the items of the broker's schema, under their key
  pending,  // the items the broker is still adding, not yet under their key
};

namespace keyring_item_schema_detail {
inline SecretSchema schemaNamed(const char* name) {
  return {name,
          SECRET_SCHEMA_NONE,
          {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
}  // namespace keyring_item_schema_detail

// The schema of the broker's items of `which` kind.
inline const SecretSchema& keyringItemSchema(KeyringItems which = KeyringItems::stored) {
  static const SecretSchema stored = keyring_item_schema_detail::schemaNamed("org.quor.GenericPassword");
  static const SecretSchema pending = keyring_item_schema_detail::schemaNamed("org.quor.GenericPassword.Pending");
  return which == KeyringItems::pending ? pending : stored;
}

}  // namespace broker_test
