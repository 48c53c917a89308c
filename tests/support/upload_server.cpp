#include "support/upload_server.h"

#include <utility>

namespace qv::test {
UploadServer::Reply UploadServer::upload_reply(const Exchange& prepare) const {
  const nlohmann::json item = prepare.json().at("items").at(0);
  const std::string hash = item.at("contentHash").get<std::string>();
  const std::string name = item.at("fileName").get<std::string>();
  return {200, prepare_reply("UPLOAD", "sheet-" + hash,
                             storage_url(name) + "?X-Goog-Expires=900&X-Goog-Signature=" + hash)};
}

std::optional<std::string> UploadServer::Exchange::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

nlohmann::json UploadServer::Exchange::json() const {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

UploadServer::UploadServer() {
  auto& routes = server_.routes();
  routes.Post(kPreparePath, [this](const httplib::Request& request, httplib::Response& response) {
    serve(script_for("POST", kPreparePath), request, response);
  });
  routes.Post(kCommitPath, [this](const httplib::Request& request, httplib::Response& response) {
    serve(script_for("POST", kCommitPath), request, response);
  });
  routes.Put(R"(/storage/.+)",
             [this](const httplib::Request& request, httplib::Response& response) {
               serve(script_for("PUT", request.path), request, response);
             });
  server_.start();
}

UploadServer::~UploadServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
}

void UploadServer::on_prepare(Script script) {
  std::lock_guard lock(mu_);
  prepare_ = std::move(script);
}

void UploadServer::on_put(Script script) {
  std::lock_guard lock(mu_);
  put_ = std::move(script);
}

void UploadServer::on_commit(Script script) {
  std::lock_guard lock(mu_);
  commit_ = std::move(script);
}

std::string UploadServer::base_url() const {
  return server_.url("");
}

std::string UploadServer::storage_url(const std::string& name) const {
  return base_url() + kStoragePrefix + name;
}

std::vector<UploadServer::Exchange> UploadServer::requests() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

std::vector<UploadServer::Exchange> UploadServer::requests_to(const std::string& path) const {
  std::vector<Exchange> found;
  for (auto& exchange : requests()) {
    if (exchange.path == path) found.push_back(std::move(exchange));
  }
  return found;
}

std::vector<UploadServer::Exchange> UploadServer::puts() const {
  std::vector<Exchange> found;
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

UploadServer::Script UploadServer::script_for(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  if (path == kPreparePath) {
    if (prepare_) return prepare_;
    return [this](const Exchange& request) { return upload_reply(request); };
  }
  const Script& chosen = method == "PUT" ? put_ : commit_;
  if (chosen) return chosen;
  return [](const Exchange&) { return Reply{200, "{}"}; };
}

void UploadServer::serve(const Script& script, const httplib::Request& request,
                         httplib::Response& response) {
  Exchange exchange{request.method, request.path, request.target, request.headers, request.body};
  {
    std::lock_guard lock(mu_);
    exchanges_.push_back(exchange);
  }
  const Reply reply = script(exchange);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.drop) {
    // Announces a longer body than it produces: the connection closes once `body` is sent.
    response.set_content_provider(
        reply.body.size() + 1024, "application/json",
        [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0 || body.empty()) return false;
          sink.write(body.data(), body.size());
          return true;
        });
    return;
  }
  response.set_content(reply.body, "application/json");
}

}  // namespace qv::test
