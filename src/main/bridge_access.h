// Which requests the bridge refuses before anything else runs.
//
// A request is answered only when it is addressed to the bridge by its loopback name (the
// Host check keeps pages of other origins, including DNS-rebound ones, out), when it comes
// from no web page or from the station's own page (a browser names the page's origin in
// Origin, so a page elsewhere cannot drive the station even if it learnt the token), when it
// carries the session token for anything under /api/, and when its body is small and of a
// declared length. These checks look at the request line and headers only, so they run before the
// body is read, and a refused request runs nothing. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace qv {

// Bodies above this many bytes are refused with 413.
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;

struct Refusal {
  int status = 0;    // 400, 401, 403, 411 or 413
  std::string text;  // the plain-text body of the answer
};

// True for the paths a browser opens by itself (the event stream, a booklet's file), which
// cannot carry an Authorization header and so take the token from the "token" query
// parameter instead.
bool token_in_query(std::string_view path);

// True when `a` and `b` are equal, in a time that depends on their lengths only.
bool tokens_equal(std::string_view a, std::string_view b);

// True for "127.0.0.1:PORT" and "localhost:PORT" (the name in any case) with this `port`.
bool host_allowed(std::string_view host, std::uint16_t port);

// True for "http://127.0.0.1:PORT" and "http://localhost:PORT" (the name in any case) with
// this `port`: the origins of the station's own page.
bool origin_allowed(std::string_view origin, std::uint16_t port);

// The refusal for `req`, or nullopt when it may go on. In order: a Host other than the
// bridge's own (403); an Origin header other than the station's own, or more than one (403);
// under /api/ a missing or wrong token (401), taken from the "token" query parameter for the
// paths of token_in_query and from "Authorization: Bearer" elsewhere; a body sent in chunks,
// or a body-carrying method without Content-Length (411); a malformed Content-Length,
// or a body on a method that takes none (400). The size of an acceptable body is not judged
// here: see body_too_large().
std::optional<Refusal> check_request(const httplib::Request& req, std::uint16_t port,
                                     std::string_view token);

// True when the request declares a body above kMaxRequestBody.
bool body_too_large(const httplib::Request& req);

}  // namespace qv
