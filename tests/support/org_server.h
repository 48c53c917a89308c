// A stand-in for the organisation's API server and for the cloud storage behind its signed
// URLs, on 127.0.0.1. Every request that arrives is recorded whole (method, path, target,
// headers, body) before it is answered, in arrival order.
//
// A route (method and path) answers from a script the test sets at any time, before or after
// start():
//   answer()  appends a fixed reply; each request takes the route's next one, and when none
//             is left the one sent last is sent again;
//   on()      sets a function of the request that makes the reply, used when no fixed reply
//             is pending. A path ending in '*' matches every path that starts with the rest.
// A route with neither answers 404.
//
// A reply can be held back (up to its delay, cut short when the server stops) or cut off in
// the middle of its body, at once or after a stall. All members may be called from any thread
// while the server runs; handlers run on the server's own threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/local_server.h"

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
    // Announce a body 1024 bytes longer than `body`, send `body` whole, then close.
    bool drop = false;

    // A reply with `status_code` whose connection closes after `sent` (maybe nothing) of its
    // longer announced body.
    static Reply dropped(int status_code = 200, std::string sent = "") {
      return {.status = status_code, .body = std::move(sent), .drop = true};
    }
  };

  struct Received {
    std::string method;
    std::string path;          // without the query
    std::string target;        // as sent, query included
    httplib::Headers headers;  // names compare without regard to case
    std::string body;

    // The value of the first header named `name` (any case), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
    // The body parsed as JSON; null when it does not parse.
    nlohmann::json json() const;
  };

  using Script = std::function<Reply(const Received&)>;

  OrgServer();
  // Wakes every held-back reply and stops the server.
  ~OrgServer();
  OrgServer(const OrgServer&) = delete;
  OrgServer& operator=(const OrgServer&) = delete;

  // Appends a fixed reply to the script of `method` `path` (the path without query).
  void answer(const std::string& method, const std::string& path, Reply reply);
  // Makes `script` answer `method` `path` whenever no fixed reply is pending.
  void on(const std::string& method, const std::string& path, Script script);

  // Listens on a free port of 127.0.0.1 and returns once requests are accepted. Throws
  // std::runtime_error when it cannot.
  void start();

  int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const { return server_.url(path); }

  // Every request that has arrived so far, in order, answered yet or not.
  std::vector<Received> received() const;
  // Those whose path is `path`.
  std::vector<Received> received_at(const std::string& path) const;

 private:
  struct Route {
    std::deque<Reply> pending;  // fixed replies not yet sent
    std::optional<Reply> last;  // the fixed reply sent most recently
    Script script;
  };

  void handle(const httplib::Request& request, httplib::Response& response);
  // The route of `method` `path`: the exact one, else the longest prefix route; null if none.
  Route* route_for(const std::string& method, const std::string& path);

  // Declared before the server so that its threads end before the members they use go away.
  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Received> received_;
  LocalServer server_;
};

// One question paper as the organisation lists it: `id`, in `subject` (its title and
// subject name; the code is its first three letters in capitals), class 12, set A.
nlohmann::json question_paper(const std::string& id, const std::string& subject);

// A bootstrap reply the station accepts: the organisation "o-1" named `org_name` (a board,
// student names from its roster), the centre c-1 "Hall" (H), the question papers `papers`, and
// limits of 50 MB and 25 booklets.
nlohmann::json bootstrap_reply(
    const std::string& org_name,
    nlohmann::json papers = nlohmann::json::array({question_paper("paper-9", "Physics")}));

}  // namespace qv::test
