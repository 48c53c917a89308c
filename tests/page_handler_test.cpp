// Pages through the whole command side: the watcher, the page handler with real analysis,
// the Splitter, real commits into a real database and output folder, and the operator's
// booklet commands on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "output/pdf_writer.h"
#include "station/page_preparer.h"
#include "support/files.h"
#include "support/page_fixtures.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"

namespace qv {
namespace {

using nlohmann::json;
using Status = CommandReply::Status;
// A limit for waits on real image analysis, not a pace: wait_for_snapshot, for one, returns as
// soon as its condition holds.
constexpr auto kPageWait = std::chrono::seconds(90);

// Reads the database file directly rather than asking the commands, so it shows what was really
// stored. Columns are joined by `|` and a null quarantine reason reads `-`, as in
// `BK-1|ready|-|2`.
std::vector<std::string> booklet_rows(const test::StationHarness& h) {
  return test::probe_lines(h.db_path().string(),
                           "SELECT identifier, status, coalesce(quarantine_reason, '-'), "
                           "actual_pages FROM booklets ORDER BY created_at");
}

TEST(PageHandler, CommitsTheBookletAPageFinishesAndSendsASnapshotPerPage) {
  test::StationHarness h;
  // The default batch arguments make two-page booklets, so p2 completes the one that p1 opens.
  h.call("start_batch_watch", {{"args", h.batch_args()}});
  h.drop_page("p1.png", "BK-1");
  h.drop_page("p2.jpg", "");
  ASSERT_TRUE(h.wait_for_page("p2.jpg", kPageWait));

  json snap = h.last_sent();
  // The commit clears the active booklet, but the preview stays on the page that finished it.
  EXPECT_EQ(snap["activeBooklet"], nullptr);
  EXPECT_EQ(snap["latestPreviewPage"]["sourcePath"], (h.watch_dir() / "p2.jpg").string());
  EXPECT_TRUE(snap["latestPreviewPage"]["previewDataUrl"].get<std::string>().starts_with(
      "data:image/jpeg;base64,"));
  EXPECT_EQ(booklet_rows(h), std::vector<std::string>{"BK-1|ready|-|2"});
  json booklets = h.call("list_booklets", {{"batchId", snap["activeBatch"]["id"]}});
  ASSERT_EQ(booklets.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(booklets[0]["pdfPath"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(h.out_dir() / "Batch A" / "scan-log.csv"));
}

// Each page's booklet image is made while the booklet grows; a page taken back loses its
// image, and the commit writes exactly the file it would have written from the page files.
TEST(PageHandler, PagesArePreparedWhileTheBookletGrowsAndTheCommitWritesTheSameFile) {
  test::StationHarness h;
  // With three main pages the booklet is still open after p1 and p2, so their prepared images can
  // be counted before a commit takes them.
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 3}})}});
  PagePreparer& preparer = h.commits().preparer();
  h.drop_page("p1.png", "BK-1");
  h.drop_page("p2.jpg", "");
  ASSERT_TRUE(h.wait_for_page("p2.jpg", kPageWait));
  // The snapshot for p2 can arrive before its image is made, so counting without this wait would
  // be a race.
  preparer.wait_idle();
  EXPECT_EQ(preparer.kept(), 2u);

  h.call("undo_last_page");
  EXPECT_EQ(preparer.kept(), 1u) << "the image of the page taken back is dropped";

  // After the undo only p1 is left, so p3 and p4 bring the booklet to three pages and p4 triggers
  // the commit.
  h.drop_page("p3.jpg", "");
  h.drop_page("p4.png", "");
  ASSERT_TRUE(h.wait_for_page("p4.png", kPageWait));
  EXPECT_EQ(preparer.kept(), 0u) << "the commit took its pages' images";

  json booklets = h.call("list_booklets", {{"batchId", h.last_sent()["activeBatch"]["id"]}});
  ASSERT_EQ(booklets.size(), 1u);
  // p2 is absent because it was taken back; its file still lies in the watch folder.
  const std::vector<std::filesystem::path> pages = {h.watch_dir() / "p1.png",
                                                    h.watch_dir() / "p3.jpg",
                                                    h.watch_dir() / "p4.png"};
  auto cold = build_booklet_pdf(pages, 150, 70);  // the harness batch's dpi and quality
  ASSERT_TRUE(cold.ok()) << cold.error().full_text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole PDFs. Equality also
  // needs build_booklet_pdf to put nothing into the file that changes from run to run, such as the
  // current time.
  EXPECT_TRUE(test::read_bytes(booklets[0]["pdfPath"].get<std::string>()) == *cold)
      << "the prepared pages give the bytes of a cold write";
}

