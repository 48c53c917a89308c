// A bridge running on a free loopback port for tests, with recorded commands, a small set of
// page files of its own, and clients to talk to it: httplib for ordinary requests, a raw
// socket for requests no well-behaved client sends, and a reader for event streams.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/bridge.h"

namespace qv::test {

// Stands in for the command router: records every call and answers from a script; a name
// without a scripted answer is refused as outside the catalogue.
class FakeCommands {
 public:
  struct Call {
    std::string name;
    nlohmann::json args;
  };

  FakeCommands();
  void answer(const std::string& name, CommandReply reply);
  CommandInvoker invoker() const;  // shares this object's record and script
  std::vector<Call> calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The page files the test bridges serve: index.html, app.js and a binary icons/q.png.
const UiAsset* find_test_page_file(std::string_view path);

// A started bridge (port chosen by the system) with its hub and a fresh token.
struct RunningBridge {
  RunningBridge();
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }
  httplib::Client client() const;  // generous time-outs, no keep-alive

  std::string token;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  FakeCommands commands;
  std::unique_ptr<Bridge> bridge;
};

// Sends `request` byte for byte on a new connection and returns the status code of the
// answer, or 0 when none arrived.
int raw_status(std::uint16_t port, const std::string& request);

// Sends `request` like raw_status() and returns the whole answer, head and body, as read until
// the server closes the connection (send "Connection: close"); at most 4 MiB.
std::string raw_response(std::uint16_t port, const std::string& request);

// Reads GET /api/events on a thread of its own and keeps everything the stream delivered.
class EventStreamReader {
 public:
  EventStreamReader(std::uint16_t port, const std::string& path, httplib::Headers headers = {});
  ~EventStreamReader();  // cancels the request and joins

  // Each wait gives up after 30 s, far beyond anything the server should take.
  // Waits until the answer's headers arrived or the request ended; the status (-1: none).
  int wait_for_headers();
  // Waits until the received text contains `needle` or the stream ended; true if it does.
  bool wait_for_text(const std::string& needle);
  // Waits until the stream has ended; false if it is still open.
  bool wait_for_end();

  std::string text() const;
  httplib::Headers headers() const;

 private:
  httplib::Client client_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int status_ = -1;
  bool headers_seen_ = false;
  bool ended_ = false;
  httplib::Headers headers_;
  std::string text_;
  std::thread thread_;
};

}  // namespace qv::test
