// Web origins of http and https URLs, for the window's navigation guard.
//
// The window shows only pages of the station's own loopback bridge; every navigation is
// checked against the origin of the URL the window was opened with. Pure functions of their
// text arguments: safe to call from any thread.
#pragma once

#include <optional>
#include <string>

namespace qv {

// The origin of an absolute http or https URL as "scheme://host:port": scheme and host in
// lower case, the default port written out (80 for http, 443 for https). Path, query,
// fragment and user information do not count. nullopt for any other scheme (about:, data:,
// file:, javascript: …), for relative references and for text that is not a URL.
std::optional<std::string> url_origin(const std::string& url);

// True when both URLs have an origin and it is the same one.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace qv
