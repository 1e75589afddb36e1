#include "platform/security/secret_service_keychain.h"

#include <string_view>

namespace platform::security {

namespace {

using namespace glib;

constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// The attribute that carries an item's schema name, as every Secret Service client sets it.
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kNoPrompt = "/";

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

// Whether a failed call certainly never reached the service: the bus itself
// answered that no such peer exists.
bool neverDelivered(const GError& error) {
  return error.domain == G_DBUS_ERROR &&
         (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

SecretServiceKeychain::Attempt failed(const GError& error, bool writes) {
  return {statusOf(error), !writes || neverDelivered(error)};
}

// The attributes every lookup matches: our schema's name and both fields.
GVariant* attributesOf(const GenericPasswordQuery& query) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", kSchemaAttribute, kGenericPasswordSchema);
  g_variant_builder_add(&attributes, "{ss}", kServiceAttribute, query.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", kAccountAttribute, query.account.c_str());
  return g_variant_builder_end(&attributes);
}

// The secret as the session sends it, owned whether libsecret hands it over
// floating or not.
VariantPtr encodedForSession(SecretService* service, SecretValue* secret) {
  GVariant* encoded = secret_service_encode_dbus_secret(service, secret);
  if (encoded != nullptr && g_variant_is_floating(encoded)) g_variant_ref_sink(encoded);
  return VariantPtr(encoded);
}

ValuePtr secretValueOf(std::span<const uint8_t> value) {
  // A non-null pointer even for an empty value: libsecret reads `length` bytes.
  static const char kEmpty = 0;
  const char* data = value.empty() ? &kEmpty : reinterpret_cast<const char*>(value.data());
  return ValuePtr(secret_value_new(data, static_cast<gssize>(value.size()), kValueContentType));
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() {
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    for (const char* domain : {"libsecret", "GLib", "GLib-GIO", "GLib-GObject"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        discardLog, nullptr);
    }
    // Registers the service's error names, so that a refusal such as
    // "IsLocked" arrives as libsecret's error code.
    (void)SECRET_ERROR;
  });
}

SecretServiceKeychain::~SecretServiceKeychain() = default;

OSStatus SecretServiceKeychain::connect() {
  if (service_) return errSecSuccess;
  ErrorSlot error;
  service_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  if (auto failure = error.take(); !service_ || failure) {
    disconnect();
    return errSecNotAvailable;
  }
  StringPtr path(secret_service_read_alias_dbus_path_sync(service_.get(), "default", nullptr, error.out()));
  if (auto failure = error.take()) {
    disconnect();
    return statusOf(*failure);
  }
  collectionPath_ = path ? path.get() : "";
  return errSecSuccess;
}

void SecretServiceKeychain::disconnect() {
  // libsecret shares one service object per process; dropping it makes the
  // next connection a new one, bound to whichever daemon serves the name now.
  service_.reset();
  collectionPath_.clear();
  secret_service_disconnect();
}

template <typename Attempted>
OSStatus SecretServiceKeychain::withService(Attempted attempt) {
  for (int round = 0;; ++round) {
    Attempt outcome;
    outcome.status = connect();
    if (outcome.status == errSecSuccess) outcome = attempt();
    if (outcome.status != errSecNotAvailable) return outcome.status;
    disconnect();
    if (round > 0 || !outcome.retryable) return outcome.status;
  }
}

SecretServiceKeychain::Attempt SecretServiceKeychain::call(const std::string& path, const char* interface,
                                                           const char* method, GVariant* parameters,
                                                           const GVariantType* replyType, bool writes,
                                                           VariantPtr* reply) {
  auto* proxy = G_DBUS_PROXY(service_.get());
  // Sent to the daemon that holds our session, never to a successor that
  // took the name since: that one would not know the session.
  StringPtr owner(g_dbus_proxy_get_name_owner(proxy));
  if (!owner) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return {errSecNotAvailable, true};
  }
  ErrorSlot error;
  reply->reset(g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), owner.get(), path.c_str(), interface,
                                           method, parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                                           error.out()));
  if (auto failure = error.take()) return failed(*failure, writes);
  if (!*reply) return {errSecInternalComponent, !writes};
  return {};
}

