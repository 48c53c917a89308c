/*
 * Runs a bridge for a test and talks to it from the client side. The bridge gets an invoker that
 * shares state with the command recorder, so a test can script replies and inspect calls while
 * requests are being served. Clients come in three forms: an httplib client, one-shot raw sockets
 * that return whatever arrived, and a reader whose own thread appends to a buffer under a mutex.
 * The reader's waits sleep on a condition variable that its thread signals after each change.
 */
#include "support/bridge_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "main/session_file.h"

namespace qv::test {

namespace {
// How long a reader waits for something the server should send at once.
constexpr auto kWaitLimit = std::chrono::seconds(30);
}  // namespace

// Held by shared_ptr from the FakeCommands object and from each invoker it hands out; `mu` guards
// both the script and the record.
struct FakeCommands::State {
  mutable std::mutex mu;
  std::map<std::string, CommandReply> script;
  std::vector<Call> calls;
};

FakeCommands::FakeCommands() : state_(std::make_shared<State>()) {}

void FakeCommands::answer(const std::string& name, CommandReply reply) {
  std::lock_guard lock(state_->mu);
  state_->script[name] = std::move(reply);
}

// The lambda captures the shared state and not `this`, so an invoker stays usable after the
// FakeCommands object is gone, and answers scripted later still reach it.
CommandInvoker FakeCommands::invoker() const {
  return [state = state_](const std::string& name, const nlohmann::json& args) {
    std::lock_guard lock(state->mu);
    // Recorded before the lookup, so calls() also lists commands that end up refused.
    state->calls.push_back({name, args});
    auto it = state->script.find(name);
    if (it != state->script.end()) return it->second;
    return CommandReply{CommandReply::Status::kNotFound, "command " + name + " not found"};
  };
}

std::vector<FakeCommands::Call> FakeCommands::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

const UiAsset* find_test_page_file(std::string_view path) {
  using namespace std::string_view_literals;
  // Static, because callers keep pointers into this table. The `sv` suffix on the PNG bytes keeps
  // their embedded NULs; measured as a C string they would end after the first 8 bytes.
  static const UiAsset kFiles[] = {
      {"app.js", content_type_for("app.js"), "export const ready = true;\n"},
      {"icons/q.png", content_type_for("icons/q.png"), "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff"sv},
      {"index.html", content_type_for("index.html"), "<!doctype html><title>Q</title>\n"},
  };
  for (const auto& f : kFiles) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Throws when the bridge does not start, so a constructed object has a non-null `bridge`, which
// host() and client() dereference unchecked. `bridge` is declared last and therefore destroyed
// first, while the hub and the commands still exist.
RunningBridge::RunningBridge() : token(new_session_token()) {
  BridgeConfig config;
  config.token = token;
  config.find_asset = find_test_page_file;
  auto started = Bridge::start(std::move(config), commands.invoker(), hub);
  if (!started) throw std::runtime_error(started.error().full_text());
  bridge = std::move(*started);
}

httplib::Client RunningBridge::client() const {
  httplib::Client c("127.0.0.1", bridge->port());
  c.set_connection_timeout(10);
  c.set_read_timeout(30);
  c.set_write_timeout(30);
  return c;
}

namespace {

// Sends `request` on a new connection and reads the answer until `enough` says so, the
// server closes, or `limit` bytes arrived.
std::string exchange_raw(std::uint16_t port, const std::string& request, std::size_t limit,
                         bool (*enough)(const std::string&)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Applies to each single receive or send, not to the exchange as a whole.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // MSG_NOSIGNAL turns a connection the server already closed into a failed send; without it
  // SIGPIPE would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (!enough(answer) && answer.size() < limit) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A close, an error and a time-out all end the reading alike; the caller gets what came
      // before.
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

int raw_status(std::uint16_t port, const std::string& request) {
  const std::string head = exchange_raw(port, request, 65536, [](const std::string& text) {
    return text.find("\r\n") != std::string::npos;
  });
  int status = 0;
  // `%*d` is read but not counted, so "HTTP/1.1 404 Not Found" gives one conversion and status
  // 404. Empty or foreign text gives 0.
  if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) status = 0;
  return status;
}

std::string raw_response(std::uint16_t port, const std::string& request) {
  // The predicate never says enough, so reading ends at the close, a time-out or the 4 << 20 =
  // 4194304 byte limit.
  return exchange_raw(port, request, std::size_t{4} << 20,
                      [](const std::string&) { return false; });
}

EventStreamReader::EventStreamReader(std::uint16_t port, const std::string& path,
                                     httplib::Headers headers)
    : client_("127.0.0.1", port) {
  client_.set_connection_timeout(10);
  client_.set_read_timeout(60);
  // Started in the body, when all members exist. Path and headers move into the lambda by value,
  // since the constructor's arguments may be gone before the thread uses them.
  thread_ = std::thread([this, path, headers = std::move(headers)] {
    client_.Get(
        path, headers,
        [this](const httplib::Response& res) {
          std::lock_guard lock(mu_);
          status_ = res.status;
          headers_ = res.headers;
          headers_seen_ = true;
          changed_.notify_all();
          return true;
        },
        [this](const char* data, std::size_t len) {
          std::lock_guard lock(mu_);
          text_.append(data, len);
          changed_.notify_all();
          return true;
        });
    // Reached however the request ended, even when it never connected; then status_ is still -1
    // and the waits return at once instead of running into their limit.
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  });
}

EventStreamReader::~EventStreamReader() {
  // Must come before the join: Get() returns only when the stream ends, so joining first could
  // block on an open stream.
  client_.stop();
  thread_.join();
}

int EventStreamReader::wait_for_headers() {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, kWaitLimit, [&] { return headers_seen_ || ended_; });
  return status_;
}

bool EventStreamReader::wait_for_text(const std::string& needle) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, kWaitLimit,
                    [&] { return text_.find(needle) != std::string::npos || ended_; });
  // Searched again because the wait also ends on a closed stream or a time-out. The whole text is
  // searched, so a needle split over two chunks is found, and one that arrived before the call
  // counts too.
  return text_.find(needle) != std::string::npos;
}

bool EventStreamReader::wait_for_end() {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kWaitLimit, [&] { return ended_; });
}

std::string EventStreamReader::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

httplib::Headers EventStreamReader::headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

}  // namespace qv::test
