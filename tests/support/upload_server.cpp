/*
 * Gives the upload endpoints working replies before the server starts listening, and builds
 * prepare's answer from the request itself. The item's hash goes into both the sheet id and the
 * signed URL's query, so a later PUT or commit can be traced back to its item.
 */
#include "support/upload_server.h"

namespace qv::test {

UploadServer::UploadServer() {
  on_prepare([this](const Exchange& request) { return upload_reply(request); });
  on_put([](const Exchange&) { return Reply{200, "{}"}; });
  on_commit([](const Exchange&) { return Reply{200, "{}"}; });
  start();
}

UploadServer::Reply UploadServer::upload_reply(const Exchange& prepare) const {
  // Reads the first item only; at() throws when the list is empty or a field is missing, so no
  // made-up reply goes out.
  const nlohmann::json item = prepare.json().at("items").at(0);
  const std::string hash = item.at("contentHash").get<std::string>();
  const std::string name = item.at("fileName").get<std::string>();
  return {200, prepare_reply("UPLOAD", "sheet-" + hash,
                             storage_url(name) + "?X-Goog-Expires=900&X-Goog-Signature=" + hash)};
}

std::vector<UploadServer::Exchange> UploadServer::puts() const {
  std::vector<Exchange> found;
  // requests() returns a copy, so moving entries out of it leaves the server's own record intact.
  for (auto& exchange : requests()) {
    if (exchange.method == "PUT") found.push_back(std::move(exchange));
  }
  return found;
}

std::string UploadServer::prepare_reply(const std::string& status, const std::string& sheet_id,
                                        const std::string& signed_url, const std::string& reason) {
  nlohmann::json result = {{"status", status}};
  if (!sheet_id.empty()) result["sheetId"] = sheet_id;
  if (!signed_url.empty()) result["signedUploadUrl"] = signed_url;
  if (!reason.empty()) result["reason"] = reason;
  return nlohmann::json{{"results", nlohmann::json::array({result})}}.dump();
}

}  // namespace qv::test
