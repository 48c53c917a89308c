#include "sync/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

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
  CURL* curl = handle_->curl;
  // The handle keeps its connection cache across requests; every option is set anew.
  curl_easy_reset(curl);
  handle_->error[0] = '\0';

  HttpResponse response;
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
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_WRITEFUNCTION, append_body);
  set(CURLOPT_WRITEDATA, &response.body);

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
    return Error(kNetworkError, handle_->cause(code));
  }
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
