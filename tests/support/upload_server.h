// A stand-in on 127.0.0.1 for the organisation's upload endpoints and for the cloud storage
// behind its signed URLs: POST /v1/scanner/upload/prepare, PUT /storage/<name> and
// POST /v1/scanner/upload/commit.
//
// Each endpoint answers from a script the test sets (a function of the request it got); every
// request is recorded whole (method, path, headers, body) before it is answered, in arrival
// order. Scripts may be replaced and the record read from any thread while the server runs.
// Without a script, prepare answers UPLOAD with the sheet id "sheet-" + the item's
// contentHash and a signed URL on this server (storage_url of the item's fileName, with a
// query), and the other two answer 200.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/local_server.h"

namespace qv::test {

class UploadServer {
 public:
  struct Exchange {
    std::string method;
    std::string path;          // without the query
    std::string target;        // as sent, query included
    httplib::Headers headers;  // names compare without regard to case
    std::string body;

    // The value of the header, or none when the request had no such header.
    std::optional<std::string> header(const std::string& name) const;
    // The body parsed as JSON; null when it does not parse.
    nlohmann::json json() const;
  };

  struct Reply {
    Reply() = default;
    Reply(int status_code, std::string reply_body)
        : status(status_code), body(std::move(reply_body)) {}
    // A reply with `status_code` whose connection closes after `sent` (maybe nothing) of
    // its longer announced body.
    static Reply dropped(int status_code = 200, std::string sent = "") {
      Reply reply(status_code, std::move(sent));
      reply.drop = true;
      return reply;
    }

    int status = 200;
    std::string body;
    // Held back this long before answering; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // Sends the status line and headers announcing a body 1024 bytes longer than `body`,
    // then `body`, then closes the connection.
    bool drop = false;
    // Extra headers of the reply, such as a redirect's Location.
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  using Script = std::function<Reply(const Exchange&)>;

  static constexpr const char* kPreparePath = "/v1/scanner/upload/prepare";
  static constexpr const char* kCommitPath = "/v1/scanner/upload/commit";
  static constexpr const char* kStoragePrefix = "/storage/";

  // Listens on a free port of 127.0.0.1 and returns once requests are accepted.
  UploadServer();
  // Wakes any delayed answer and stops the server.
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  void on_prepare(Script script);
  void on_put(Script script);
  void on_commit(Script script);

  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  // The signed URL of an object on this server: base_url() + "/storage/" + name.
  std::string storage_url(const std::string& name) const;

  // Every request received so far, in arrival order.
  std::vector<Exchange> requests() const;
  // Those whose path is `path`.
  std::vector<Exchange> requests_to(const std::string& path) const;
  // Those with the method PUT.
  std::vector<Exchange> puts() const;

  // The answer prepare gives without a script: UPLOAD, sheet id "sheet-" + contentHash, and
  // a signed URL on this server for the item's fileName.
  Reply upload_reply(const Exchange& prepare) const;

  // A prepare reply body with one result: `status`, and each other member only when its
  // value is not empty.
  static std::string prepare_reply(const std::string& status, const std::string& sheet_id = "",
                                   const std::string& signed_url = "",
                                   const std::string& reason = "");

 private:
  void serve(const Script& script, const httplib::Request& request, httplib::Response& response);
  Script script_for(const std::string& method, const std::string& path);

  // Declared first so that the server's threads end before the members they use go away.
  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<Exchange> exchanges_;
  Script prepare_;
  Script put_;
  Script commit_;
  LocalServer server_;
};

}  // namespace qv::test
