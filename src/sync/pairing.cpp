#include "sync/pairing.h"

#include "core/text.h"
#include "sync/bootstrap.h"
#include "sync/credential_store.h"

namespace qv::sync {

namespace {

constexpr const char* kApiBaseUrl = "api_base_url";
constexpr const char* kOrgName = "org_name";
constexpr const char* kOrgIsBoard = "org_is_board";

// A setting's value, "" when it has no row.
Result<std::string> setting_or_empty(db::Database& db, const char* key) {
  auto value = db::get_setting(db, key);
  if (!value) return value.error();
  return value->value_or("");
}

// Sends the bootstrap request and answers the reply's whole body once its status is 2xx.
Result<std::string> fetch_bootstrap(const std::string& base_url, std::string_view api_key,
                                    const HttpLimits& limits) {
  auto client = HttpClient::create(limits);
  if (!client) return client.error();
  const std::string url = join_url(base_url, kBootstrapPath);
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  // A redirect is the reply: the address the operator typed is the server, or pairing fails.
  request.follow_redirects = false;
  auto reply = client->send(request);
  if (!reply) {
    Error failed("network error calling " + url);
    failed.cause = reply.error().cause;
    return failed;
  }
  if (reply->status < 200 || reply->status > 299) {
    // A body cut off on the way counts as empty.
    const std::string_view body = reply->body_complete ? reply->body : std::string_view();
    return Error("Quorvane bootstrap failed (" + status_text(reply->status) +
                 "): " + body_text(body));
  }
  // A body cut off on the way cannot be decoded, whatever part of it arrived.
  if (!reply->body_complete) return Error(kInvalidBootstrap, "reply body cut off");
  return std::move(reply->body);
}

}  // namespace

Result<PairingStatus> get_pairing_status(db::Database& db) {
  PairingStatus status;
  // Without a Secret Service there is no key to read, and asking would wait on a bus that is
  // not there: the station is simply not paired, and says why.
  const KeyStoreState store = key_store_state();
  std::optional<std::string> key;
  if (store.available) {
    auto read = read_api_key();
    if (!read) return read.error();
    key = std::move(*read);
  } else {
    status.key_store = "unavailable";
    status.key_store_reason = store.reason;
  }
  for (auto [name, field] :
       {std::pair{kApiBaseUrl, &status.api_base_url}, std::pair{kOrgName, &status.org_name}}) {
    auto value = setting_or_empty(db, name);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  auto board = setting_or_empty(db, kOrgIsBoard);
  if (!board) return board.error();
  status.is_board = *board == "true";
  auto papers = db::list_cached_papers(db);
  if (!papers) return papers.error();
  status.papers = std::move(*papers);
  auto centers = db::list_cached_centers(db);
  if (!centers) return centers.error();
  status.centers = std::move(*centers);
  status.paired = key.has_value() && !status.api_base_url.empty();
  return status;
}

Result<PairingStatus> pair_station(db::Database& db, std::string_view api_base_url,
                                   std::string_view pasted_key, const HttpLimits& limits) {
  if (const KeyStoreState store = key_store_state(); !store.available) return Error(store.reason);
  const std::string base_url = trim_white_space(api_base_url);
  // A pasted key often carries a space or a line break: the key sent and the key stored are
  // the same trimmed text.
  const std::string api_key = trim_white_space(pasted_key);
  if (api_key.empty()) return Error(kEmptyApiKey);
  auto body = fetch_bootstrap(base_url, api_key, limits);
  if (!body) return body.error();
  auto reply = parse_bootstrap(*body);
  if (!reply) return reply.error();

  // Each step stands on its own: a failure leaves what the earlier steps stored.
  if (auto stored = store_api_key(api_key); !stored) return stored.error();
  const std::pair<const char*, std::string> settings[] = {
      {kApiBaseUrl, base_url},
      {kOrgName, reply->org_name},
      {kOrgIsBoard, reply->is_board ? "true" : "false"},
  };
  for (const auto& [key, value] : settings) {
    if (auto written = db::set_setting(db, key, value); !written) return written.error();
  }
  if (auto replaced = db::replace_cached_lists(db, reply->papers, reply->centers); !replaced) {
    return replaced.error();
  }
  return get_pairing_status(db);
}

Result<void> unpair_station(db::Database& db) {
  if (auto cleared = clear_api_key(); !cleared) return cleared;
  return db::set_setting(db, kApiBaseUrl, "");
}

}  // namespace qv::sync
