#include "sync/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace qv::sync {

namespace {

constexpr const char* kBuildFailed = "failed to build HTTP client";
constexpr const char* kNetworkError = "network error";

// libcurl's process-wide state, set up once before the first handle; never torn down, since
// other threads may still hold handles while the process exits.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }

  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The header blocks of one transfer as libcurl hands them over, line by line: each block
// starts with a status line and ends with an empty line. The final block is the first that
// is neither informational (1xx) nor a redirect libcurl follows (3xx with a Location, when
// redirects are followed).
struct StatusWatch {
  bool follows_redirects = true;
  bool in_block = false;
  long status = 0;
  bool has_location = false;
  long final_status = 0;  // 0 until the final block has ended

  void line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with("HTTP/")) {
      in_block = true;
      has_location = false;
      final_status = 0;
      status = parse_status(text);
      return;
    }
    if (!in_block) return;  // trailers after a chunked body
    if (text.empty()) {
      in_block = false;
      const bool informational = status < 200;
      const bool redirect =
          follows_redirects && status >= 300 && status <= 399 && has_location;
      if (!informational && !redirect) final_status = status;
      return;
    }
    if (is_location(text)) has_location = true;
  }

  // The three digits after the protocol version; 0 when there are none.
  static long parse_status(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || text.size() < space + 4) return 0;
    long code = 0;
    for (char c : text.substr(space + 1, 3)) {
      if (c < '0' || c > '9') return 0;
      code = code * 10 + (c - '0');
    }
    return code;
  }

  // A "Location" header (any case) with a value that is not blank.
  static bool is_location(std::string_view text) {
    constexpr std::string_view kName = "location:";
    if (text.size() <= kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[i]) return false;
    }
    return text.substr(kName.size()).find_first_not_of(" \t") != std::string_view::npos;
  }
};

size_t watch_headers(char* data, size_t size, size_t count, void* user) {
  static_cast<StatusWatch*>(user)->line(std::string_view(data, size * count));
  return size * count;
}

bool has_http_scheme(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == scheme[i];
    }
    if (same) return true;
  }
  return false;
}

// No byte below 0x20 but tab, and no 0x7F: such a byte could end the line and start another
// header or request.
bool is_clean_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// "Name: value"; libcurl sends a header with an empty value only when written "Name;".
std::string header_line(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // libcurl's own text for a failed call: the error buffer, else the code's description.
  std::string cause(CURLcode code) const {
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  }
};

HttpClient::HttpClient(std::shared_ptr<Handle> handle, HttpLimits limits)
    : handle_(std::move(handle)), limits_(limits) {}

Result<HttpClient> HttpClient::create(HttpLimits limits) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return Error(kBuildFailed, curl_easy_strerror(code));
  }
  auto handle = std::make_shared<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return Error(kBuildFailed, "curl_easy_init failed");
  return HttpClient(std::move(handle), limits);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  if (!has_http_scheme(request.url)) return Error(kNetworkError, "URL has no http(s) scheme");
  for (const auto& [name, value] : request.headers) {
    // The text itself stays out of the error: it may hold the key.
    if (!is_clean_header_text(name) || !is_clean_header_text(value)) {
      return Error(kNetworkError, "invalid header");
    }
  }

  CURL* curl = handle_->curl;
  // The handle keeps its connection cache across requests; every option is set anew.
  curl_easy_reset(curl);
  handle_->error[0] = '\0';

  HttpResponse response;
  StatusWatch watch;
  watch.follows_redirects = request.follow_redirects;
  HeaderList headers;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, handle_->error);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_WRITEFUNCTION, append_body);
  set(CURLOPT_WRITEDATA, &response.body);
  set(CURLOPT_HEADERFUNCTION, watch_headers);
  set(CURLOPT_HEADERDATA, &watch);
  // A proxy's answer to CONNECT is not the server's reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" || request.method == "PUT") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method == "PUT") set(CURLOPT_CUSTOMREQUEST, "PUT");
    // A body is sent at once rather than after waiting for "100 Continue".
    ok = ok && headers.add("Expect:");
  } else {
    return Error(kNetworkError, "unsupported HTTP method " + request.method);
  }
  for (const auto& [name, value] : request.headers) {
    ok = ok && headers.add(header_line(name, value));
  }
  set(CURLOPT_HTTPHEADER, headers.list);
  if (!ok) return Error(kNetworkError, "cannot set up the request");

  if (CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    if (watch.final_status == 0) return Error(kNetworkError, handle_->cause(code));
    // The reply is there; only its body was cut off.
    response.status = watch.final_status;
    response.body_complete = false;
    return response;
  }
  // libcurl takes a connection closed in the middle of the header block for the end of a
  // whole reply; a reply whose headers never ended is not one.
  if (watch.final_status == 0) return Error(kNetworkError, "reply headers cut off");
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    return Error(kNetworkError, "no response status");
  }
  return response;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

}  // namespace qv::sync
