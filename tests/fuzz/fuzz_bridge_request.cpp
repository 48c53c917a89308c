// Requests to the bridge, as far as they can be met without a socket: the access checks on the
// request line and headers, the body-size check, and the lookup of page files by the path.
//
// Input, like a request on the wire: "METHOD TARGET" on the first line, then "Name: value"
// header lines up to an empty line, then the body. The query of TARGET becomes the parameters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/bridge_access.h"
#include "main/origin.h"
#include "main/ui_assets.h"

namespace {

constexpr std::uint16_t kPort = 48123;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The next line of `rest` (without its "\r\n" or "\n"), advancing `rest` past it.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

httplib::Request make_request(std::string_view input) {
  httplib::Request req;
  const std::string_view first = next_line(input);
  const auto space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  const std::string_view target =
      space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
  req.target = std::string(target);
  const auto question = target.find('?');
  req.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      req.params.emplace(std::string(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string()
                                                      : std::string(pair.substr(eq + 1)));
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
  }
  while (!input.empty()) {
    const std::string_view line = next_line(input);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(input);
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const httplib::Request req = make_request(input);

  const auto refusal = qv::check_request(req, kPort, kToken);
  if (refusal) {
    if (refusal->text.empty()) std::abort();
  } else {
    // A request let through names the bridge as its one Host ...
    if (req.get_header_value_count("Host") != 1 ||
        !qv::host_allowed(req.get_header_value("Host"), kPort)) {
      std::abort();
    }
    // ... comes from no page or from the station's own ...
    if (req.get_header_value_count("Origin") > 1 ||
        (req.has_header("Origin") && !qv::origin_allowed(req.get_header_value("Origin"), kPort))) {
      std::abort();
    }
    // ... and, under /api/, carries the token.
    if (req.path.rfind("/api/", 0) == 0) {
      const std::string presented = req.path == "/api/events"
                                        ? req.get_param_value("token")
                                        : req.get_header_value("Authorization").substr(
                                              std::min<std::size_t>(7, req.get_header_value("Authorization").size()));
      if (presented != kToken) std::abort();
    }
  }
  (void)qv::body_too_large(req);

  // Page files, looked up the way the bridge does for every other GET.
  const std::string_view path = req.path == "/" ? std::string_view("index.html")
                                                : std::string_view(req.path).substr(
                                                      req.path.empty() ? 0 : 1);
  if (const qv::UiAsset* asset = qv::find_ui_asset(path)) {
    (void)qv::content_type_for(path);
    (void)asset;
  }

  // Origins named in headers, as the page-origin checks read them.
  for (const auto& [name, value] : req.headers) {
    (void)qv::tokens_equal(value, kToken);
    if (auto origin = qv::url_origin(value)) {
      if (!qv::same_origin(value, *origin)) std::abort();
    }
  }
  return 0;
}
