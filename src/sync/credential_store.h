// The scanner API key in the desktop's Secret Service (libsecret): one item with the
// attributes service "in.quorvane.scan" and account "org_scanner_api_key". The key is never
// logged, returned by a command, written to the database or put into an error text.
// Blocking calls; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::sync {

inline constexpr const char* kCredentialService = "in.quorvane.scan";
inline constexpr const char* kCredentialAccount = "org_scanner_api_key";
inline constexpr const char* kEmptyApiKey = "API key cannot be empty";
inline constexpr const char* kNoSecretService =
    "Pairing needs a Secret Service such as GNOME Keyring or KWallet; none is running on this "
    "desktop";

// Whether a Secret Service can be reached now: the session bus is there and the service's name
// is owned or can be started on it. Answers within about a second and never starts anything;
// the reason is kNoSecretService when it cannot.
struct KeyStoreState {
  bool available = false;
  std::string reason;
};
KeyStoreState key_store_state();

// The stored key; nullopt when there is no item or its value is blank. Errors: "failed to
// initialize OS credential store" when no Secret Service can be reached, "failed to read
// scanner API key from credential store".
Result<std::optional<std::string>> read_api_key();

// Stores the key without its surrounding white space. Errors: "API key cannot be empty",
// "failed to initialize OS credential store", "failed to persist scanner API key in the
// Secret Service".
Result<void> store_api_key(std::string_view key);

// Deletes the item; none stored counts as success. Errors: "failed to initialize OS
// credential store", "failed to clear scanner API key".
Result<void> clear_api_key();

// For tests: makes the next call of `call` fail as the Secret Service failing it would (a
// locked collection, a refused prompt, the service gone between two calls), with that call's
// own message. One failure per request; the calls are counted across threads.
enum class KeyStoreCall { kRead, kStore, kClear };
void fail_next_key_store_call(KeyStoreCall call);

}  // namespace qv::sync
