// Pairing the station with an organisation's server: the bootstrap request that proves the
// server address and API key, the key kept in the Secret Service, the organisation's name,
// board flag and cached lists in the database, and the pairing status read back from both.
// Each store step takes the `db` lock for its own statements only, never across a request.
#pragma once

#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "db/store.h"
#include "sync/http_client.h"

namespace qv::sync {

// Paired exactly when a key is stored and "api_base_url" is not empty; papers ordered by
// title, centres by name. Without a Secret Service it answers at once, not paired, with
// `key_store` "unavailable" and the reason, reading no key.
Result<PairingStatus> get_pairing_status(db::Database& db);

// Sends GET {base}/v1/scanner/bootstrap with the key, then stores the key, "api_base_url"
// (trimmed), "org_name", "org_is_board" and the cached lists, and answers the new status. The
// key is trimmed of surrounding white space first: that is the key sent and stored. A
// redirect is not followed: it fails the bootstrap with its status. Errors are the station's
// messages alone (the Secret Service's absence, "API key cannot be empty", "network error
// calling {url}", "Quorvane bootstrap failed ({status}): {body}", "invalid bootstrap JSON
// from Quorvane", the credential store's and the database's); what earlier steps stored stays
// stored.
Result<PairingStatus> pair_station(db::Database& db, std::string_view api_base_url,
                                   std::string_view api_key, const HttpLimits& limits = {});

// Clears the key and empties "api_base_url"; the organisation's name, flag and lists stay.
Result<void> unpair_station(db::Database& db);

}  // namespace qv::sync