// Pages dropped together are analysed side by side and placed in the order they arrived.
TEST(PageHandler, PagesDroppedTogetherArePlacedInTheirOrder) {
  test::StationHarness h;
  // Six pages in a batch of seven keep the booklet open, so the snapshot still lists them all.
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 7}})}});
  std::vector<std::string> names = {"c1.png", "p1.jpg", "p2.png", "p3.jpg", "p4.png", "p5.jpg"};
  h.drop_page(names[0], "BK-1");
  for (std::size_t i = 1; i < names.size(); ++i) h.drop_page(names[i], "");
  // Waiting for the last name is enough only because pages are placed in arrival order; the size
  // check below catches a page that is still outstanding.
  ASSERT_TRUE(h.wait_for_page(names.back(), kPageWait));
  json booklet = h.last_sent()["activeBooklet"];
  ASSERT_EQ(booklet["pages"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(booklet["pages"][i]["sourcePath"], (h.watch_dir() / names[i]).string());
    // Booklet positions count from 1, whereas analyze_page leaves the index at 0.
    EXPECT_EQ(booklet["pages"][i]["pageIndex"], i + 1);
  }
}

// Moves a copy of the generated page photograph `fixture` into the watch folder as `name`.
void drop_fixture(const test::StationHarness& h, const std::string& fixture,
                  const std::string& name) {
  // The copy is made outside the watch folder and then renamed into it, so the watcher never meets
  // a half-written file. The rename works only while both folders are on the same file system.
  const auto stage = h.dir() / "stage";
  std::filesystem::create_directories(stage);
  std::filesystem::copy_file(test::page_fixture_dir() / fixture, stage / name);
  std::filesystem::rename(stage / name, h.watch_dir() / name);
}

