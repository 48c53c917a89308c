// What the operator is told, against the running station: pages that cannot be taken, a watch
// folder that goes away, names too long for the file system. Each case is made real (broken
// files, tmpfs mounts) and checked by the notice it raises and what was kept. Full disks and
// unusable output folders are met by the storage-fault suite, failed commits and their retries
// by the page handler's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db/store.h"
#include "support/files.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Status = CommandReply::Status;
// Has to outlast the slowest wait below, where two files in turn use up the 8 s limit before the
// next page is sent, about 16 s.
constexpr auto kPageWait = std::chrono::seconds(90);

// Writes `bytes` beside the watch folder, then moves the finished file in under `name`.
void move_in(const test::StationHarness& h, const std::string& name, const std::string& bytes) {
  fs::create_directories(h.dir() / "stage");
  test::write_bytes(h.dir() / "stage" / name, bytes);
  // The rename makes the whole file appear under its final name in one step, so the watcher cannot
  // meet it half written. It works only within one file system, which the stage and watch folders
  // must therefore share.
  fs::rename(h.dir() / "stage" / name, h.watch_dir() / name);
}

// Flattens each notice to its code and bare file name, with "-" for a null file, so one comparison
// checks the content, number and order of a whole list.
std::vector<std::string> codes_and_files(const json& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) {
    out.push_back(
        n["code"].get<std::string>() + " " +
        (n["file"].is_null() ? "-" : fs::path(n["file"].get<std::string>()).filename().string()));
  }
  return out;
}

std::vector<std::string> page_files(const json& booklet) {
  std::vector<std::string> out;
  for (const auto& page : booklet["pages"]) {
    out.push_back(fs::path(page["sourcePath"].get<std::string>()).filename().string());
  }
  return out;
}

// Two of the four wait out the 8 s readiness limit, one after the other.
TEST(IntakeNotices, PagesThatCannotBeTakenAreToldAndLeaveTheCountAlone) {
  test::StationHarness h;
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 4}})}});
  h.drop_page("p1.png", "BK-1");
  ASSERT_TRUE(h.wait_for_sent(1, kPageWait));

  // The filler here sits between a JPEG start marker and end marker, so the file passes as
  // complete and fails only when read. text.jpg and endless.jpg have no end marker, and are
  // expected to be given up as not ready.
  move_in(h, "corrupt.jpg", "\xFF\xD8\xFF\xE0" + std::string(3000, '\x5a') + "\xFF\xD9");
  move_in(h, "junk.png", std::string(4096, '\x22'));
  move_in(h, "text.jpg", "These are the minutes of the meeting, not a photograph.\n");
  test::write_bytes(h.watch_dir() / "endless.jpg", "\xFF\xD8" + std::string(3000, '\x11'));
  h.drop_page("p2.png", "");
  // Relies on files being handled in the order they arrive: once p2.png has been sent, the four
  // bad files ahead of it have had their notices.
  ASSERT_TRUE(h.wait_for_sent(2, kPageWait));

  json booklet = h.last_sent()["activeBooklet"];
  EXPECT_EQ(page_files(booklet), (std::vector<std::string>{"p1.png", "p2.png"}));
  EXPECT_EQ(booklet["pages"][1]["pageIndex"], 2) << "a page not taken takes no place";

  json listed = h.call("list_notices");
  // Newest first, so this is the reverse of the order in which the files were put in.
  EXPECT_EQ(codes_and_files(listed),
            (std::vector<std::string>{"page_not_ready endless.jpg", "page_not_ready text.jpg",
                                      "page_unreadable junk.png", "page_unreadable corrupt.jpg"}));
  for (const auto& n : listed) {
    EXPECT_EQ(n["level"], "error");
    EXPECT_EQ(n["bookletId"], nullptr);
    EXPECT_NE(n["message"].get<std::string>().find("Shoot the page again"), std::string::npos)
        << n["message"];
    // rfind with position 0 can match only at the start, which makes this a prefix test: the
    // notice gives the full path inside the watch folder.
    EXPECT_EQ(n["file"].get<std::string>().rfind(h.watch_dir().string(), 0), 0u);
  }
  EXPECT_EQ(json(h.notices()), json(std::vector<json>(listed.rbegin(), listed.rend())))
      << "every stored notice was also sent, in the order raised";
}

