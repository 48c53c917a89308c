/*
 * Checks the bridge's event stream over real HTTP connections. Each test starts a bridge, opens
 * streams, waits for their status and then publishes through the hub, comparing the text that
 * arrives at the readers. The order matters: an event published before a stream is open is not
 * what these tests expect it to carry. The last two tests cover stopping with streams open and the
 * limit on their number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/bridge.h"
#include "support/bridge_harness.h"

namespace qv {
namespace {

using test::EventStreamReader;
using test::RunningBridge;

// The token travels in the URL because a browser's EventSource cannot set an Authorization header.
std::unique_ptr<EventStreamReader> open_stream(const RunningBridge& b,
                                               httplib::Headers headers = {}) {
  return std::make_unique<EventStreamReader>(b.bridge->port(), "/api/events?token=" + b.token,
                                             std::move(headers));
}

TEST(BridgeEvents, StreamCarriesEachEventAsNameAndOneDataLine) {
  RunningBridge b;
  // A browser asks for compression; a compressed stream would reach it only in large blocks.
  auto reader = open_stream(b, {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(reader->wait_for_headers(), 200);
  const auto headers = reader->headers();
  const auto type = headers.find("Content-Type");
  ASSERT_NE(type, headers.end());
  EXPECT_EQ(type->second, "text/event-stream");
  EXPECT_EQ(headers.count("Content-Encoding"), 0u);

  b.hub->publish("scanner:snapshot", R"({"watching":true,"batch":null})");
  b.hub->publish("scanner:snapshot", "{\"a\":1}\n{\"b\":2}");
  // Waiting for the end of the last event, blank line included, means the whole text has arrived
  // before it is compared.
  ASSERT_TRUE(reader->wait_for_text("{\"b\":2}\n\n")) << reader->text();
  EXPECT_EQ(reader->text(),
            "event: scanner:snapshot\n"
            "data: {\"watching\":true,\"batch\":null}\n\n"
            // Text with a line break travels as two data lines, which a reader joins again.
            "event: scanner:snapshot\n"
            "data: {\"a\":1}\n"
            "data: {\"b\":2}\n\n");
}

TEST(BridgeEvents, EveryOpenStreamGetsEveryEvent) {
  RunningBridge b;
  auto first = open_stream(b);
  auto second = open_stream(b);
  ASSERT_EQ(first->wait_for_headers(), 200);
  ASSERT_EQ(second->wait_for_headers(), 200);
  for (int i = 1; i <= 3; ++i) {
    b.hub->publish("scanner:snapshot", "{\"n\":" + std::to_string(i) + "}");
  }
  // Both streams must hold all three events in publishing order; one reader taking an event may
  // not use it up for the other.
  const std::string expected =
      "event: scanner:snapshot\ndata: {\"n\":1}\n\n"
      "event: scanner:snapshot\ndata: {\"n\":2}\n\n"
      "event: scanner:snapshot\ndata: {\"n\":3}\n\n";
  for (auto* reader : {first.get(), second.get()}) {
    ASSERT_TRUE(reader->wait_for_text("{\"n\":3}\n\n")) << reader->text();
    EXPECT_EQ(reader->text(), expected);
  }
}

TEST(BridgeEvents, StopEndsOpenStreamsAndReturns) {
  RunningBridge b;
  auto first = open_stream(b);
  auto second = open_stream(b);
  ASSERT_EQ(first->wait_for_headers(), 200);
  ASSERT_EQ(second->wait_for_headers(), 200);

  b.bridge->stop();  // a hang here is the failure; the test's time-out reports it

  EXPECT_TRUE(first->wait_for_end());
  EXPECT_TRUE(second->wait_for_end());
  EXPECT_TRUE(b.hub->closed());
}

// An open stream lasts as long as its client stays, so their number is capped. A command must
// still get its answer with every place taken.
TEST(BridgeEvents, StreamsBeyondTheLimitAreRefusedAndCommandsStillRun) {
  RunningBridge b;
  b.commands.answer("get_runtime_snapshot", {CommandReply::Status::kOk, "{}"});
  std::vector<std::unique_ptr<EventStreamReader>> readers;
  for (int i = 0; i < kMaxEventStreams; ++i) {
    readers.push_back(open_stream(b));
    ASSERT_EQ(readers.back()->wait_for_headers(), 200) << "stream " << i;
  }
  // One stream more than the limit gets 503 at once instead of waiting for a place.
  auto refused = open_stream(b);
  EXPECT_EQ(refused->wait_for_headers(), 503);

  const auto res =
      b.client().Post("/api/invoke/get_runtime_snapshot", b.auth(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  b.hub->publish("scanner:snapshot", "{\"last\":true}");
  // Refusing the extra stream must not have disturbed those already open.
  for (auto& reader : readers) EXPECT_TRUE(reader->wait_for_text("{\"last\":true}"));
}

}  // namespace
}  // namespace qv
