#include "sync/credential_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "core/text.h"

namespace qv::sync {

namespace {

constexpr const char* kInitFailed = "failed to initialize OS credential store";
constexpr const char* kReadFailed = "failed to read scanner API key from credential store";
constexpr const char* kWriteFailed = "failed to persist scanner API key in the Secret Service";
constexpr const char* kClearFailed = "failed to clear scanner API key";
constexpr const char* kEmptyKey = "API key cannot be empty";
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

}  // namespace

Result<std::optional<std::string>> read_api_key() {
  if (auto connected = connect(); !connected) return connected.error();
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

Result<void> store_api_key(std::string_view key) {
  const std::string trimmed = trim_white_space(key);
  if (trimmed.empty()) return Error(kEmptyKey);
  if (auto connected = connect(); !connected) return connected;
  // Another program may have stored an item with the same attributes under another schema
  // name, which storing would not replace: remove every such item first, so one remains.
  {
    GErrorSlot error;
    secret_password_clear_sync(api_key_schema(), nullptr, error.out(), "service",
                               kCredentialService, "account", kCredentialAccount, nullptr);
    if (error.set()) return error.as(kWriteFailed);
  }
  GErrorSlot error;
  const gboolean stored = secret_password_store_sync(
      api_key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, trimmed.c_str(), nullptr,
      error.out(), "service", kCredentialService, "account", kCredentialAccount, nullptr);
  if (!stored || error.set()) return error.as(kWriteFailed);
  return {};
}

Result<void> clear_api_key() {
  if (auto connected = connect(); !connected) return connected;
  GErrorSlot error;
  // False without an error means there was no item, which is what was asked for.
  secret_password_clear_sync(api_key_schema(), nullptr, error.out(), "service", kCredentialService,
                             "account", kCredentialAccount, nullptr);
  if (error.set()) return error.as(kClearFailed);
  return {};
}

}  // namespace qv::sync
