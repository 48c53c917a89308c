// A listener on 127.0.0.1 that never answers: it takes each connection, reads a little of
// the request and closes the connection, so that the client sees the connection drop before
// any reply. Serves on its own thread from construction to destruction, one connection at a
// time.
//
// Given an answer, it reads each request whole (its head and the body its Content-Length
// announces), sends the raw bytes the answer makes of it, whatever they are (nothing, part of
// a status line or of the headers, or a whole reply), and then closes the connection.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qv::test {

class ClosingServer {
 public:
  // The bytes to send for one request, given the request exactly as received.
  using Answer = std::function<std::string(const std::string& request)>;

  // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it cannot.
  explicit ClosingServer(Answer answer = {});
  // Stops taking connections and joins the thread.
  ~ClosingServer();
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  // Answers that end the connection in the middle of a reply: within its status line, and
  // within the headers of a 200.
  static std::string status_line_cut() { return "HTTP/1.1 20"; }
  static std::string headers_cut() { return "HTTP/1.1 200 OK\r\nContent-Type: applica"; }

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;
  // Connections taken so far; each is counted before it is closed.
  int closed() const { return closed_; }

 private:
  void serve();
  void answer_on(int connection);

  Answer answer_;

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once to end serve()
  int port_ = 0;
  std::atomic<int> closed_{0};
  std::thread thread_;
};

}  // namespace qv::test