// Waits for a sent snapshot that `holds`; false after `timeout`.
template <class Holds>
bool wait_for_snapshot(const test::StationHarness& h, Holds&& holds,
                       std::chrono::milliseconds timeout) {
  // Looks only at the latest snapshot every 20 ms, so a state that is replaced between two looks
  // can be missed; `holds` should test something that lasts. With a timeout of zero the loop may
  // not run even once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds(h.last_sent())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Outside roll-number naming a booklet's first page is shown before its roll number is read;
// the number still reaches the booklet however the booklet goes on: left alone, closed by the
// operator at once, or filled by the next page.
TEST(PageHandler, ARollNumberReadAfterTheFirstPageIsShownStaysWithItsBooklet) {
  // Serves both as part of the fixture's file name and as the number expected from reading it.
  const std::string roll = "2024CS-117";
  struct Case {
    std::string naming_mode, then;
  };
  const Case cases[] = {{"auto_barcode", "wait"},
                        {"auto_sequence", "close at once"},
                        {"manual_roll", "next page"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.naming_mode + ", " + c.then);
    test::StationHarness h;
    // Two pages let p2 fill the booklet; three keep it open after the cover, so the other cases
    // can wait or close it by command.
    const int pages = c.then == "next page" ? 2 : 3;
    h.call("start_batch_watch",
           {{"args", h.batch_args({{"namingMode", c.naming_mode}, {"mainPages", pages}})}});
    drop_fixture(h, "roll_" + roll + ".jpg", "cover.jpg");
    // This first snapshot may come before the roll number is known, so nothing is asserted about
    // the number yet.
    ASSERT_TRUE(h.wait_for_sent(1, kPageWait));
    if (c.then == "wait") {
      EXPECT_TRUE(wait_for_snapshot(
          h, [&](const json& s) { return s["activeBooklet"]["rollNumber"] == roll; }, kPageWait))
          << "the read joins the open booklet with no page after it";
      // Only a committed booklet has a row for the query below.
      h.call("force_close_booklet");
    } else if (c.then == "close at once") {
      // The close may overtake the reading of the number, and the stored row must carry it all the
      // same.
      h.call("force_close_booklet");
    } else {
      h.drop_page("p2.png", "");
      ASSERT_TRUE(h.wait_for_page("p2.png", kPageWait));
    }
    // Comparing the whole list also proves that exactly one booklet was stored.
    EXPECT_EQ(test::probe_lines(h.db_path().string(), "SELECT roll_number FROM booklets"),
              std::vector<std::string>{roll});
  }
}

// Replaces the batch's output folder by a regular file, so writing a booklet there fails.
void block_output(const test::StationHarness& h) {
  // Whatever is there must go first, since a file cannot be written over a folder of the same
  // name.
  std::filesystem::remove_all(h.out_dir() / "Batch A");
  test::write_bytes(h.out_dir() / "Batch A", "x");
}

// Removes only the blocking file; the next commit creates the folder again.
void unblock_output(const test::StationHarness& h) {
  std::filesystem::remove(h.out_dir() / "Batch A");
}

// Keeps the snapshot's order, which the tests compare as the order in which booklets wait.
std::vector<std::string> unsaved(const json& snap) {
  std::vector<std::string> out;
  for (const auto& b : snap["unsavedBooklets"]) out.push_back(b["identifier"]);
  return out;
}

// Leaves out the logs that share the folder, and sorts because directory iteration has no fixed
// order.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".pdf") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PageHandler, AFailedCommitKeepsTheBookletUntilItCanBeWrittenInOrder) {
  test::StationHarness h;
  // With one main page each cover completes its own booklet, so every page dropped here leads to a
  // commit.
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 1}})}});
  block_output(h);
  h.drop_page("p1.png", "BK-1");
  json failed = h.wait_for_notice("commit_failed", kPageWait);
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["level"], "error");
  EXPECT_NE(failed["message"].get<std::string>().find("BK-1"), std::string::npos);
  h.drop_page("p2.png", "BK-2");  // tries BK-1 again first: both wait now
  ASSERT_TRUE(h.wait_for_page("p2.png", kPageWait));
  json snap = h.last_sent();
  EXPECT_EQ(unsaved(snap), (std::vector<std::string>{"BK-1", "BK-2"}));
  EXPECT_EQ(snap["unsavedBooklets"][0]["pageCount"], 1);
  EXPECT_NE(snap["unsavedBooklets"][0]["reason"].get<std::string>().find("Batch A"),
            std::string::npos);
  EXPECT_EQ(failed["bookletId"], snap["unsavedBooklets"][0]["id"]);
  // BK-1 has failed twice by now, at its own page and again before BK-2, yet it has a single
  // notice.
  EXPECT_EQ(h.notices().size(), 2u) << "one notice per booklet, not one per attempt";
  EXPECT_TRUE(booklet_rows(h).empty());

  // Still blocked: the retry answers the reason and keeps both.
  CommandReply still = h.invoke("retry_commit", {{"bookletId", snap["unsavedBooklets"][0]["id"]}});
  EXPECT_EQ(still.status, Status::kFailed);
  EXPECT_EQ(unsaved(h.last_sent()), (std::vector<std::string>{"BK-1", "BK-2"}));

  // The operator retries the first; the second waits for the next booklet.
  unblock_output(h);
  snap = h.call("retry_commit", {{"bookletId", snap["unsavedBooklets"][0]["id"]}});
  EXPECT_EQ(unsaved(snap), std::vector<std::string>{"BK-2"});
  // The command's answer and the snapshot sent out must be the same state.
  EXPECT_EQ(h.last_sent(), snap);
  h.drop_page("p3.png", "BK-3");
  ASSERT_TRUE(h.wait_for_page("p3.png", kPageWait));
  EXPECT_EQ(unsaved(h.last_sent()), std::vector<std::string>{});

  // The names the first attempts would have had, written in the booklets' order.
  EXPECT_EQ(files_in(h.out_dir() / "Batch A"),
            (std::vector<std::string>{"BK-1.pdf", "BK-2.pdf", "BK-3.pdf"}));
  // Rows come back in the order they were inserted, which shows that BK-2 was saved before BK-3
  // although BK-3's page set off both commits.
  EXPECT_EQ(test::probe_lines(h.db_path().string(),
                              "SELECT identifier, actual_pages FROM booklets ORDER BY rowid"),
            (std::vector<std::string>{"BK-1|1", "BK-2|1", "BK-3|1"}));
  EXPECT_FALSE(h.wait_for_notice("booklet_saved", kPageWait).is_null());
  // One for BK-1 and one for BK-2. BK-3 was saved at the first attempt and gets no notice.
  EXPECT_EQ(h.call("list_notices").size(), 2u) << "the failures are settled, the saves told";
  for (const auto& n : h.call("list_notices")) EXPECT_EQ(n["code"], "booklet_saved");

  CommandReply unknown = h.invoke("retry_commit", {{"bookletId", "no-such-booklet"}});
  EXPECT_EQ(unknown.status, Status::kFailed);
  EXPECT_EQ(unknown.body, "booklet no-such-booklet is not waiting to be saved");
}