TEST(IntakeNotices, AnotherCopyOfATakenPageIsNotTakenAgain) {
  test::StationHarness h;
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 4}})}});
  h.drop_page("p1.png", "BK-1");
  ASSERT_TRUE(h.wait_for_sent(1, kPageWait));
  fs::create_directories(h.dir() / "stage");
  fs::copy_file(h.watch_dir() / "p1.png", h.dir() / "stage" / "p1-copy.png");  // the same bytes
  fs::rename(h.dir() / "stage" / "p1-copy.png", h.watch_dir() / "p1-copy.png");
  // This too puts known bytes under a new name, yet the one notice expected below is for the copy:
  // renaming a taken page must pass silently, and the booklet goes on listing it as p1.png.
  fs::rename(h.watch_dir() / "p1.png", h.watch_dir() / "p1-renamed.png");
  h.drop_page("p2.png", "");
  ASSERT_TRUE(h.wait_for_sent(2, kPageWait));
  EXPECT_EQ(page_files(h.last_sent()["activeBooklet"]),
            (std::vector<std::string>{"p1.png", "p2.png"}));
  EXPECT_EQ(codes_and_files(h.notices()), std::vector<std::string>{"page_repeated p1-copy.png"});
}

TEST(NoticeCommands, ListNewestFirstAndDismiss) {
  test::StationHarness h;
  h.call("start_batch_watch", {{"args", h.batch_args()}});
  // The three lengths differ so that no file is a copy of another.
  move_in(h, "a.png", std::string(100, '\x22'));
  move_in(h, "b.png", std::string(101, '\x22'));
  move_in(h, "c.png", std::string(102, '\x22'));
  json listed;
  // Polls for up to 90 s (900 times 100 ms); on a timeout the assertion below shows what had
  // arrived.
  for (int i = 0; i < 900 && listed.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listed = h.call("list_notices");
  }
  ASSERT_EQ(codes_and_files(listed),
            (std::vector<std::string>{"page_unreadable c.png", "page_unreadable b.png",
                                      "page_unreadable a.png"}));
  EXPECT_EQ(h.call("dismiss_notice", {{"id", listed[1]["id"]}}), nullptr);
  EXPECT_EQ(h.call("dismiss_notice", {{"id", listed[1]["id"]}}), nullptr) << "twice is no error";
  EXPECT_EQ(codes_and_files(h.call("list_notices")),
            (std::vector<std::string>{"page_unreadable c.png", "page_unreadable a.png"}));

  // An id that never existed is a failure, unlike a second dismissal, and a call with no id at all
  // is rejected as invalid arguments.
  CommandReply unknown = h.invoke("dismiss_notice", {{"id", "nope"}});
  EXPECT_EQ(unknown.status, Status::kFailed);
  EXPECT_EQ(unknown.body, "notice nope not found");
  EXPECT_EQ(h.invoke("dismiss_notice", json::object()).status, Status::kInvalidArgs);
}

// Of n0 to n204, n204 is dismissed, and the 200 listed are n203 down to n4. A dismissed notice
// takes no place among them: had it counted, the list would end at n5.
TEST(NoticeStore, KeepsTheNewestTwoHundredAcrossARestart) {
  test::TempDir tmp;
  const std::string file = (tmp / "scanner.db").string();
  {
    auto conn = db::open_station_database(file);
    ASSERT_TRUE(conn) << conn.error().full_text();
    db::Database db(std::move(*conn));
    // All the notices carry the same time, so newest first has to come from the order of
    // insertion.
    for (int i = 0; i < 205; ++i) {
      Notice n{"n" + std::to_string(i),
               "warning",
               "page_not_ready",
               "message " + std::to_string(i),
               i % 2 ? OptText("/w/p.jpg") : std::nullopt,
               std::nullopt,
               "2026-12-14T02:00:00Z"};
      ASSERT_TRUE(db::insert_notice(db, n));
    }
    // Two answers in one: the result says whether the database call worked, the value inside
    // whether there was such a notice. An unknown id is thus a success holding false, as checked
    // at the end.
    auto dismissed = db::dismiss_notice(db, "n204", "2026-12-14T03:00:00Z");
    ASSERT_TRUE(dismissed);
    EXPECT_TRUE(*dismissed);
  }
  auto conn = db::open_station_database(file);  // the migration runs again on an open
  ASSERT_TRUE(conn) << conn.error().full_text();
  db::Database db(std::move(*conn));
  auto listed = db::list_notices(db, 200);
  ASSERT_TRUE(listed) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 200u);
  EXPECT_EQ(listed->front().id, "n203");
  // Odd numbers were given a file and even ones none, so n203 and n4 show that both a path and a
  // null survive the reopening.
  EXPECT_EQ(listed->front().file, OptText("/w/p.jpg"));
  EXPECT_EQ(listed->back().id, "n4");
  EXPECT_EQ(listed->back().file, std::nullopt);
  auto missing = db::dismiss_notice(db, "nope", "2026-12-14T03:00:00Z");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A removed watch folder is met by the station binary among the storage faults; here the other