SecretServiceKeychain::Attempt SecretServiceKeychain::collectionLocked(bool* locked) {
  VariantPtr reply;
  Attempt outcome = call(collectionPath_, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"), false, &reply);
  if (outcome.status != errSecSuccess) return outcome;
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return {errSecInternalComponent, true};
  *locked = g_variant_get_boolean(value.get()) != FALSE;
  return {};
}

SecretServiceKeychain::Attempt SecretServiceKeychain::unlock(const std::vector<std::string>& paths) {
  std::vector<const gchar*> objects;
  for (const std::string& path : paths) objects.push_back(path.c_str());
  objects.push_back(nullptr);
  ErrorSlot error;
  gchar** unlocked = nullptr;
  const gint count =
      secret_service_unlock_dbus_paths_sync(service_.get(), objects.data(), nullptr, &unlocked, error.out());
  StringVectorPtr unlockedPaths(unlocked);
  if (auto failure = error.take()) return failed(*failure, false);
  return {count > 0 ? errSecSuccess : errSecUserCanceled, true};
}

SecretServiceKeychain::Attempt SecretServiceKeychain::search(const GenericPasswordQuery& query, Matches* matches) {
  *matches = Matches{};
  if (collectionPath_.empty()) return {};
  const std::string prefix = collectionPath_ + "/";
  // The service answers locked and unlocked items apart: the lock state
  // comes with the answer, and nothing is ever unlocked by a search.
  VariantPtr reply;
  Attempt outcome = call(g_dbus_proxy_get_object_path(G_DBUS_PROXY(service_.get())), kServiceInterface, "SearchItems",
                         g_variant_new("(@a{ss})", attributesOf(query)), G_VARIANT_TYPE("(aoao)"), false, &reply);
  if (outcome.status != errSecSuccess) return outcome;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(reply.get(), "(aoao)", &unlocked, &locked);
  std::vector<std::string> lockedMatches;
  const gchar* path = nullptr;
  while (g_variant_iter_next(unlocked, "&o", &path)) {
    if (std::string_view(path).starts_with(prefix)) matches->unlocked.emplace_back(path);
  }
  while (g_variant_iter_next(locked, "&o", &path)) {
    if (std::string_view(path).starts_with(prefix)) lockedMatches.emplace_back(path);
  }
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  if (lockedMatches.empty() && !matches->unlocked.empty()) return {};
  if (lockedMatches.empty()) {
    // Nothing matched: a locked collection must not pass for one without the
    // item, so its lock state is asked, on this path only.
    bool collectionIsLocked = false;
    if (Attempt outcome = collectionLocked(&collectionIsLocked); outcome.status != errSecSuccess) return outcome;
    if (!collectionIsLocked) return {};
    lockedMatches.push_back(collectionPath_);
  }
  if (!interactionAllowed_) return {errSecInteractionNotAllowed, true};
  if (Attempt outcome = unlock(lockedMatches); outcome.status != errSecSuccess) return outcome;
  for (std::string& path : lockedMatches) {
    if (path != collectionPath_) matches->unlocked.push_back(std::move(path));
  }
  return {};
}

OSStatus SecretServiceKeychain::setUserInteractionAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  interactionAllowed_ = allowed;
  return errSecSuccess;
}

OSStatus SecretServiceKeychain::copyMatching(const GenericPasswordQuery& query, bool returnData,
                                             std::optional<Bytes>* data) {
  std::lock_guard lock(mutex_);
  if (data != nullptr) data->reset();
  if (!carriable(query.service) || !carriable(query.account)) return errSecParam;
  return withService([&]() -> Attempt {
    Matches matches;
    if (Attempt outcome = search(query, &matches); outcome.status != errSecSuccess) return outcome;
    if (matches.unlocked.empty()) return {errSecItemNotFound, true};
    if (!returnData || data == nullptr) return {};
    const gchar* items[] = {matches.unlocked.front().c_str(), nullptr};
    VariantPtr reply;
    Attempt outcome = call(g_dbus_proxy_get_object_path(G_DBUS_PROXY(service_.get())), kServiceInterface, "GetSecrets",
                           g_variant_new("(^aoo)", items, secret_service_get_session_dbus_path(service_.get())),
                           G_VARIANT_TYPE("(a{o(oayays)})"), false, &reply);
    if (outcome.status != errSecSuccess) return outcome;
    VariantPtr secrets(g_variant_get_child_value(reply.get(), 0));
    VariantPtr encoded(g_variant_lookup_value(secrets.get(), items[0], G_VARIANT_TYPE("(oayays)")));
    reply.reset();
    if (!encoded) return {errSecInternalComponent, true};
    ValuePtr secret(secret_service_decode_dbus_secret(service_.get(), encoded.get()));
    if (!secret) return {errSecInternalComponent, true};
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(secret.get(), &length));
    data->emplace(bytes, bytes + length);
    return {};
  });
}

