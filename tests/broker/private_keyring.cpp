/*
 * Looks at the keyring from outside the broker along three routes: libsecret for the stored
 * values, the session bus and /proc for process ids, and inotify for the daemon's file writes. The
 * searches share libsecret's cached connection, which forgetKeyringConnection() drops, while a
 * KeyringFileWatch owns its descriptor and hands out events that its static methods classify.
 */
#include "tests/broker/private_keyring.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace broker_test {

std::vector<std::string> keyringValues(const std::string& service, const std::string& account, KeyringItems which) {
  // The table has no destroy functions and only borrows the strings, which outlive the synchronous
  // search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  // SECRET_SEARCH_ALL is what makes duplicates visible, since a search otherwise returns one
  // match. Without the unlock flag, locked items stay locked.
  GList* items = secret_service_search_sync(nullptr, &keyringItemSchema(which), attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  std::vector<std::string> values;
  if (error != nullptr) {
    ADD_FAILURE() << "keyring search: " << error->message;
    g_error_free(error);
    return values;
  }
  for (GList* item = items; item != nullptr; item = item->next) {
    SecretValue* secret = secret_item_get_secret(static_cast<SecretItem*>(item->data));
    if (secret == nullptr) {
      values.emplace_back("(no secret)");
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    // Passing the length keeps zero bytes inside a secret.
    values.emplace_back(bytes, length);
    secret_value_unref(secret);
  }
  g_list_free_full(items, g_object_unref);
  return values;
}

void forgetKeyringConnection() { secret_service_disconnect(); }

pid_t keyringDaemon() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return -1;
  }
  // The bus answers this call itself, so asking does not start a daemon; a name without an owner
  // comes back as an error and gives -1.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Compares resolved paths, and canonical() throws when the program does not exist. Entries of
// /proc without a readable exe link, such as plain files or processes that have just ended, set
// the error code and are passed over.
pid_t processRunning(const std::filesystem::path& program) {
  const std::filesystem::path wanted = std::filesystem::canonical(program);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && executable == wanted) return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
  }
  return -1;
}

KeyringFileWatch::KeyringFileWatch(uint32_t mask) {
  const char* data = std::getenv("XDG_DATA_HOME");
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The null check comes first because building a std::string from a null pointer is undefined.
  watching_ = data != nullptr && fd_ >= 0 &&
              inotify_add_watch(fd_, (std::string(data) + "/keyrings").c_str(), mask) >= 0;
}

KeyringFileWatch::~KeyringFileWatch() {
  if (fd_ >= 0) close(fd_);
}

std::vector<KeyringFileWatch::Event> KeyringFileWatch::take() {
  std::vector<Event> events;
  alignas(inotify_event) char buffer[4096];
  const ssize_t got = read(fd_, buffer, sizeof buffer);
  for (ssize_t offset = 0; got > 0 && offset < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    // Records vary in size: a 16-byte header with a len of 16 puts the next one 32 bytes on. That
    // length includes zero padding, which the conversion to std::string below drops.
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    events.push_back({event->mask, event->len > 0 ? std::string(event->name) : std::string()});
  }
  return events;
}

bool KeyringFileWatch::startsWrite(const Event& event) {
  return (event.mask & IN_CREATE) != 0 && event.name.starts_with(".temp-");
}

bool KeyringFileWatch::finishesWrite(const Event& event) {
  return (event.mask & IN_MOVED_TO) != 0 && event.name == "login.keyring";
}

}  // namespace broker_test
