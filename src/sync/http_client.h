// HttpClient: the station's one way to the organisation's server and to cloud storage, on
// libcurl. Each request has a total time limit (90 s) and a connection limit (15 s);
// certificates and host names are checked. A client is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qv::sync {

struct HttpLimits {
  std::chrono::milliseconds total{90'000};
  std::chrono::milliseconds connect{15'000};
};

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                          // sent as is; empty for GET
  // When false, a redirect is itself the reply and nothing is sent to its Location.
  bool follow_redirects = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // the raw bytes received
  // False when the connection failed or a limit was hit after the final status line and
  // headers arrived: `body` then holds only what came before and is not to be read as the
  // reply's body.
  bool body_complete = true;
};

class HttpClient {
 public:
  // "failed to build HTTP client" when libcurl cannot be set up.
  static Result<HttpClient> create(HttpLimits limits = {});

  // Sends the request and reads the whole reply, whatever its status. Redirects are followed
  // unless the request says otherwise.
  // A reply whose final status line and headers arrived is answered even when its body is
  // then cut off (body_complete false). Refused before anything is sent, as a "network
  // error": a URL that does not start with http:// or https:// (any case), whose cause is
  // "URL has no http(s) scheme", and a header name or value holding a control byte (below
  // 0x20 other than tab, or 0x7F), whose cause is "invalid header". A request that cannot be
  // sent, or whose final status and headers do not arrive within the limits, is a "network
  // error" whose cause is libcurl's text; so is a connection closed before the final header
  // block has ended (cause "reply headers cut off").
  Result<HttpResponse> send(const HttpRequest& request);

  struct Handle;  // libcurl's easy handle, reused across requests

 private:
  explicit HttpClient(std::shared_ptr<Handle> handle, HttpLimits limits);
  std::shared_ptr<Handle> handle_;
  HttpLimits limits_;
};

// "403 Forbidden"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(long status);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string body_text(std::string_view bytes);

// The base URL with every trailing "/" removed, then `path` (which starts with "/").
std::string join_url(std::string_view base, std::string_view path);

}  // namespace qv::sync
