// Owning handles for the GLib and libsecret objects of the Secret Service
// keychain, so that every reference is dropped on every path. They release
// through the loaded keyring library, which made every object they hold.
// Thread-safety: plain values; one handle, one thread.
#pragma once

#include "platform/security/keyring_library.h"

#include <memory>
#include <utility>

namespace platform::security::glib {

struct ErrorFree { void operator()(GError* error) const noexcept { lib().g_error_free(error); } };
struct ObjectUnref { void operator()(gpointer object) const noexcept { lib().g_object_unref(object); } };
struct HashTableUnref { void operator()(GHashTable* table) const noexcept { lib().g_hash_table_unref(table); } };
struct ValueUnref { void operator()(SecretValue* value) const noexcept { lib().secret_value_unref(value); } };
struct VariantUnref { void operator()(GVariant* variant) const noexcept { lib().g_variant_unref(variant); } };
struct ObjectListFree { void operator()(GList* list) const noexcept { lib().g_list_free_full(list, lib().g_object_unref); } };
struct StringFree { void operator()(gchar* text) const noexcept { lib().g_free(text); } };
struct StringVectorFree { void operator()(gchar** texts) const noexcept { lib().g_strfreev(texts); } };

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;
using StringVectorPtr = std::unique_ptr<gchar*, StringVectorFree>;

// Collects a GError out-parameter into an owning handle.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  GError** out() { return &raw_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) lib().g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

}  // namespace platform::security::glib
