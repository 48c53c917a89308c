#include "main/bridge.h"

#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "core/read_file.h"
#include "main/bridge_access.h"

namespace qv {

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr auto kHeartbeat = std::chrono::seconds(15);
// Each open event stream holds one server thread for as long as it lasts.
constexpr std::size_t kServerThreads = 32;

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

// A refused request's body is never read, so the connection cannot carry another request:
// its unread bytes would be taken for the next one.
void answer_refusal(httplib::Response& res, const Refusal& refusal) {
  answer_text(res, refusal.status, refusal.text);
  res.set_header("Connection", "close");
}

// The words of a refusal the server makes by itself (no route, unreadable request).
const char* status_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large: the limit is 1 MiB";
    case 414:
      return "request target too long";
    case 503:
      return "service unavailable";
    default:
      return status >= 500 ? "internal error" : "request refused";
  }
}

int http_status(CommandReply::Status status) {
  switch (status) {
    case CommandReply::Status::kOk:
      return 200;
    case CommandReply::Status::kInvalidArgs:
      return 400;
    case CommandReply::Status::kNotFound:
      return 404;
    case CommandReply::Status::kFailed:
      return 422;
  }
  return 500;
}

// One Server-Sent Events message. A data line cannot hold a line break, so text with breaks
// is sent as several data lines, which the reader joins again.
std::string sse_message(const EventHub::Event& event) {
  std::string out = "event: ";
  for (char c : event.name) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  out += "\n";
  std::string_view rest = event.data;
  for (;;) {
    const auto cut = rest.find_first_of("\r\n");
    out += "data: ";
    out += rest.substr(0, cut);
    out += "\n";
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + (rest.compare(cut, 2, "\r\n") == 0 ? 2 : 1));
  }
  out += "\n";
  return out;
}

// "inline; filename=..." for a file name of any bytes: a plain fallback with everything but
// printable ASCII (and quotes and backslashes) as "_", and the name itself percent-encoded as
// UTF-8.
std::string content_disposition(std::string_view kind, std::string_view name) {
  std::string plain, encoded;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
    plain += printable ? c : '_';
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || std::string_view("-._~").find(c) !=
                                                          std::string_view::npos;
    if (unreserved) {
      encoded += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xf];
    }
  }
  return std::string(kind) + "; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

struct Bridge::Impl {
  BridgeConfig config;
  CommandInvoker invoke;
  std::shared_ptr<EventHub> events;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> closing{false};
  std::atomic<bool> listen_ended{false};
  std::atomic<int> open_streams{0};
  std::mutex stop_mu;
  bool stopped = false;

  void install_routes();
  void serve_page_file(const httplib::Request& req, httplib::Response& res);
  void run_command(const httplib::Request& req, httplib::Response& res);
  void open_event_stream(const httplib::Request& req, httplib::Response& res);
  void serve_booklet_file(const httplib::Request& req, httplib::Response& res);
};

void Bridge::Impl::install_routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_keep_alive_timeout(1);
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxRequestBody);

  // SO_REUSEADDR only: the library would add SO_REUSEPORT, which lets a second listener share
  // the port (and take some of its connections) instead of failing to bind.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // Every request is checked before routing, before its body is read. A body above the limit
  // is left to the server, which reads it to the end and answers 413 without routing, so the
  // connection stays usable; a client that asks "Expect: 100-continue" hears the same
  // refusals, 413 included, before it sends the body at all.
  server.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        auto refusal = check_request(req, port, config.token);
        if (!refusal && body_too_large(req)) refusal = Refusal{413, status_text(413)};
        if (refusal) {
          answer_refusal(res, *refusal);
          return refusal->status;
        }
        return 100;
      });
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = check_request(req, port, config.token)) {
      answer_refusal(res, *refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(status_text(res.status), kTextType);
  });
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        spdlog::error("bridge: {} {} failed: {}", req.method, req.path, what);
        answer_text(res, 500, "internal error");
      });
  // The path alone: the query of /api/events holds the token, which is never logged.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    spdlog::debug("bridge: {} {} -> {}", req.method, req.path, res.status);
  });

  server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    open_event_stream(req, res);
  });
  server.Post(
      R"(/api/invoke/([A-Za-z0-9_:.\-]+))",
      [this](const httplib::Request& req, httplib::Response& res) { run_command(req, res); });
  server.Get(R"(/api/booklets/([A-Za-z0-9_\-]+)/file)",
             [this](const httplib::Request& req, httplib::Response& res) {
               serve_booklet_file(req, res);
             });
  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    serve_page_file(req, res);
  });
}

void Bridge::Impl::serve_page_file(const httplib::Request& req, httplib::Response& res) {
  const std::string_view path =
      req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(1);
  const UiAsset* asset = config.find_asset ? config.find_asset(path) : nullptr;
  if (asset == nullptr) {
    answer_text(res, 404, "not found");
    return;
  }
  res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->content_type));
}

