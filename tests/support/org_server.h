// A stand-in for the organisation's API server (and for cloud storage) on 127.0.0.1: each
// route (method and path) answers with replies the test scripts, and every request that
// arrives is recorded with its method, path, headers and body.
//
// Script replies with answer() at any time, before or after start(); each request takes the
// route's next scripted reply, and when none is left the one sent last is sent again. A
// route never scripted answers 404.
// A reply can be held back (up to its delay, cut short when the server stops) or cut off in
// the middle of its body, at once or after a stall. All members may be called from any
// thread while the server runs; handlers run on the server's own threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

class OrgServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Time to wait before answering.
    std::chrono::milliseconds delay{0};
    // Announce the whole body's length (at least 1024 bytes) but close the connection after
    // half of the body.
    bool drop_mid_body = false;
    // Extra headers of the reply, such as a redirect's Location.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Like drop_mid_body, but after half of the body wait this long (cut short when the
    // server stops) before closing.
    std::chrono::milliseconds stall_mid_body{0};
  };

  struct Received {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The value of the first header named `name` (any case), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
  };

  OrgServer();
  // Stops the server, wakes every held-back reply and joins the server's thread.
  ~OrgServer();
  OrgServer(const OrgServer&) = delete;
  OrgServer& operator=(const OrgServer&) = delete;

  // Appends a reply to the script of `method` `path` (the path without query).
  void answer(const std::string& method, const std::string& path, Reply reply);

  // Listens on a free port of 127.0.0.1 and returns once requests are accepted. Throws
  // std::runtime_error when it cannot.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;

  // Every request that has arrived so far, in order, answered yet or not.
  std::vector<Received> received() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  struct Route {
    std::deque<Reply> pending;  // scripted and not yet sent
    Reply last;                 // the reply sent most recently, sent again when none is pending
  };
  std::map<std::pair<std::string, std::string>, Route> script_;
  std::vector<Received> received_;
};

}  // namespace qv::test
