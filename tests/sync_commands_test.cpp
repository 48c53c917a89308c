// The network commands through the router: they run off the command thread, reach the
// organisation's stand-in server and the real Secret Service, and answer their records.
#include <gtest/gtest.h>

#include "support/org_server.h"
#include "support/secret_service.h"
#include "support/station_harness.h"

namespace qv {
namespace {

using nlohmann::json;
using Status = CommandReply::Status;

// Follows one station from unpaired to paired and back, so each step relies on the state the one
// before it left.
TEST(SyncCommands, PairStatusSyncAndUnpairThroughTheRouter) {
  // The secret store is shared through instance(), so a key left there earlier could affect the
  // unpaired checks below.
  test::SecretService::instance().clear_api_key();
  test::OrgServer server;
  server.answer("GET", "/v1/scanner/bootstrap",
                {200, test::bootstrap_reply("East Board", json::array()).dump()});
  server.start();
  test::StationHarness h;

  EXPECT_EQ(h.call("get_pairing_status")["paired"], false);
  // invoke() gives the whole reply, so the failure status and its text can both be checked.
  CommandReply unpaired_sync = h.invoke("trigger_sync_now");
  EXPECT_EQ(unpaired_sync.status, Status::kFailed);
  EXPECT_EQ(unpaired_sync.body, "Station is not paired with an Quorvane Org API Key.");

  json paired = h.call("pair_station", {{"apiBaseUrl", server.url("/")}, {"apiKey", " key-1 "}});
  // Compares the whole object, so an added or missing field fails the test; the base URL must come
  // back exactly as given.
  EXPECT_EQ(paired, (json{{"paired", true},
                          {"apiBaseUrl", server.url("/")},
                          {"orgName", "East Board"},
                          {"isBoard", true},
                          {"papers", json::array()},
                          {"centers", {{{"id", "c-1"}, {"name", "Hall"}, {"code", "H"}}}},
                          {"keyStore", "available"},
                          {"keyStoreReason", ""}}));
  // No booklet was added, so all counts are zero and the server needs no upload replies.
  EXPECT_EQ(h.call("trigger_sync_now"),
            (json{{"attempted", 0}, {"synced", 0}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(h.call("unpair_station"), nullptr);
  EXPECT_EQ(h.call("get_pairing_status")["paired"], false);
  // Checked last, so that it covers all the calls above, the failed sync included.
  EXPECT_EQ(h.sent_count(), 0u) << "network commands send no snapshot";
}

}  // namespace
}  // namespace qv
