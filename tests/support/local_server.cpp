/*
 * Runs an httplib server on a thread of its own and keeps a copy of each request passed to its
 * logger. The constructor sets up files, thread pool and logger; start() binds, launches the
 * thread and waits until it runs; the destructor stops and joins it. record() fills requests_
 * under mu_ and signals arrived_, on which wait_for() sleeps.
 */
#include "support/local_server.h"

#include <stdexcept>

namespace qv::test {

LocalServer::LocalServer(const std::filesystem::path& root) {
  if (!root.empty() && !server_.set_mount_point("/", root.string())) {
    throw std::runtime_error("cannot serve " + root.string());
  }
  // Each open event stream holds a thread; idle keep-alive connections must not hold the
  // others for long.
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.set_keep_alive_timeout(1);
  server_.set_logger(
      [this](const httplib::Request& request, const httplib::Response&) { record(request); });
}

LocalServer::~LocalServer() {
  // Set before the stop and the join, so that handlers polling closing() can return; a handler
  // still running would hold up the join.
  closing_ = true;
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void LocalServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Polls up to 500 times at 10 ms, so a start gets about 5 seconds.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server_.is_running()) throw std::runtime_error("the test server did not start");
}

std::string LocalServer::url(const std::string& path_and_more) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_more;
}

void LocalServer::record(const httplib::Request& request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back({request.method, request.path, request.body});
  }
  arrived_.notify_all();
}

std::optional<LocalServer::Request> LocalServer::wait_for(const std::string& path,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Request> found;
  // The predicate scans the whole record before the first sleep, so a request that came before
  // this call is found at once.
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& request : requests_) {
      if (request.path == path) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<LocalServer::Request> LocalServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace qv::test
