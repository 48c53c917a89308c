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

}  // namespace qv::sync