// ways a folder goes: moved away, and its file system unmounted.
TEST(WatchNotices, AWatchFolderMovedOrUnmountedStopsWatchingAndSaysSo) {
  test::StationHarness h;
  // Declared after the harness, so it is destroyed first, while the folder holding the mount point
  // still exists. The table's lambda captures it by reference because it is still empty when the
  // table is built.
  std::unique_ptr<test::TmpfsMount> mount;
  struct Way {
    std::string name;
    std::function<void(const fs::path&)> take_away;
  };
  const Way ways[] = {
      {"moved away", [&h](const fs::path& dir) { fs::rename(dir, h.dir() / "moved-away"); }},
      {"unmounted", [&mount](const fs::path&) { mount->unmount(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path watch = h.dir() / ("watch-" + way.name);
    if (way.name == "unmounted") {
      mount = std::make_unique<test::TmpfsMount>(watch, "size=64k");
      // The moved-away row comes first, so it has already run when a machine that cannot mount
      // tmpfs skips here.
      if (!mount->mounted()) GTEST_SKIP() << mount->error();
    }
    json snap =
        h.call("start_batch_watch", {{"args", h.batch_args({{"watchDir", watch.string()}})}});
    ASSERT_TRUE(snap["watching"]);
    // One harness serves both rows, so the second starts with the first row's notice already
    // there; only the growth counts.
    const std::size_t told = h.notices().size();
    way.take_away(watch);
    for (int i = 0; i < 900 && h.notices().size() == told; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly one more: a folder that goes away is told once, not at each look.
    ASSERT_EQ(h.notices().size(), told + 1);
    const json notice = h.notices().back();
    EXPECT_EQ(notice["code"], "watch_folder_gone");
    EXPECT_EQ(notice["level"], "error");
    EXPECT_NE(notice["message"].get<std::string>().find(watch.string()), std::string::npos);
    // The stop must show both in the state last sent and in a snapshot asked for afresh.
    EXPECT_FALSE(h.last_sent()["watching"]);
    EXPECT_FALSE(h.call("get_runtime_snapshot")["watching"]);
  }
}

TEST(CommitNotices, ANameOfManyWideCharactersStillFits) {
  test::StationHarness h;
  h.call("start_batch_watch",
         {{"args", h.batch_args({{"mainPages", 2}, {"namingMode", "manual_roll"}})}});
  h.drop_page("p1.png", "");
  ASSERT_TRUE(h.wait_for_sent(1, kPageWait));
  std::string name;
  // 120 characters make 360 bytes, over the 255 a file name may have, so a limit counted in
  // characters would let this name through.
  for (int i = 0; i < 120; ++i) name += "\u0915";  // DEVANAGARI LETTER KA, 3 bytes
  h.call("update_active_identifier", {{"identifier", name}, {"idType", "manual"}});
  // Closes the booklet with one of its two pages in; the empty unsaved list that follows means it
  // was written.
  json snap = h.call("force_close_booklet");
  EXPECT_EQ(snap["unsavedBooklets"], json::array());
  json booklets = h.call("list_booklets", {{"batchId", snap["activeBatch"]["id"]}});
  ASSERT_EQ(booklets.size(), 1u);
  const fs::path written = booklets[0]["pdfPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(written));
  // size() counts bytes, the unit of the file system's limit. Only the file name is shortened.
  EXPECT_LE(written.filename().string().size(), 255u);
  EXPECT_EQ(booklets[0]["identifier"], name) << "the booklet keeps its whole name";
}

}  // namespace
}  // namespace qv
