#include "support/org_server.h"

#include <strings.h>

#include <stdexcept>

namespace qv::test {

std::optional<std::string> OrgServer::Received::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

OrgServer::OrgServer() {
  // Idle keep-alive connections must not hold the server's stop for long.
  server_.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
}

OrgServer::~OrgServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void OrgServer::answer(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  script_[{method, path}].pending.push_back(std::move(reply));
}

void OrgServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server_.is_running()) throw std::runtime_error("the organisation's stand-in did not start");
}

std::string OrgServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<OrgServer::Received> OrgServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void OrgServer::handle(const httplib::Request& request, httplib::Response& response) {
  Reply reply;
  {
    std::unique_lock lock(mu_);
    Received& seen = received_.emplace_back();
    seen.method = request.method;
    seen.path = request.path;
    seen.headers.assign(request.headers.begin(), request.headers.end());
    seen.body = request.body;

    auto route = script_.find({request.method, request.path});
    if (route == script_.end()) {
      response.status = 404;
      response.set_content("no scripted answer for " + request.method + " " + request.path,
                           "text/plain");
      return;
    }
    Route& script = route->second;
    if (!script.pending.empty()) {
      script.last = std::move(script.pending.front());
      script.pending.pop_front();
    }
    reply = script.last;
    if (reply.delay.count() > 0) {
      stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (!reply.drop_mid_body && reply.stall_mid_body.count() == 0) {
    response.set_content(reply.body, reply.content_type);
    return;
  }
  std::string body = reply.body;
  if (body.size() < 1024) body.resize(1024, ' ');
  // The provider writes the first half, waits out any stall, and then fails, which makes the
  // server close the connection with the announced length unmet.
  response.set_content_provider(
      body.size(), reply.content_type,
      [this, body, stall = reply.stall_mid_body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) {
          std::unique_lock lock(mu_);
          stopping_cv_.wait_for(lock, stall, [this] { return stopping_; });
          return false;
        }
        sink.write(body.data(), body.size() / 2);
        return true;
      });
}

}  // namespace qv::test
