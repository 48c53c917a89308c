// A listener on 127.0.0.1 that never answers: it takes each connection, reads a little of
// the request and closes the connection, so that the client sees the connection drop before
// any reply. Serves on its own thread from construction to destruction.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qv::test {

class ClosingServer {
 public:
  // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it cannot.
  ClosingServer();
  // Stops taking connections and joins the thread.
  ~ClosingServer();
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;
  // Connections taken so far; each is counted before it is closed.
  int closed() const { return closed_; }

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once to end serve()
  int port_ = 0;
  std::atomic<int> closed_{0};
  std::thread thread_;
};

}  // namespace qv::test
