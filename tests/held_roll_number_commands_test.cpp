// A cover held for its roll number, through the station's commands: the refusals in the
// operator's words, undo and force close while it is held, the confirmation, and the held cover
// brought back from the record after a stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "splitter/booklet_commands.h"
#include "station/booklet_commits.h"
#include "support/pages.h"
#include "support/station_harness.h"

namespace qv {
namespace {

using nlohmann::json;
using Status = CommandReply::Status;
using test::doubtful_roll_page;
using test::kRollLineImage;
using ::testing::HasSubstr;

// A running roll-number batch of 3 main pages whose Splitter was handed, as the page handler
// hands analysed pages, a cover read as "2024O01" with doubt and two pages after it: real page
// files, outside the watch folder, so the watcher takes none of them.
struct HeldInStation {
  test::StationHarness h;
  json batch_id;
  Page cover = shot("c1.png", doubtful_roll_page("2024O01"));
  Page second = shot("p2.png", test::plain_page());
  Page third = shot("p3.png", test::plain_page());

  HeldInStation() {
    batch_id = h.call("start_batch_watch",
                      {{"args", h.batch_args({{"namingMode", "roll_number"},
                                              {"mainPages", 3}})}})["activeBatch"]["id"];
    for (const Page& page : {cover, second, third}) place(page);
  }

  Page shot(const std::string& name, Page page) const {
    const auto dir = h.dir() / "shots";
    std::filesystem::create_directories(dir);
    test::make_page_file(dir / name, "");
    page.source_path = (dir / name).string();
    return page;
  }

  void place(Page page) {
    std::optional<db::OpenState> record;
    {
      auto state = h.app().runtime->lock();
      state->latest_preview_page = page;
      (void)state->splitter->on_page(std::move(page));
      record = capture_open_state(*state);
    }
    h.commits().record(record);
  }
};

TEST(HeldRollNumberCommands, RefusalsUndoAndForceCloseWhileTheCoverIsHeld) {
  HeldInStation s;
  test::StationHarness& h = s.h;
  const json before = h.call("get_runtime_snapshot");
  ASSERT_EQ(before["driftAlert"]["kind"], "uncertain_roll_number");
  EXPECT_EQ(before["driftAlert"]["incomingBarcode"], "2024O01");
  EXPECT_EQ(before["driftAlert"]["rollLineImage"], kRollLineImage);
  EXPECT_EQ(before["activeBooklet"], nullptr);

  const struct {
    const char* command;
    json args;
    std::string answer;
  } refusals[] = {
      {"resolve_drift", {{"action", "split_here"}}, kConfirmRollNumberFirst},
      {"resolve_drift", {{"action", "continue_current"}}, kConfirmRollNumberFirst},
      {"confirm_roll_number",
       {{"rollNumber", " "}},
       "Type the roll number shown on the cover, then press Enter."},
      {"confirm_roll_number",
       {{"rollNumber", "2024.001"}},
       "A roll number has only letters, digits and hyphens. Correct '2024.001' and press Enter "
       "again."},
  };
  for (const auto& r : refusals) {
    CommandReply reply = h.invoke(r.command, r.args);
    EXPECT_EQ(reply.status, Status::kFailed) << r.command;
    EXPECT_EQ(reply.body, r.answer) << r.command;
  }
  EXPECT_EQ(h.call("get_runtime_snapshot"), before) << "a refusal changes nothing";

  // No booklet is open to force closed: the cover stays held.
  EXPECT_EQ(h.call("force_close_booklet"), before);
  // Undo takes back the last page waiting behind the cover; the preview steps back with it.
  const json undone = h.call("undo_last_page");
  EXPECT_EQ(undone["driftAlert"], before["driftAlert"]);
  EXPECT_EQ(undone["latestPreviewPage"]["id"], s.second.id);

  const json confirmed = h.call("confirm_roll_number", {{"rollNumber", " 2024-o01 "}});
  EXPECT_EQ(confirmed["driftAlert"], nullptr);
  EXPECT_EQ(confirmed["activeBooklet"]["identifier"], "2024-O01");
  EXPECT_EQ(confirmed["activeBooklet"]["rollNumber"], "2024-O01");
  ASSERT_EQ(confirmed["activeBooklet"]["pages"].size(), 2u);
  EXPECT_EQ(confirmed["activeBooklet"]["pages"][0]["id"], s.cover.id);
  EXPECT_EQ(confirmed["activeBooklet"]["pages"][1]["id"], s.second.id);
  EXPECT_EQ(h.last_sent(), confirmed);

  CommandReply again = h.invoke("confirm_roll_number", {{"rollNumber", "2024-O01"}});
  EXPECT_EQ(again.status, Status::kFailed);
  EXPECT_EQ(again.body, "No roll number is waiting to be confirmed.");
}

// Stopped and resumed from the record, as after a restart: the held cover comes back with its
// alert and the pages waiting behind it; without its file, they are told as pages to add again.
TEST(HeldRollNumberCommands, TheHeldCoverComesBackFromTheRecord) {
  for (const bool cover_kept : {true, false}) {
    SCOPED_TRACE(cover_kept ? "cover kept" : "cover gone");
    HeldInStation s;
    test::StationHarness& h = s.h;
    const json held = h.call("get_runtime_snapshot")["driftAlert"];
    h.call("stop_batch_watch");
    if (!cover_kept) std::filesystem::remove(s.cover.source_path);

    const json resumed = h.call("resume_batch_watch", {{"batchId", s.batch_id}});
    if (!cover_kept) {
      EXPECT_EQ(resumed["driftAlert"], nullptr);
      EXPECT_EQ(resumed["activeBooklet"], nullptr);
      const json missing = h.wait_for_notice("page_missing", std::chrono::seconds(5));
      EXPECT_THAT(missing.value("message", ""), HasSubstr("c1.png"));
      const json not_taken = h.wait_for_notice("pages_not_taken", std::chrono::seconds(5));
      EXPECT_THAT(not_taken.value("message", ""), HasSubstr("p2.png, p3.png"));
      continue;
    }
    EXPECT_EQ(resumed["driftAlert"], held);
    // The cover and both pages complete the booklet, written as the confirmation's answer.
    const json confirmed = h.call("confirm_roll_number", {{"rollNumber", "2024O01"}});
    EXPECT_EQ(confirmed["driftAlert"], nullptr);
    const json written = h.call("list_booklets", {{"batchId", s.batch_id}});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["identifier"], "2024O01");
    EXPECT_EQ(written[0]["actualPages"], 3);
    EXPECT_EQ(written[0]["status"], "ready");
  }
}

}  // namespace
}  // namespace qv
