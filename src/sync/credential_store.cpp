#include "sync/credential_store.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/text.h"

namespace qv::sync {

namespace {

constexpr const char* kInitFailed = "failed to initialize OS credential store";
constexpr const char* kReadFailed = "failed to read scanner API key from credential store";
constexpr const char* kWriteFailed = "failed to persist scanner API key in the Secret Service";
constexpr const char* kClearFailed = "failed to clear scanner API key";
constexpr const char* kItemLabel = "Quorvane scanner API key";

// The item's schema. The schema name is not matched, so the item is found by its two
// attributes alone, as other Secret Service clients look it up.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {"in.quorvane.scan.ApiKey",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// A GError that frees itself; `out()` is handed to the call that may set it.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }

  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }
  // The library's message, kept as the cause under the station's own text.
  Error as(const char* message) const {
    return error_ != nullptr ? Error(message, error_->message) : Error(message);
  }

 private:
  GError* error_ = nullptr;
};

struct SecretFree {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};
using SecretText = std::unique_ptr<gchar, SecretFree>;

// Reaches the Secret Service over the session bus; libsecret keeps the connection for the
// later calls of this process.
Result<void> connect() {
  GErrorSlot error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
  if (service == nullptr || error.set()) {
    if (service != nullptr) g_object_unref(service);
    return error.as(kInitFailed);
  }
  g_object_unref(service);
  return {};
}

// Failures asked for by fail_next_key_store_call, one bit per call.
std::atomic<unsigned> g_failing{0};

bool take_failure(KeyStoreCall call) {
  const unsigned bit = 1U << static_cast<unsigned>(call);
  return (g_failing.fetch_and(~bit) & bit) != 0;
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr int kBusTimeoutMs = 1000;

// The session bus's address as D-Bus clients find it, without autolaunching one: the
// environment's, else the user's runtime folder's socket; empty when there is none.
std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

// True when the bus answers `method` with a reply for which `found` holds, within a second.
bool bus_says(GDBusConnection* bus, const char* method, GVariant* parameters,
              bool (*found)(GVariant* reply)) {
  GErrorSlot error;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, error.out());
  if (reply == nullptr) return false;
  const bool yes = found(reply);
  g_variant_unref(reply);
  return yes;
}

}  // namespace

void fail_next_key_store_call(KeyStoreCall call) {
  g_failing.fetch_or(1U << static_cast<unsigned>(call));
}

KeyStoreState key_store_state() {
  const std::string address = session_bus_address();
  if (address.empty()) return {false, kNoSecretService};
  GErrorSlot error;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  if (bus == nullptr) return {false, kNoSecretService};
  const bool owned = bus_says(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName),
                              [](GVariant* reply) {
                                gboolean has = FALSE;
                                g_variant_get(reply, "(b)", &has);
                                return has == TRUE;
                              });
  const bool startable =
      owned || bus_says(bus, "ListActivatableNames", nullptr, [](GVariant* reply) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        bool listed = false;
        const gchar* name = nullptr;
        while (g_variant_iter_loop(names, "&s", &name)) {
          listed = listed || std::string_view(name) == kSecretsName;
        }
        g_variant_iter_free(names);
        return listed;
      });
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!startable) return {false, kNoSecretService};
  return {true, {}};
}

Result<std::optional<std::string>> read_api_key() {
  if (auto connected = connect(); !connected) return connected.error();
  if (take_failure(KeyStoreCall::kRead)) return Error(kReadFailed, "failure asked for by a test");
  GErrorSlot error;
  SecretText secret(secret_password_lookup_sync(api_key_schema(), nullptr, error.out(), "service",
                                                kCredentialService, "account", kCredentialAccount,
                                                nullptr));
  if (error.set()) return error.as(kReadFailed);
  if (secret == nullptr) return std::optional<std::string>();
  // A value of white space only counts as no key; any other value is returned as stored.
  if (trim_white_space(secret.get()).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(secret.get()));
}

namespace {

// Deletes items that carry the key's two attributes under another schema name (stored by
// another program), which storing does not replace and a lookup could return instead.
Result<void> remove_foreign_items() {
  GErrorSlot error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
  if (service == nullptr) return error.as(kWriteFailed);
  GHashTable* attributes = secret_attributes_build(api_key_schema(), "service", kCredentialService,
                                                   "account", kCredentialAccount, nullptr);
  GList* items = secret_service_search_sync(service, api_key_schema(), attributes,
                                            SECRET_SEARCH_ALL, nullptr, error.out());
  g_hash_table_unref(attributes);
  Result<void> result;
  if (error.set()) result = error.as(kWriteFailed);
  for (GList* l = items; l != nullptr && result.ok(); l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    GHashTable* found = secret_item_get_attributes(item);
    const auto* schema = static_cast<const char*>(g_hash_table_lookup(found, "xdg:schema"));
    const bool ours = schema != nullptr && std::string_view(schema) == api_key_schema()->name;
    g_hash_table_unref(found);
    if (ours) continue;
    GErrorSlot deleted;
    if (!secret_item_delete_sync(item, nullptr, deleted.out())) result = deleted.as(kWriteFailed);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return result;
}

}  // namespace

Result<void> store_api_key(std::string_view key) {
  const std::string trimmed = trim_white_space(key);
  if (trimmed.empty()) return Error(kEmptyApiKey);
  if (auto connected = connect(); !connected) return connected;
  if (take_failure(KeyStoreCall::kStore)) return Error(kWriteFailed, "failure asked for by a test");
  // Stored first, so that a failure leaves the previous key in place.
  GErrorSlot error;
  const gboolean stored = secret_password_store_sync(
      api_key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, trimmed.c_str(), nullptr,
      error.out(), "service", kCredentialService, "account", kCredentialAccount, nullptr);
  if (!stored || error.set()) return error.as(kWriteFailed);
  return remove_foreign_items();
}

Result<void> clear_api_key() {
  if (auto connected = connect(); !connected) return connected;
  if (take_failure(KeyStoreCall::kClear)) return Error(kClearFailed, "failure asked for by a test");
  GErrorSlot error;
  // False without an error means there was no item, which is what was asked for.
  secret_password_clear_sync(api_key_schema(), nullptr, error.out(), "service", kCredentialService,
                             "account", kCredentialAccount, nullptr);
  if (error.set()) return error.as(kClearFailed);
  return {};
}

}  // namespace qv::sync