TEST(PageHandler, UnwritableLogsAreToldAndTheBookletIsSaved) {
  test::StationHarness h;
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 1}})}});
  // A folder with the log's name makes writing the log fail, while the batch folder around it
  // still takes the PDF.
  std::filesystem::create_directories(h.out_dir() / "Batch A" / "scan-log.csv");
  h.drop_page("p1.png", "BK-1");
  json notice = h.wait_for_notice("logs_not_written", kPageWait);
  ASSERT_FALSE(notice.is_null());
  EXPECT_EQ(notice["level"], "warning");
  EXPECT_EQ(booklet_rows(h), std::vector<std::string>{"BK-1|ready|-|1"});
  ASSERT_TRUE(h.wait_for_sent(1, kPageWait));  // the snapshot comes after the commit's notices
  EXPECT_EQ(unsaved(h.last_sent()), std::vector<std::string>{});
}

// A batch of 4 main pages with the cover BK-1 and `plain` pages after it, all handled.
void open_booklet(test::StationHarness& h, int plain, const json& overrides = json::object()) {
  // An override replaces the default of 4 main pages or adds further batch arguments.
  json o = {{"mainPages", 4}};
  o.update(overrides);
  h.call("start_batch_watch", {{"args", h.batch_args(o)}});
  h.drop_page("c1.png", "BK-1");
  for (int i = 0; i < plain; ++i) h.drop_page("p" + std::to_string(i) + ".png", "");
  // One snapshot is sent per page, so a cover with two plain pages gives three. A failure here
  // leaves only this helper; the calling test goes on.
  ASSERT_TRUE(h.wait_for_sent(static_cast<std::size_t>(1 + plain), kPageWait));
}

TEST(BookletCommands, UndoMovesThePreviewBackAndEmptiesIt) {
  test::StationHarness h;
  open_booklet(h, 2);
  json snap = h.call("undo_last_page");
  // The cover and two plain pages make three; one undo leaves two, and the preview moves to the
  // second of them.
  ASSERT_EQ(snap["activeBooklet"]["pages"].size(), 2u);
  EXPECT_EQ(snap["latestPreviewPage"]["id"], snap["activeBooklet"]["pages"][1]["id"]);
  EXPECT_EQ(h.last_sent(), snap);
  h.call("undo_last_page");
  snap = h.call("undo_last_page");
  EXPECT_EQ(snap["activeBooklet"], nullptr);
  EXPECT_EQ(snap["latestPreviewPage"], nullptr);
  // With nothing left to take back, undo succeeds and changes nothing.
  EXPECT_EQ(h.call("undo_last_page"), snap);
}

TEST(BookletCommands, ForceCloseAfterStopCommitsTheShortBooklet) {
  test::StationHarness h;
  open_booklet(h, 1);
  // Raises the expected length to 4 + 2 = 6 pages. The cover and one plain page are present, hence
  // "2 of 6" in the reason below.
  h.call("set_supplementary_count", {{"count", 2}});
  h.call("stop_batch_watch");
  // Counted after the stop, so that the difference below belongs to the force-close alone.
  const std::size_t sent = h.sent_count();
  json snap = h.call("force_close_booklet");
  EXPECT_EQ(snap["activeBooklet"], nullptr);
  EXPECT_EQ(h.sent_count(), sent + 1);
  EXPECT_EQ(booklet_rows(h), std::vector<std::string>{
                                 "BK-1|quarantine|Force-closed with 2 of 6 expected pages|2"});
  // Closing again with no open booklet is no error and returns the same snapshot.
  EXPECT_EQ(h.call("force_close_booklet"), snap);
}

TEST(BookletCommands, ForceCloseWhoseCommitFailsAnswersTheErrorAndKeepsTheBooklet) {
  test::StationHarness h;
  open_booklet(h, 0);
  block_output(h);
  const std::size_t sent = h.sent_count();
  // The raw reply is needed here, since its status and error text are what is checked.
  CommandReply reply = h.invoke("force_close_booklet");
  EXPECT_EQ(reply.status, Status::kFailed);
  // The outer message alone, without the system's reason.
  EXPECT_EQ(reply.body, "failed to create output dir " + (h.out_dir() / "Batch A").string());
  // A snapshot goes out even though the command failed, because the booklet has moved from active
  // to unsaved.
  EXPECT_EQ(h.sent_count(), sent + 1);
  json snap = h.call("get_runtime_snapshot");
  EXPECT_EQ(snap["activeBooklet"], nullptr);
  EXPECT_EQ(unsaved(snap), std::vector<std::string>{"BK-1"});
  EXPECT_EQ(h.last_sent(), snap);
  EXPECT_TRUE(booklet_rows(h).empty());
  // A wait of zero asks for a notice that already exists when the command has answered.
  EXPECT_FALSE(h.wait_for_notice("commit_failed", std::chrono::seconds(0)).is_null());
}

