#include "main/origin.h"

#include <glib.h>

#include <memory>

namespace qv {

namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
  void operator()(char* text) const { g_free(text); }
};

std::string lower(const char* text) {
  std::unique_ptr<char, GFree> down(g_ascii_strdown(text, -1));
  return down.get();
}

}  // namespace

std::optional<std::string> url_origin(const std::string& url) {
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return std::nullopt;
  const std::string scheme = lower(g_uri_get_scheme(uri.get()));
  int default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return std::nullopt;
  // GLib reports -1 when the URL names no port.
  const int port = g_uri_get_port(uri.get());
  return scheme + "://" + lower(host) + ":" + std::to_string(port < 0 ? default_port : port);
}

bool same_origin(const std::string& a, const std::string& b) {
  const auto left = url_origin(a);
  // Two empty optionals compare equal, so without the check on the left side two URLs with no
  // origin would count as the same.
  return left && left == url_origin(b);
}

}  // namespace qv
