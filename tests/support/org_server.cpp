/*
 * Answers HTTP requests from per-route scripts and keeps a record of what was asked. Catch-all
 * routes on the LocalServer send each GET, POST and PUT to handle(), which records the request,
 * picks a reply through route_for() and sends it whole, late or cut short. The test's threads and
 * the server's threads share routes_, received_ and stopping_ under mu_. Held-back replies sleep
 * on stopping_cv_, which the destructor signals before the server member is destroyed.
 */
#include "support/org_server.h"

#include <cctype>

namespace qv::test {

std::optional<std::string> OrgServer::Received::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

nlohmann::json OrgServer::Received::json() const {
  // The false argument turns off exceptions, so bad input comes back as a discarded value, which
  // is turned into null here.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

OrgServer::OrgServer() {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  auto& routes = server_.routes();
  routes.Get(".*", handler);
  routes.Post(".*", handler);
  routes.Put(".*", handler);
}

OrgServer::~OrgServer() {
  {
    // The flag changes under the lock so that a handler which has just tested it, but is not yet
    // asleep, cannot miss the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
}

void OrgServer::answer(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[{method, path}].pending.push_back(std::move(reply));
}

void OrgServer::on(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  routes_[{method, path}].script = std::move(script);
}

void OrgServer::start() {
  server_.start();
}

std::vector<OrgServer::Received> OrgServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<OrgServer::Received> OrgServer::received_at(const std::string& path) const {
  std::vector<Received> found;
  for (auto& request : received()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

// The caller must hold mu_, since this walks routes_ and returns a pointer into it.
OrgServer::Route* OrgServer::route_for(const std::string& method, const std::string& path) {
  if (auto exact = routes_.find({method, path}); exact != routes_.end()) return &exact->second;
  Route* found = nullptr;
  std::size_t longest = 0;
  for (auto& [key, route] : routes_) {
    const auto& [route_method, pattern] = key;
    if (route_method != method || pattern.empty() || pattern.back() != '*') continue;
    const std::size_t prefix = pattern.size() - 1;
    if (prefix >= longest && path.compare(0, prefix, pattern, 0, prefix) == 0) {
      found = &route;
      longest = prefix;
    }
  }
  return found;
}

void OrgServer::handle(const httplib::Request& request, httplib::Response& response) {
  Received seen{request.method, request.path, request.target, request.headers, request.body};
  std::optional<Reply> fixed;
  Script script;
  {
    std::lock_guard lock(mu_);
    // Recording and choosing the reply share one lock, so simultaneous requests take pending
    // replies in the order in which they are recorded.
    received_.push_back(seen);
    if (Route* route = route_for(request.method, request.path)) {
      if (!route->pending.empty()) {
        // With A and B queued and no script, three requests get A, B and B. Once a script is set,
        // it takes over from the repeat of B.
        route->last = std::move(route->pending.front());
        route->pending.pop_front();
        fixed = route->last;
      } else if (route->script) {
        script = route->script;
      } else {
        fixed = route->last;
      }
    }
  }
  if (!fixed && !script) {
    response.status = 404;
    response.set_content("no scripted answer for " + request.method + " " + request.path,
                         "text/plain");
    return;
  }
  // The script runs without the lock: it may read the record or script other routes.
  const Reply reply = fixed ? *fixed : script(seen);
  if (reply.delay.count() > 0) {
    // Waiting releases mu_, so other requests are handled during the delay.
    std::unique_lock lock(mu_);
    stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.drop) {
    // Announces a longer body than it produces: the connection closes once `body` is sent.
    response.set_content_provider(
        reply.body.size() + 1024, reply.content_type,
        [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The second call comes with an offset past zero and fails, which ends the reply; an
          // empty body fails on the first call.
          if (offset > 0 || body.empty()) return false;
          sink.write(body.data(), body.size());
          return true;
        });
    return;
  }
  if (!reply.drop_mid_body && reply.stall_mid_body.count() == 0) {
    response.set_content(reply.body, reply.content_type);
    return;
  }
  // The provider runs after handle() has returned, so it captures its own copy of the body. A
  // 10-byte body is padded to 1024 and 512 bytes are sent: the text arrives whole, yet the
  // announced length is not met.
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

nlohmann::json question_paper(const std::string& id, const std::string& subject) {
  // A shorter subject gives a shorter code. The cast below is needed because toupper is undefined
  // for negative char values.
  std::string code = subject.substr(0, 3);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {{"id", id},          {"title", subject}, {"subjectCode", code}, {"subjectName", subject},
          {"className", "12"}, {"paperSet", "A"}};
}

nlohmann::json bootstrap_reply(const std::string& org_name, nlohmann::json papers) {
  // The extra braces around the centre make an array with one object; without them nlohmann::json
  // would build a plain object from the three pairs.
  return {
      {"ok", true},
      {"org",
       {{"orgId", "o-1"}, {"name", org_name}, {"isBoard", true}, {"studentNameSource", "roster"}}},
      {"scanningCenters", {{{"id", "c-1"}, {"name", "Hall"}, {"code", "H"}}}},
      {"questionPapers", std::move(papers)},
      {"maxPdfBytes", 52428800},
      {"maxBatchSize", 25}};
}

}  // namespace qv::test
