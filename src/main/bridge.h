// Bridge: the station's loopback HTTP server, the one way the operator page reaches it.
//
// The desktop window and any browser load the same URL. The bridge serves the embedded page
// files, runs named commands (POST /api/invoke/NAME with a JSON object of arguments) through
// the CommandInvoker, streams the EventHub's events as Server-Sent Events (GET /api/events)
// and serves one written booklet's file (GET /api/booklets/ID/file). It listens on 127.0.0.1
// only and answers only requests addressed to
// 127.0.0.1:PORT or localhost:PORT that name no Origin but its own; everything under /api/
// needs the session token. No answer carries CORS headers, so pages of other origins cannot
// read anything from it.
//
// Ownership and threads: start() and stop() belong to the owning thread. Requests are served
// on the server's own pool; the invoker is called from several of its threads at once and
// may block until its command is answered. The bridge shares the EventHub with publishers and
// closes it in stop().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "main/command_reply.h"
#include "main/event_hub.h"
#include "main/ui_assets.h"
#include "page_settings.h"

namespace qv {

// Sent with every page file; the page loads nothing but its own files, connects only to the
// station, the organisation's servers, the upload host and the sponsored manifest's origin
// (all set when the station is built).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: https://asset.localhost https: data: blob:; "
    "media-src 'self' https: data: blob:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' " QV_PAGE_CONNECT_ORIGINS;

// Open event streams beyond this many are refused with 503, so streams cannot take every
// server thread away from commands.
inline constexpr int kMaxEventStreams = 16;

struct BridgeConfig {
  std::uint16_t port = 0;  // on 127.0.0.1; 0 lets the system choose a free one
  std::string token;       // the session token; must not be empty
  // Where page files come from; the embedded ones unless a test substitutes its own.
  std::function<const UiAsset*(std::string_view path)> find_asset = find_ui_asset;
  // The path of a booklet's file, for GET /api/booklets/ID/file; none for an unknown id or a
  // booklet without a file. Without it that path answers 404.
  std::function<std::optional<std::string>(const std::string& booklet_id)> booklet_file;
};

class Bridge {
 public:
  // Binds 127.0.0.1:PORT and serves on a thread of its own until stop(). Returns once the
  // server accepts connections. Fails with "failed to listen on 127.0.0.1:PORT" (with the
  // system's reason when known) when the port cannot be bound, and when the token is empty.
  static Result<std::unique_ptr<Bridge>> start(BridgeConfig config, CommandInvoker invoke,
                                               std::shared_ptr<EventHub> events);

  ~Bridge();  // stop()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT/"

  // Ends the event streams (by closing the EventHub), stops accepting, and waits for the
  // requests in progress, including commands still running in the invoker. Idempotent. Not
  // to be called from the invoker: it would wait for itself.
  void stop();

 private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
