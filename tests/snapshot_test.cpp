/*
 * Checks build_snapshot, which turns the live state of a Runtime into a separate RuntimeSnapshot
 * value. Tests that need state write it through the handle from runtime.lock() inside a block of
 * its own, so the handle is gone before build_snapshot is given the runtime. They cover where the
 * naming fields come from, the JSON of a fresh state, independence from later changes and what the
 * splitter adds.
 */
#include <gtest/gtest.h>

#include "core/records_json.h"
#include "station/app_state.h"

namespace qv {
namespace {

// The naming values all differ from the defaults auto_barcode, BOOKLET- and 1, so a test can tell
// which source a field came from.
Batch roll_batch() {
  Batch b;
  b.id = "b1";
  b.name = "Chemistry";
  b.naming_mode = "roll_number";
  b.sequence_prefix = "CHEM-";
  b.sequence_next = 40;
  b.main_pages = 16;
  b.supplementary_pages = 4;
  b.created_at = "2026-12-13T10:00:00+00:00";
  return b;
}

TEST(BuildSnapshot, NamingFieldsComeFromSplitterElseBatchElseDefaults) {
  const struct {
    const char* name;
    std::optional<Batch> batch;
    std::optional<Splitter> splitter;
    const char* naming_mode;
    const char* prefix;
    std::uint32_t next;
  } cases[] = {
      {"nothing started", std::nullopt, std::nullopt, "auto_barcode", "BOOKLET-", 1},
      {"batch without splitter", roll_batch(), std::nullopt, "roll_number", "CHEM-", 40},
      {"splitter overrides batch", roll_batch(),
       Splitter("with_count", "auto_sequence", "SEQ-", 7, 16, 4), "auto_sequence", "SEQ-", 7},
      {"splitter turns a zero sequence into one", roll_batch(),
       Splitter("without_count", "manual_roll", "M-", 0, 0, 0), "manual_roll", "M-", 1},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    {
      auto state = runtime.lock();
      state->active_batch = c.batch;
      state->splitter = c.splitter;
    }
    const RuntimeSnapshot snap = build_snapshot(runtime);
    // An active batch or a splitter does not by itself make the station count as watching.
    EXPECT_FALSE(snap.watching) << c.name;
    EXPECT_EQ(snap.active_batch, c.batch) << c.name;
    EXPECT_EQ(snap.naming_mode, c.naming_mode) << c.name;
    EXPECT_EQ(snap.sequence_prefix, c.prefix) << c.name;
    // With a batch at 40, a splitter at 7 gives 7. A splitter at 0 gives 1: it is raised, and does
    // not fall back to the batch's 40.
    EXPECT_EQ(snap.sequence_next, c.next) << c.name;
    EXPECT_EQ(snap.manual_roll_number, std::nullopt) << c.name;
    EXPECT_EQ(snap.active_booklet, std::nullopt) << c.name;
    EXPECT_EQ(snap.drift_alert, std::nullopt) << c.name;
    EXPECT_EQ(snap.latest_preview_page, std::nullopt) << c.name;
  }
}

TEST(BuildSnapshot, FreshStateEncodesToTheInitialSnapshot) {
  Runtime runtime;
  auto text = to_json_text(build_snapshot(runtime));
  ASSERT_TRUE(text.ok());
  // The exact text fixes the key order too, and shows that absent values are written as null and
  // not left out.
  EXPECT_EQ(*text,
            R"({"watching":false,"activeBatch":null,"activeBooklet":null,"driftAlert":null,)"
            R"("latestPreviewPage":null,"namingMode":"auto_barcode","sequencePrefix":"BOOKLET-",)"
            R"("sequenceNext":1,"manualRollNumber":null,"unsavedBooklets":[],"rollCall":null})");
}

TEST(BuildSnapshot, IsACopyThatStaysValidWhileTheStateMovesOn) {
  Runtime runtime;
  Page preview;
  preview.id = "p1";
  preview.source_path = "/w/p001.jpg";
  preview.preview_data_url = "data:image/jpeg;base64,AAAA";
  {
    auto state = runtime.lock();
    state->active_batch = roll_batch();
    state->latest_preview_page = preview;
  }
  const RuntimeSnapshot snap = build_snapshot(runtime);
  {
    auto state = runtime.lock();
    state->active_batch->name = "changed";
    state->latest_preview_page.reset();
    state->splitter.emplace("with_count", "auto_barcode", "X-", 1, 1, 1);
  }
  EXPECT_EQ(snap.active_batch->name, "Chemistry");
  EXPECT_EQ(snap.latest_preview_page, preview);
  // No splitter existed when the snapshot was taken, so the prefix is the batch's; X- would mean
  // it was read late.
  EXPECT_EQ(snap.sequence_prefix, "CHEM-");
}

TEST(BuildSnapshot, CarriesTheSplittersOpenBookletAlertAndTypedName) {
  Runtime runtime;
  {
    auto state = runtime.lock();
    state->active_batch = roll_batch();
    state->splitter.emplace("with_count", "roll_number", "R-", 3, 4, 2);
    Page first;
    first.id = "p1";
    first.source_path = "/w/p1.jpg";
    first.detected_roll_number = "R1";
    Page cover = first;
    cover.id = "p2";
    cover.source_path = "/w/p2.jpg";
    cover.detected_roll_number = "R2";
    // The first page opens booklet R1. The second carries R2 while R1 is still open, which raises
    // the alert.
    state->splitter->on_page(first);
    state->splitter->on_page(cover);
    state->splitter->set_active_roll_number(" typed ");
  }
  const RuntimeSnapshot snap = build_snapshot(runtime);
  ASSERT_TRUE(snap.active_booklet);
  EXPECT_EQ(snap.active_booklet->identifier, "R1");
  // The page with the other roll number is held out of the booklet. The first page's index is set
  // by the splitter, counting from 1.
  ASSERT_EQ(snap.active_booklet->pages.size(), 1u);
  EXPECT_EQ(snap.active_booklet->pages[0].page_index, 1u);
  ASSERT_TRUE(snap.drift_alert);
  EXPECT_EQ(snap.drift_alert->incoming_page_path, "/w/p2.jpg");
  // The typed name is trimmed and kept apart: the open booklet is still identified as R1.
  EXPECT_EQ(snap.manual_roll_number, "typed");
  EXPECT_EQ(snap.naming_mode, "roll_number");
  EXPECT_EQ(snap.sequence_prefix, "R-");
  EXPECT_EQ(snap.sequence_next, 3u);
}

}  // namespace
}  // namespace qv