TEST(BookletCommands, ResolveDriftSplitsOrContinues) {
  for (const std::string action : {"split_here", "continue_current"}) {
    SCOPED_TRACE(action);
    test::StationHarness h;
    open_booklet(h, 1);
    h.drop_page("c2.png", "BK-2");
    // Three snapshots: the cover, the plain page and the second cover, which raises the alert
    // instead of closing BK-1.
    ASSERT_TRUE(h.wait_for_sent(3, kPageWait));
    json alert = h.last_sent()["driftAlert"];
    ASSERT_EQ(alert["kind"], "early_cover");
    EXPECT_EQ(alert["incomingBarcode"], "BK-2");

    json snap = h.call("resolve_drift", {{"action", action}});
    EXPECT_EQ(snap["driftAlert"], nullptr);
    EXPECT_EQ(h.last_sent(), snap);
    // The second cover goes to one side or the other. A split closes BK-1 with its 2 pages and
    // opens BK-2 with 1; continuing stores nothing and makes the cover the third page of BK-1.
    if (action == "split_here") {
      EXPECT_EQ(booklet_rows(h),
                std::vector<std::string>{
                    "BK-1|quarantine|Early cover barcode detected at page 2 of 4|2"});
      EXPECT_EQ(snap["activeBooklet"]["identifier"], "BK-2");
      EXPECT_EQ(snap["activeBooklet"]["pages"].size(), 1u);
    } else {
      EXPECT_TRUE(booklet_rows(h).empty());
      EXPECT_EQ(snap["activeBooklet"]["identifier"], "BK-1");
      EXPECT_EQ(snap["activeBooklet"]["pages"].size(), 3u);
    }
  }
}

TEST(BookletCommands, ResolveDriftWhoseCommitFailsAnswersTheErrorAndKeepsTheBooklet) {
  test::StationHarness h;
  open_booklet(h, 0);
  block_output(h);
  h.drop_page("c2.png", "BK-2");
  // Arrives despite the blocked folder, because a drift alert commits nothing until it is
  // resolved.
  ASSERT_TRUE(h.wait_for_sent(2, kPageWait));
  ASSERT_EQ(h.last_sent()["driftAlert"]["kind"], "early_cover");
  CommandReply reply = h.invoke("resolve_drift", {{"action", "split_here"}});
  EXPECT_EQ(reply.status, Status::kFailed);
  EXPECT_TRUE(reply.body.starts_with("failed to create output dir ")) << reply.body;
  EXPECT_EQ(h.sent_count(), 3u);
  json now = h.call("get_runtime_snapshot");
  EXPECT_EQ(now["driftAlert"], nullptr);
  // The split is not rolled back when the commit fails: BK-2 is open and BK-1 waits among the
  // unsaved booklets.
  EXPECT_EQ(now["activeBooklet"]["identifier"], "BK-2");
  EXPECT_EQ(unsaved(now), std::vector<std::string>{"BK-1"});
}

TEST(NamingCommands, TypedNameRenamesTheOpenBookletInManualNaming) {
  test::StationHarness h;
  h.call("start_batch_watch", {{"args", h.batch_args({{"namingMode", "manual_roll"}, {"mainPages", 3}})}});
  h.drop_page("p1.png", "");
  ASSERT_TRUE(h.wait_for_sent(1, kPageWait));
  // A page that carries no name gets a numbered placeholder until the operator types one.
  EXPECT_EQ(h.last_sent()["activeBooklet"]["identifier"], "UNREAD-0001");

  json snap = h.call("set_active_roll_number", {{"roll", "  ROLL-55 "}});
  EXPECT_EQ(snap["activeBooklet"]["identifier"], "ROLL-55");
  EXPECT_EQ(snap["manualRollNumber"], "ROLL-55");
  snap = h.call("update_active_identifier", {{"identifier", " X-1 "}, {"idType", "barcode"}});
  // Unlike the roll number, which is trimmed, this identifier keeps its spaces, and the type
  // `barcode` stores it as the barcode data too.
  EXPECT_EQ(snap["activeBooklet"]["identifier"], " X-1 ");
  EXPECT_EQ(snap["activeBooklet"]["barcodeData"], " X-1 ");
  snap = h.call("set_active_roll_number", {{"roll", "   "}});
  EXPECT_EQ(snap["manualRollNumber"], nullptr);
  // A blank roll number counts as none: it clears the typed number and brings back the same
  // placeholder, replacing even the identifier set in between.
  EXPECT_EQ(snap["activeBooklet"]["identifier"], "UNREAD-0001");
}

}  // namespace
}  // namespace qv