void Bridge::Impl::run_command(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  nlohmann::json args = nlohmann::json::object();
  if (!req.body.empty()) {
    args = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object()) {
      answer_text(
          res, 400,
          "invalid args for command `" + name + "`: the request body must be a JSON object");
      return;
    }
  }
  CommandReply reply;
  try {
    reply = invoke(name, args);
  } catch (const std::exception& e) {
    spdlog::error("bridge: command {} threw: {}", name, e.what());
    answer_text(res, 500, "internal error");
    return;
  } catch (...) {
    spdlog::error("bridge: command {} threw", name);
    answer_text(res, 500, "internal error");
    return;
  }
  if (reply.status == CommandReply::Status::kOk) {
    res.status = 200;
    res.set_content(reply.body.empty() ? "null" : reply.body, "application/json");
  } else {
    answer_text(res, http_status(reply.status), reply.body);
  }
  res.set_header("Cache-Control", "no-store");
}

void Bridge::Impl::serve_booklet_file(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const auto path = config.booklet_file ? config.booklet_file(id) : std::nullopt;
  auto bytes = path ? read_whole_file(*path) : Result<std::string>(Error("no booklet file"));
  if (!bytes) {
    if (path) spdlog::warn("bridge: booklet {} file {}: {}", id, *path, bytes.error().full_text());
    answer_text(res, 404, path ? "the booklet's file is missing" : "no such booklet or file");
    return;
  }
  const std::string name = std::filesystem::path(*path).filename().string();
  const bool pdf = name.ends_with(".pdf");
  // A PDF is shown where it opens; an encrypted booklet is only of use saved.
  res.set_header("Content-Disposition", content_disposition(pdf ? "inline" : "attachment", name));
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(*bytes), pdf ? "application/pdf" : "application/octet-stream");
}

void Bridge::Impl::open_event_stream(const httplib::Request&, httplib::Response& res) {
  if (open_streams.fetch_add(1) >= kMaxEventStreams) {
    open_streams.fetch_sub(1);
    answer_text(res, 503, "too many open event streams");
    return;
  }
  // Subscribed before the answer's headers go out: a reader that has them misses nothing
  // published afterwards.
  struct Stream {
    Stream(std::unique_ptr<EventHub::Subscription> s, std::atomic<int>& c)
        : subscription(std::move(s)), count(c) {}
    ~Stream() { count.fetch_sub(1); }
    std::unique_ptr<EventHub::Subscription> subscription;
    std::atomic<int>& count;
  };
  auto stream = std::make_shared<Stream>(events->subscribe(), open_streams);
  res.set_header("Cache-Control", "no-store");
  // Exactly this type: with parameters appended the server would compress the stream.
  res.set_chunked_content_provider(
      "text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
        if (closing) return false;
        const auto event = stream->subscription->next(kHeartbeat);
        if (closing || stream->subscription->closed() || !sink.is_writable()) return false;
        const std::string text = event ? sse_message(*event) : std::string(": keep-alive\n\n");
        return sink.write(text.data(), text.size());
      });
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  stop();
}

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeConfig config, CommandInvoker invoke,
                                              std::shared_ptr<EventHub> events) {
  const std::string where = "failed to listen on 127.0.0.1:" + std::to_string(config.port);
  if (config.token.empty()) return Error(where, "no session token");
  if (!invoke || !events) return Error(where, "no command invoker or event hub");

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->invoke = std::move(invoke);
  impl->events = std::move(events);
  impl->install_routes();

  errno = 0;
  if (impl->config.port == 0) {
    const int port = impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return errno ? Error(where, std::strerror(errno)) : Error(where);
    impl->port = static_cast<std::uint16_t>(port);
  } else {
    if (!impl->server.bind_to_port("127.0.0.1", impl->config.port)) {
      return errno ? Error(where, std::strerror(errno)) : Error(where);
    }
    impl->port = impl->config.port;
  }

  Impl* self = impl.get();
  impl->thread = std::thread([self] {
    self->server.listen_after_bind();
    self->listen_ended = true;
  });
  // listen_after_bind() marks the server running at once; a stop() before that would be
  // lost, so the bridge is handed out only once it runs (or has already given up).
  while (!self->server.is_running() && !self->listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!self->server.is_running()) {
    self->thread.join();
    return Error("failed to listen on 127.0.0.1:" + std::to_string(self->port),
                 "the server did not start");
  }
  spdlog::info("bridge listening on 127.0.0.1:{}", self->port);
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

std::uint16_t Bridge::port() const {
  return impl_->port;
}

std::string Bridge::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void Bridge::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Streams first: a provider waiting for an event would hold the server's stop.
  impl_->closing = true;
  impl_->events->close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  spdlog::info("bridge on 127.0.0.1:{} stopped", impl_->port);
}

}  // namespace qv
