#include "platform/security/keyring_library.h"

#include <dlfcn.h>

#include "platform/security/system_library.h"

namespace platform::security::glib {

namespace {

void discardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

const KeyringLibrary* load() {
  // libsecret needs GLib, GObject and GIO, so they come with it.
  void* handle = openSystemLibrary("libsecret-1.so.0");
  if (handle == nullptr) return nullptr;
  static KeyringLibrary table;
  bool complete = true;
#define QUOR_KEYRING_RESOLVE(name)                                        \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
  complete = complete && table.name != nullptr;
  QUOR_KEYRING_FUNCTIONS(QUOR_KEYRING_RESOLVE)
#undef QUOR_KEYRING_RESOLVE
  if (!complete) return nullptr;

  // The product never writes to standard error.
  for (const char* domain : {"libsecret", "GLib", "GLib-GIO", "GLib-GObject"}) {
    table.g_log_set_handler(domain,
                            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                            discardLog, nullptr);
  }
  // Registers the service's error names, so that a refusal such as
  // "IsLocked" arrives as libsecret's error code.
  (void)table.secret_error_get_quark();
  return &table;
}

}  // namespace

const KeyringLibrary* keyringLibrary() {
  static const KeyringLibrary* const loaded = load();
  return loaded;
}

}  // namespace platform::security::glib