OSStatus SecretServiceKeychain::add(const GenericPasswordQuery& query, std::span<const uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (!carriable(query.service) || !carriable(query.account)) return errSecParam;
  return withService([&]() -> Attempt {
    // Nowhere to store: making a new default collection needs the user.
    if (collectionPath_.empty()) return {errSecNotAvailable, false};
    Matches matches;
    if (Attempt outcome = search(query, &matches); outcome.status != errSecSuccess) return outcome;
    // The service itself would add a second item with the same attributes.
    if (!matches.unlocked.empty()) return {errSecDuplicateItem, true};

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(query.service.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributesOf(query));
    ValuePtr secret = secretValueOf(value);
    VariantPtr encoded = encodedForSession(service_.get(), secret.get());
    secret.reset();
    if (!encoded) return {errSecInternalComponent, true};
    VariantPtr reply;
    Attempt outcome = call(collectionPath_, kCollectionInterface, "CreateItem",
                           g_variant_new("(a{sv}@(oayays)b)", &properties, encoded.get(), FALSE),
                           G_VARIANT_TYPE("(oo)"), true, &reply);
    if (outcome.status != errSecSuccess) return outcome;
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
    // A service that wants a prompt to store has stored nothing; with no one
    // to answer it, the item stays unwritten.
    if (std::string_view(prompt) != kNoPrompt) return {errSecInteractionNotAllowed, false};
    return {};
  });
}

OSStatus SecretServiceKeychain::update(const GenericPasswordQuery& query, std::span<const uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (!carriable(query.service) || !carriable(query.account)) return errSecParam;
  return withService([&]() -> Attempt {
    Matches matches;
    if (Attempt outcome = search(query, &matches); outcome.status != errSecSuccess) return outcome;
    if (matches.unlocked.empty()) return {errSecItemNotFound, true};
    ValuePtr secret = secretValueOf(value);
    VariantPtr encoded = encodedForSession(service_.get(), secret.get());
    secret.reset();
    if (!encoded) return {errSecInternalComponent, true};
    bool written = false;
    for (const std::string& path : matches.unlocked) {
      VariantPtr reply;
      Attempt outcome = call(path, kItemInterface, "SetSecret", g_variant_new("(@(oayays))", encoded.get()),
                             G_VARIANT_TYPE_UNIT, true, &reply);
      // Setting the same value again does no harm, but only the first item
      // may be retried without having been written.
      if (outcome.status != errSecSuccess) return {outcome.status, outcome.retryable && !written};
      written = true;
    }
    return {};
  });
}

OSStatus SecretServiceKeychain::remove(const GenericPasswordQuery& query) {
  std::lock_guard lock(mutex_);
  if (!carriable(query.service) || !carriable(query.account)) return errSecParam;
  return withService([&]() -> Attempt {
    Matches matches;
    if (Attempt outcome = search(query, &matches); outcome.status != errSecSuccess) return outcome;
    if (matches.unlocked.empty()) return {errSecItemNotFound, true};
    bool deleted = false;
    for (const std::string& path : matches.unlocked) {
      VariantPtr reply;
      Attempt outcome = call(path, kItemInterface, "Delete", nullptr, G_VARIANT_TYPE("(o)"), true, &reply);
      if (outcome.status != errSecSuccess) return {outcome.status, outcome.retryable && !deleted};
      const gchar* prompt = nullptr;
      g_variant_get(reply.get(), "(&o)", &prompt);
      if (std::string_view(prompt) != kNoPrompt) return {errSecInteractionNotAllowed, false};
      deleted = true;
    }
    return {};
  });
}

std::unique_ptr<Keychain> userKeychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace platform::security
