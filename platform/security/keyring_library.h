// The keyring stack (libsecret, with GLib, GObject and GIO under it), loaded
// on the first keychain call instead of at program start, and only from the
// system's library folders. The Secret Service keychain and its handles call
// these libraries through the table below; no program links them.
// Thread-safety: keyringLibrary() may be called from any thread; the table is
// filled once and only read afterwards.
#pragma once

// The D-Bus path functions of libsecret (secrets by object path, unlocking by
// path, and the session's secret encoding) are marked as subject to change;
// they have been stable for many releases and spare a proxy per object.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace platform::security::glib {

// Every function of the stack that this layer calls, by its C name.
#define QUOR_KEYRING_FUNCTIONS(X)                                                                        \
  X(g_dbus_connection_call_sync) X(g_dbus_error_quark) X(g_dbus_proxy_get_connection)                    \
  X(g_dbus_proxy_get_name_owner) X(g_dbus_proxy_get_object_path) X(g_dbus_proxy_set_default_timeout)    \
  X(g_error_free) X(g_free) X(g_hash_table_unref) X(g_io_error_quark) X(g_list_free_full)                \
  X(g_log_set_handler) X(g_object_unref) X(g_strfreev) X(g_utf8_validate) X(g_variant_builder_add)       \
  X(g_variant_builder_clear) X(g_variant_builder_end) X(g_variant_builder_init) X(g_variant_get)         \
  X(g_variant_get_boolean) X(g_variant_get_child_value) X(g_variant_get_uint64) X(g_variant_is_floating) \
  X(g_variant_is_of_type) X(g_variant_iter_free) X(g_variant_iter_next) X(g_variant_lookup_value)        \
  X(g_variant_new) X(g_variant_new_string) X(g_variant_ref_sink) X(g_variant_unref)                      \
  X(secret_error_get_quark) X(secret_service_decode_dbus_secret) X(secret_service_disconnect)            \
  X(secret_service_encode_dbus_secret) X(secret_service_ensure_session_sync) X(secret_service_get_sync)  \
  X(secret_service_get_session_dbus_path) X(secret_service_unlock_dbus_paths_sync) X(secret_value_get)   \
  X(secret_value_new) X(secret_value_unref)

struct KeyringLibrary {
#define QUOR_KEYRING_MEMBER(name) decltype(&::name) name = nullptr;
  QUOR_KEYRING_FUNCTIONS(QUOR_KEYRING_MEMBER)
#undef QUOR_KEYRING_MEMBER
};

// The table, loading the stack on the first call; nullptr when it cannot be
// loaded (not installed, found only outside the system's library folders, or
// missing a function). GLib's and libsecret's log messages are routed away
// from standard error as soon as it is loaded.
const KeyringLibrary* keyringLibrary();

// The loaded table. REQUIRES: keyringLibrary() returned non-null before.
inline const KeyringLibrary& lib() { return *keyringLibrary(); }

}  // namespace platform::security::glib
