// A small HTTP server on 127.0.0.1 for window and page tests: serves a folder of page files,
// takes the test's own routes, and records every request it has answered.
//
// Add routes through routes() before start(). The record may be read from any thread while
// the server runs; handlers run on the server's own threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class LocalServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };

  // Serves the files of `root` (when not empty) under "/".
  explicit LocalServer(const std::filesystem::path& root = {});
  // Stops the server: streaming handlers see closing() and end, then the thread is joined.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& routes() { return server_; }

  // Listens on a free port of 127.0.0.1 and returns once the server accepts requests.
  // Throws std::runtime_error when it cannot.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path_and_more`.
  std::string url(const std::string& path_and_more = "/") const;

  // True once the server is stopping; long-running handlers poll it.
  bool closing() const { return closing_; }

  // The first request for `path` (without query), waiting for it up to `timeout`.
  std::optional<Request> wait_for(const std::string& path, std::chrono::milliseconds timeout);
  // Every request answered so far, in order. A streamed answer counts once it has ended.
  std::vector<Request> requests() const;

 private:
  void record(const httplib::Request& request);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
};

}  // namespace qv::test
