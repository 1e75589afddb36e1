#include "platform/security/secret_service_keychain.h"

#include <mutex>
#include <string>

#include "platform/security/glib_handles.h"

namespace platform::security {

namespace {

using namespace glib;

const SecretSchema* genericPasswordSchema() {
  // No SECRET_SCHEMA_DONT_MATCH_NAME: the schema name is part of every match.
  static const SecretSchema schema = {
      kGenericPasswordSchema,
      SECRET_SCHEMA_NONE,
      {{kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

void discardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// D-Bus strings are UTF-8 without NUL; anything else the service cannot carry
// (and libsecret would silently match nothing).
bool carriable(const std::string& text) {
  return text.find('\0') == std::string::npos && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

OSStatus statusOf(const GError& error) {
  if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED) return errSecInteractionNotAllowed;
  if (error.domain == G_DBUS_ERROR &&
      (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error.code == G_DBUS_ERROR_NO_REPLY || error.code == G_DBUS_ERROR_DISCONNECTED ||
       error.code == G_DBUS_ERROR_NO_SERVER || error.code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
       error.code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error.code == G_DBUS_ERROR_SPAWN_CHILD_EXITED)) {
    return errSecNotAvailable;
  }
  if (error.domain == G_IO_ERROR && (error.code == G_IO_ERROR_CLOSED || error.code == G_IO_ERROR_NOT_FOUND ||
                                     error.code == G_IO_ERROR_CONNECTION_REFUSED)) {
    return errSecNotAvailable;
  }
  return errSecInternalComponent;
}

HashTablePtr attributesOf(const GenericPasswordQuery& query) {
  HashTablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup(kServiceAttribute), g_strdup(query.service.c_str()));
  g_hash_table_insert(attributes.get(), g_strdup(kAccountAttribute), g_strdup(query.account.c_str()));
  return attributes;
}

ValuePtr secretValueOf(std::span<const uint8_t> value) {
  // A non-null pointer even for an empty value: libsecret reads `length` bytes.
  static const char kEmpty = 0;
  const char* data = value.empty() ? &kEmpty : reinterpret_cast<const char*>(value.data());
  return ValuePtr(secret_value_new(data, static_cast<gssize>(value.size()), kValueContentType));
}

// The default collection, opened for one call, and whether it may be used now.
struct DefaultCollection {
  ServicePtr service;
  CollectionPtr collection;  // null when the service has no default collection
};

// The collection's "Locked" property asked of the service itself: libsecret's
// cached copy is refreshed only by a running main loop, which we do not have.
std::optional<bool> askLocked(SecretService* service, SecretCollection* collection, OSStatus* status) {
  ErrorSlot error;
  VariantPtr reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
      g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error.out()));
  if (auto failure = error.take(); !reply) {
    *status = failure ? statusOf(*failure) : errSecInternalComponent;
    return std::nullopt;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr locked(boxed);
  if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) {
    *status = errSecInternalComponent;
    return std::nullopt;
  }
  return g_variant_get_boolean(locked.get()) != FALSE;
}

// Opens the default collection ready for use: unlocked, or unlocked through
// the service's prompt when interaction is allowed. Never prompts otherwise.
OSStatus openDefaultCollection(bool interactionAllowed, DefaultCollection* out) {
  ErrorSlot error;
  out->service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  if (auto failure = error.take(); !out->service) return errSecNotAvailable;
  out->collection.reset(
      secret_collection_for_alias_sync(out->service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                       nullptr, error.out()));
  if (auto failure = error.take()) return statusOf(*failure);
  if (!out->collection) return errSecSuccess;

  OSStatus status = errSecSuccess;
  auto locked = askLocked(out->service.get(), out->collection.get(), &status);
  if (!locked) return status;
  if (!*locked) return errSecSuccess;
  if (!interactionAllowed) return errSecInteractionNotAllowed;
  GList objects = {out->collection.get(), nullptr, nullptr};
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_sync(out->service.get(), &objects, nullptr, &unlocked, error.out());
  ObjectListPtr unlockedObjects(unlocked);
  if (auto failure = error.take()) return statusOf(*failure);
  return count > 0 ? errSecSuccess : errSecUserCanceled;
}

// Every item of our schema in `collection` matching both attributes exactly.
OSStatus search(const DefaultCollection& opened, const GenericPasswordQuery& query, bool loadSecrets,
                ObjectListPtr* items) {
  items->reset();
  if (!opened.collection) return errSecSuccess;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  HashTablePtr attributes = attributesOf(query);
  ErrorSlot error;
  items->reset(secret_collection_search_sync(opened.collection.get(), genericPasswordSchema(), attributes.get(), flags,
                                             nullptr, error.out()));
  if (auto failure = error.take()) {
    items->reset();
    return statusOf(*failure);
  }
  return errSecSuccess;
}

// The common start of every operation: a query the service can carry, and
// the default collection open and unlocked.
OSStatus begin(const GenericPasswordQuery& query, bool interactionAllowed, DefaultCollection* opened) {
  if (!carriable(query.service) || !carriable(query.account)) return errSecParam;
  return openDefaultCollection(interactionAllowed, opened);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() {
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    for (const char* domain : {"libsecret", "GLib", "GLib-GIO", "GLib-GObject"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        discardLog, nullptr);
    }
  });
}

OSStatus SecretServiceKeychain::setUserInteractionAllowed(bool allowed) {
  interactionAllowed_ = allowed;
  return errSecSuccess;
}

OSStatus SecretServiceKeychain::copyMatching(const GenericPasswordQuery& query, bool returnData,
                                             std::optional<Bytes>* data) {
  if (data != nullptr) data->reset();
  DefaultCollection opened;
  if (OSStatus status = begin(query, interactionAllowed_, &opened); status != errSecSuccess) return status;
  ObjectListPtr items;
  if (OSStatus status = search(opened, query, returnData, &items); status != errSecSuccess) return status;
  if (!items) return errSecItemNotFound;
  if (!returnData || data == nullptr) return errSecSuccess;
  auto* first = static_cast<SecretItem*>(items->data);
  ValuePtr secret(secret_item_get_secret(first));
  if (!secret) {
    ErrorSlot error;
    secret_item_load_secret_sync(first, nullptr, error.out());
    if (auto failure = error.take()) return statusOf(*failure);
    secret.reset(secret_item_get_secret(first));
    if (!secret) return errSecInternalComponent;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret.get(), &length);
  data->emplace(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
  return errSecSuccess;
}

OSStatus SecretServiceKeychain::add(const GenericPasswordQuery& query, std::span<const uint8_t> value) {
  DefaultCollection opened;
  if (OSStatus status = begin(query, interactionAllowed_, &opened); status != errSecSuccess) return status;
  // Nowhere to store: making a new default collection needs the user.
  if (!opened.collection) return errSecNotAvailable;
  ObjectListPtr items;
  if (OSStatus status = search(opened, query, false, &items); status != errSecSuccess) return status;
  // The service itself would add a second item with the same attributes.
  if (items) return errSecDuplicateItem;
  HashTablePtr attributes = attributesOf(query);
  ValuePtr secret = secretValueOf(value);
  ErrorSlot error;
  ItemPtr created(secret_item_create_sync(opened.collection.get(), genericPasswordSchema(), attributes.get(),
                                          query.service.c_str(), secret.get(), SECRET_ITEM_CREATE_NONE, nullptr,
                                          error.out()));
  if (auto failure = error.take()) return statusOf(*failure);
  return created ? errSecSuccess : errSecInternalComponent;
}

OSStatus SecretServiceKeychain::update(const GenericPasswordQuery& query, std::span<const uint8_t> value) {
  DefaultCollection opened;
  if (OSStatus status = begin(query, interactionAllowed_, &opened); status != errSecSuccess) return status;
  ObjectListPtr items;
  if (OSStatus status = search(opened, query, false, &items); status != errSecSuccess) return status;
  if (!items) return errSecItemNotFound;
  ValuePtr secret = secretValueOf(value);
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    ErrorSlot error;
    secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), secret.get(), nullptr, error.out());
    if (auto failure = error.take()) return statusOf(*failure);
  }
  return errSecSuccess;
}

OSStatus SecretServiceKeychain::remove(const GenericPasswordQuery& query) {
  DefaultCollection opened;
  if (OSStatus status = begin(query, interactionAllowed_, &opened); status != errSecSuccess) return status;
  ObjectListPtr items;
  if (OSStatus status = search(opened, query, false, &items); status != errSecSuccess) return status;
  if (!items) return errSecItemNotFound;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    ErrorSlot error;
    secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, error.out());
    if (auto failure = error.take()) return statusOf(*failure);
  }
  return errSecSuccess;
}

std::unique_ptr<Keychain> userKeychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace platform::security
