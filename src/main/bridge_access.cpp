#include "main/bridge_access.h"

#include <openssl/crypto.h>

#include <charconv>
#include <string>

namespace qv {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool token_in_query(std::string_view path) {
  constexpr std::string_view kBooklets = "/api/booklets/", kFile = "/file";
  return path == "/api/events" || (path.starts_with(kBooklets) && path.ends_with(kFile) &&
                                   path.size() > kBooklets.size() + kFile.size());
}

namespace {

// The token a request presents, if it presents exactly one in the place its path asks for.
std::optional<std::string> presented_token(const httplib::Request& req) {
  if (token_in_query(req.path)) {
    if (req.get_param_value_count("token") != 1) return std::nullopt;
    return req.get_param_value("token");
  }
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size() ||
      !iequals(std::string_view(value).substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return value.substr(kScheme.size());
}

// The value of the (first) Content-Length header: nullopt when absent or not a plain decimal
// number; numbers too large for 64 bits count as the largest one.
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  return length;
}

// Methods whose requests the server reads a body for.
bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

}  // namespace

bool tokens_equal(std::string_view a, std::string_view b) {
  // The length of a token is no secret (it is fixed); its bytes are.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  return origin.substr(0, kScheme.size()) == kScheme &&
         host_allowed(origin.substr(kScheme.size()), port);
}

std::optional<Refusal> check_request(const httplib::Request& req, std::uint16_t port,
                                     std::string_view token) {
  if (req.get_header_value_count("Host") != 1 ||
      !host_allowed(req.get_header_value("Host"), port)) {
    return Refusal{403, "forbidden: this server answers only to 127.0.0.1 and localhost"};
  }
  // Requests without Origin come from the window's first load, from tools such as curl, or
  // are a browser's same-origin reads; every one a page makes across origins names its origin.
  const std::size_t origins = req.get_header_value_count("Origin");
  if (origins > 1 || (origins == 1 && !origin_allowed(req.get_header_value("Origin"), port))) {
    return Refusal{403, "forbidden: requests from other web pages are not accepted"};
  }
  if (req.path.rfind("/api/", 0) == 0) {
    const auto presented = presented_token(req);
    if (!presented || !tokens_equal(*presented, token)) {
      return Refusal{401, "unauthorized: missing or wrong session token"};
    }
  }
  if (req.has_header("Transfer-Encoding")) {
    return Refusal{411, "length required: send the body with a Content-Length"};
  }
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) {
    if (carries_body(req.method)) {
      return Refusal{411, "length required: send the body with a Content-Length"};
    }
    return std::nullopt;
  }
  const auto length = declared_length(req);
  if (lengths != 1 || !length) return Refusal{400, "bad request: malformed Content-Length"};
  if (*length > 0 && !carries_body(req.method)) {
    return Refusal{400, "bad request: " + req.method + " takes no body"};
  }
  return std::nullopt;
}

bool body_too_large(const httplib::Request& req) {
  const auto length = declared_length(req);
  return length && *length > kMaxRequestBody;
}

}  // namespace qv
