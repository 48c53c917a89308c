// The real station killed in the middle of its work, and what a restart on the same data
// folder makes of it. Killed at each point of a booklet's commit (QV_CRASH_AT names the point
// where it kills itself), the booklet is afterwards either whole, with its rows and its lines
// in both logs, or waits as an unsaved booklet that a retry writes; never a file without its
// row. Killed with pages in the open booklet, the batch can be resumed: the booklet goes on
// with its pages and, once finished, has the very bytes of one written without a crash; page
// files gone or changed since are left out and told. Starting a new batch gives the open
// booklet up. A database file that cannot be switched to WAL journaling stops the start.
#include <signal.h>
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/output_check.h"
#include "support/process.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Names = std::vector<std::string>;

using Site = test::StationSite;
using test::call;
using test::log_tail;
using test::wait_until;

// "INDEX NAME" for each page of a snapshot's booklet: its place and its file's name.
Names pages_of(const json& booklet) {
  Names out;
  if (!booklet.is_object()) return out;
  for (const auto& page : booklet["pages"]) {
    out.push_back(std::to_string(page["pageIndex"].get<int>()) + " " +
                  fs::path(page["sourcePath"].get<std::string>()).filename().string());
  }
  return out;
}

// The same for the page rows of a booklet row.
Names page_rows(const Site& site, const std::string& booklet_id) {
  const std::string sql = "SELECT page_index, source_path FROM pages WHERE booklet_id = '" +
                          booklet_id + "' ORDER BY page_index";
  Names out;
  for (const auto& row : test::probe(site.db(), sql)) {
    out.push_back(row[0] + " " + fs::path(row[1]).filename().string());
  }
  return out;
}

std::size_t count_rows(const Site& site, const std::string& table) {
  return std::stoul(test::probe(site.db(), "SELECT count(*) FROM " + table)[0][0]);
}

// Files under a booklet name (.pdf, .qvenc) anywhere below `dir`.
std::size_t booklet_files(const fs::path& dir) {
  std::size_t found = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    found += ext == ".pdf" || ext == ".qvenc";
  }
  return found;
}

// The station's stored notices with `code`, newest first.
json notices_with(test::StationProcess& station, const std::string& code) {
  json found = json::array();
  const json all = call(station, "list_notices");
  if (!all.is_array()) return found;
  for (const auto& n : all) {
    if (n["code"] == code) found.push_back(n);
  }
  return found;
}

// The batch `id` as list_batches gives it (an empty object, and a failure, when absent).
json listed_batch(test::StationProcess& station, const std::string& id) {
  const json batches = call(station, "list_batches");
  if (batches.is_array()) {
    for (const auto& b : batches) {
      if (b["id"] == id) return b;
    }
  }
  ADD_FAILURE() << "batch " << id << " not listed: " << batches.dump();
  return json::object();
}

// Names of the batches list_batches marks resumable, each with its pages waiting.
Names resumable_batches(test::StationProcess& station) {
  Names out;
  const json batches = call(station, "list_batches");
  if (!batches.is_array()) return {"(no answer)"};
  for (const auto& b : batches) {
    if (b.value("resumable", false)) {
      out.push_back(b["name"].get<std::string>() + " " + b.value("pagesWaiting", json()).dump());
    }
  }
  return out;
}

std::string page_name(int i) {
  return "p" + std::to_string(i + 1) + ".png";
}

class CrashRecovery : public ::testing::Test {
 protected:
  static constexpr int kPages = 5;

  void SetUp() override {
    fs::create_directories(dir_ / "pages");
    for (int i = 0; i < kPages; ++i) test::make_page_file(page(i), "");
  }

  // Page photograph `i` (0 to kPages - 1); each has bytes of its own.
  fs::path page(int i) const { return dir_ / "pages" / ("page" + std::to_string(i) + ".png"); }

  // Copies page `i` byte for byte beside the watch folder and moves it in under `name`, as a
  // camera program that saves whole files does.
  void drop(const Site& site, int i, const std::string& name) const {
    fs::copy_file(page(i), site.root / "stage" / name, fs::copy_options::overwrite_existing);
    fs::rename(site.root / "stage" / name, site.watch() / name);
  }

  // A with-count batch of `main_pages` pages per booklet, named by a sequence.
  json batch_args(const Site& site, int main_pages, const std::string& format = "pdf") const {
    return {{"name", "Hall 7 / Recovery"},
            {"watchDir", site.watch().string()},
            {"outputDir", site.out().string()},
            {"questionPaperId", ""},
            {"scanningCenterId", ""},
            {"scanMode", "with_count"},
            {"mainPages", main_pages},
            {"supplementaryPages", 1},
            {"namingMode", "auto_sequence"},
            {"sequencePrefix", "RC-"},
            {"outputFormat", format},
            {"encryptionKeyId", format == "qvenc" ? "rec-k" : ""},
            {"jpegDpi", 120},
            {"jpegQuality", 60}};
  }

  // Starts a station on `site`, starts a batch of `main_pages` pages per booklet, drops the
  // first `taken` pages one at a time (p1.png ...), each once the one before is in the open
  // booklet, waits for the last, and kills the station. The batch's id; "" after a failure.
  std::string kill_with_open_booklet(const Site& site, int main_pages, int taken) const {
    test::StationProcess station(site.data(), site.log());
    if (!station.running()) {
      ADD_FAILURE() << "the station did not start" << log_tail(site);
      return {};
    }
    const json started =
        call(station, "start_batch_watch", {{"args", batch_args(site, main_pages)}});
    if (!started.is_object()) return {};
    for (int i = 0; i < taken; ++i) {
      drop(site, i, page_name(i));
      if (!wait_for_open_pages(station, i + 1)) {
        ADD_FAILURE() << page_name(i) << " never reached the open booklet" << log_tail(site);
        return {};
      }
    }
    EXPECT_EQ(station.kill().signal, SIGKILL);
    return started["activeBatch"]["id"];
  }

  static json snapshot(test::StationProcess& station) {
    const json snap = call(station, "get_runtime_snapshot");
    return snap.is_object() ? snap : json::object({{"activeBooklet", nullptr}});
  }

  // Waits until the snapshot's open booklet holds `count` pages.
  static bool wait_for_open_pages(test::StationProcess& station, std::size_t count) {
    return wait_until([&] { return pages_of(snapshot(station)["activeBooklet"]).size() == count; });
  }

  test::TempDir dir_;
};

// Where in a booklet's commit the station dies.
struct CommitPoint {
  std::string point;
  std::string format;
  bool file_in_place;  // the booklet file was complete when the station died
};

TEST_F(CrashRecovery, KilledAtEachCommitPointTheBookletIsWholeOrWaitsToBeWritten) {
  std::vector<CommitPoint> cases = {
      {"before_file", "pdf", false},
      {"after_file", "pdf", true},
      {"after_rows", "pdf", true},
      {"during_logs", "pdf", true},
  };
  const fs::path private_key = dir_ / "keys" / "rec-k.private.pem";
#ifdef QV_QVENC_BINARY
  cases.push_back({"after_file", "qvenc", true});
  const auto keygen = test::run(
      QV_QVENC_BINARY,
      test::ProcessOptions({"keygen", "--key-id", "rec-k", "--out", (dir_ / "keys").string()}),
      2min);
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE("killed at " + c.point + ", " + c.format);
    const Site site{dir_ / (c.point + "-" + c.format)};
    std::string batch_id;
    {
      test::StationProcess station(site.data(), site.log(), {{"QV_CRASH_AT", c.point}});
      ASSERT_TRUE(station.running()) << log_tail(site);
      if (c.format == "qvenc") {
        const auto imported = station.invoke(
            "import_encryption_key_file", {{"filePath", (dir_ / "keys" / "rec-k.qvkey").string()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
      }
      const json started =
          call(station, "start_batch_watch", {{"args", batch_args(site, 2, c.format)}});
      ASSERT_TRUE(started.is_object());
      batch_id = started["activeBatch"]["id"];
      drop(site, 0, "p1.png");
      drop(site, 1, "p2.png");
      const auto ended = station.wait_for_end(90s);
      ASSERT_EQ(ended.signal, SIGKILL) << "exit code " << ended.exit_code << log_tail(site);
    }

    test::StationProcess station(site.data(), site.log(), {{"QV_CRASH_AT", std::nullopt}});
    ASSERT_TRUE(station.running()) << log_tail(site);
    test::OutputCheck check(site.data(), site.out(), private_key);
    auto faults = check.faults();
    EXPECT_TRUE(faults.empty()) << test::joined(faults) << log_tail(site);
    EXPECT_EQ(check.unrecorded_files(), 0u) << "a booklet file without its row";
    EXPECT_EQ(check.temp_files(), 0u);

    std::string kept;  // the unsaved booklet's id
    if (!c.file_in_place) {
      EXPECT_EQ(count_rows(site, "booklets"), 0u);
      EXPECT_EQ(booklet_files(site.out()), 0u);
      const json unsaved = snapshot(station)["unsavedBooklets"];
      ASSERT_TRUE(unsaved.is_array() && unsaved.size() == 1) << unsaved.dump() << log_tail(site);
      EXPECT_EQ(unsaved[0]["pageCount"], 2);
      EXPECT_EQ(unsaved[0]["batchId"], batch_id);
      kept = unsaved[0]["id"];
      const json failed = notices_with(station, "commit_failed");
      ASSERT_EQ(failed.size(), 1u) << failed.dump();
      EXPECT_EQ(failed[0]["bookletId"], kept);

      const json retried = call(station, "retry_commit", {{"bookletId", kept}});
      ASSERT_TRUE(retried.is_object()) << log_tail(site);
      EXPECT_EQ(retried["unsavedBooklets"], json::array());
      EXPECT_EQ(notices_with(station, "commit_failed"), json::array()) << "settled by the retry";
      EXPECT_TRUE(wait_until([&] { return check.faults().empty() && check.unlogged_rows() == 0; }))
          << test::joined(check.faults()) << "\nrows missing from the logs "
          << check.unlogged_rows();
      EXPECT_EQ(check.unrecorded_files(), 0u);
      EXPECT_EQ(check.temp_files(), 0u);
    }

    const auto rows = test::probe(site.db(), "SELECT id, actual_pages, pdf_path FROM booklets");
    ASSERT_EQ(rows.size(), 1u) << log_tail(site);
    if (!kept.empty()) {
      EXPECT_EQ(rows[0][0], kept) << "the retry wrote the booklet that was kept";
    }
    EXPECT_EQ(rows[0][1], "2");
    EXPECT_EQ(fs::path(rows[0][2]).extension(), "." + c.format);
    EXPECT_EQ(page_rows(site, rows[0][0]), (Names{"1 p1.png", "2 p2.png"}));
    EXPECT_EQ(check.unlogged_rows(), 0u)
        << "the booklet is missing from scan-log.csv or batch-manifest.csv";
    EXPECT_EQ(count_rows(site, "commit_journal"), 0u) << "a settled commit is still journalled";
    const json batch = listed_batch(station, batch_id);
    EXPECT_EQ(batch.value("resumable", json()), false) << "its booklet was closed";
    EXPECT_EQ(batch.value("pagesWaiting", json()), 0);
    EXPECT_EQ(station.stop().exit_code, 0);
  }
}

TEST_F(CrashRecovery, AResumedBookletHasTheBytesOfOneWrittenWithoutACrash) {
  const Site whole{dir_ / "whole"};
  {
    test::StationProcess station(whole.data(), whole.log());
    ASSERT_TRUE(station.running()) << log_tail(whole);
    ASSERT_TRUE(call(station, "start_batch_watch", {{"args", batch_args(whole, 4)}}).is_object());
    for (int i = 0; i < 4; ++i) {
      drop(whole, i, page_name(i));
      if (i == 3) break;
      ASSERT_TRUE(wait_for_open_pages(station, i + 1)) << page_name(i) << log_tail(whole);
    }
    ASSERT_TRUE(wait_until([&] { return count_rows(whole, "booklets") == 1; })) << log_tail(whole);
    EXPECT_EQ(station.stop().exit_code, 0);
  }

  const Site resumed{dir_ / "resumed"};
  const std::string batch_id = kill_with_open_booklet(resumed, 4, 3);
  ASSERT_FALSE(batch_id.empty());
  test::StationProcess station(resumed.data(), resumed.log());
  ASSERT_TRUE(station.running()) << log_tail(resumed);
  const json listed = listed_batch(station, batch_id);
  EXPECT_EQ(listed.value("resumable", json()), true) << listed.dump();
  EXPECT_EQ(listed.value("pagesWaiting", json()), 3);
  EXPECT_EQ(snapshot(station)["watching"], false) << "a restart watches nothing until told";

  const json answer = call(station, "resume_batch_watch", {{"batchId", batch_id}});
  ASSERT_TRUE(answer.is_object()) << log_tail(resumed);
  for (const json& snap : {answer, snapshot(station)}) {
    EXPECT_EQ(snap["watching"], true);
    EXPECT_EQ(snap["activeBatch"].is_object() ? snap["activeBatch"]["id"] : json(), batch_id);
    EXPECT_EQ(pages_of(snap["activeBooklet"]), (Names{"1 p1.png", "2 p2.png", "3 p3.png"}))
        << snap.dump().substr(0, 2000);
    if (!snap["activeBooklet"].is_object()) continue;
    for (const auto& page : snap["activeBooklet"]["pages"]) {
      const json preview = page["previewDataUrl"];
      EXPECT_TRUE(preview.is_string() && preview.get<std::string>().starts_with("data:image/"))
          << "no preview for " << page["sourcePath"];
    }
  }
  EXPECT_EQ(resumable_batches(station), Names{}) << "the batch being watched is not resumable";

  drop(resumed, 3, page_name(3));
  ASSERT_TRUE(wait_until([&] { return count_rows(resumed, "booklets") == 1; }))
      << log_tail(resumed);
  const auto plain = test::probe(whole.db(), "SELECT id, identifier, pdf_path FROM booklets");
  const auto again = test::probe(resumed.db(), "SELECT id, identifier, pdf_path FROM booklets");
  EXPECT_EQ(again[0][1], plain[0][1]) << "the same sequence name";
  EXPECT_EQ(page_rows(resumed, again[0][0]), page_rows(whole, plain[0][0]));
  EXPECT_EQ(page_rows(resumed, again[0][0]),
            (Names{"1 p1.png", "2 p2.png", "3 p3.png", "4 p4.png"}));
  const std::string want = test::read_bytes(plain[0][2]);
  const std::string got = test::read_bytes(again[0][2]);
  const auto differ = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
  EXPECT_TRUE(want == got) << plain[0][2] << " (" << want.size() << " bytes) and " << again[0][2]
                           << " (" << got.size() << " bytes) differ first at byte "
                           << (differ.first - want.begin());
  test::OutputCheck check(resumed.data(), resumed.out());
  const auto faults = check.faults();
  EXPECT_TRUE(faults.empty()) << test::joined(faults);
  EXPECT_EQ(station.stop().exit_code, 0);
}

// Page files of the open booklet that are no longer what was taken when the batch resumes: the
// booklet goes on without them, its pages numbered again, and one notice names them.
TEST_F(CrashRecovery, PageFilesGoneOrChangedSinceTheCrashAreLeftOutAndTold) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      // The same picture saved again: other bytes under the same name.
      {"changed", [this](const fs::path& file) { test::copy_page_file(page(1), file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Site site{dir_ / c.name};
    const std::string batch_id = kill_with_open_booklet(site, 4, 3);
    ASSERT_FALSE(batch_id.empty());
    c.spoil(site.watch() / "p2.png");

    test::StationProcess station(site.data(), site.log());
    ASSERT_TRUE(station.running()) << log_tail(site);
    const json answer = call(station, "resume_batch_watch", {{"batchId", batch_id}});
    ASSERT_TRUE(answer.is_object()) << log_tail(site);
    EXPECT_EQ(answer["watching"], true);
    EXPECT_EQ(pages_of(answer["activeBooklet"]), (Names{"1 p1.png", "2 p3.png"}));
    EXPECT_EQ(pages_of(snapshot(station)["activeBooklet"]), (Names{"1 p1.png", "2 p3.png"}));
    const json missing = notices_with(station, "page_missing");
    ASSERT_EQ(missing.size(), 1u) << missing.dump();
    EXPECT_EQ(missing[0]["level"], "warning");
    const std::string told =
        missing[0]["message"].get<std::string>() + " " + missing[0]["file"].dump();
    EXPECT_THAT(told, HasSubstr("p2.png"));
    EXPECT_THAT(told, Not(HasSubstr("p1.png")));
    EXPECT_THAT(told, Not(HasSubstr("p3.png")));

    // The booklet goes on from its two pages; p2.png, already in the folder, is not taken.
    drop(site, 3, "p4.png");
    ASSERT_TRUE(wait_for_open_pages(station, 3)) << log_tail(site);
    drop(site, 4, "p5.png");
    ASSERT_TRUE(wait_until([&] { return count_rows(site, "booklets") == 1; })) << log_tail(site);
    const auto rows = test::probe(site.db(), "SELECT id FROM booklets");
    EXPECT_EQ(page_rows(site, rows[0][0]), (Names{"1 p1.png", "2 p3.png", "3 p4.png", "4 p5.png"}));
    test::OutputCheck check(site.data(), site.out());
    const auto faults = check.faults();
    EXPECT_TRUE(faults.empty()) << test::joined(faults);
    EXPECT_EQ(station.stop().exit_code, 0);
  }
}

TEST_F(CrashRecovery, ANewBatchGivesUpTheRecordedOpenBooklet) {
  const Site site{dir_ / "site"};
  const std::string batch_id = kill_with_open_booklet(site, 4, 2);
  ASSERT_FALSE(batch_id.empty());
  {
    test::StationProcess station(site.data(), site.log());
    ASSERT_TRUE(station.running()) << log_tail(site);
    EXPECT_EQ(resumable_batches(station), Names{"Hall 7 / Recovery 2"});
    json args = batch_args(site, 4);
    args["name"] = "Hall 8";
    args["sequencePrefix"] = "NB-";
    const json started = call(station, "start_batch_watch", {{"args", args}});
    ASSERT_TRUE(started.is_object()) << log_tail(site);
    EXPECT_EQ(pages_of(started["activeBooklet"]), Names{}) << "the new batch starts empty";
    EXPECT_EQ(resumable_batches(station), Names{});
    const auto refused = station.invoke("resume_batch_watch", {{"batchId", batch_id}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, "batch Hall 7 / Recovery has no open booklet to resume");
    EXPECT_EQ(station.stop().exit_code, 0);
  }
  test::StationProcess station(site.data(), site.log());
  ASSERT_TRUE(station.running()) << log_tail(site);
  EXPECT_EQ(resumable_batches(station), Names{}) << "given up for good, not only until a restart";
  EXPECT_EQ(station.stop().exit_code, 0);
}

// A resume the station refuses leaves the open booklet recorded: once the cause is gone the
// batch resumes with its pages.
TEST_F(CrashRecovery, ARefusedResumeKeepsTheOpenBookletForLater) {
  const Site site{dir_ / "site"};
  const std::string batch_id = kill_with_open_booklet(site, 4, 2);
  ASSERT_FALSE(batch_id.empty());
  const fs::path aside = site.root / "aside";
  // A folder (if there is one yet) put aside and a file in its place, and back again.
  const auto file_in_place_of = [&](const fs::path& dir) {
    if (fs::exists(dir)) fs::rename(dir, aside);
    test::write_bytes(dir, "not a folder");
  };
  const auto folder_back = [&](const fs::path& dir) {
    fs::remove(dir);
    if (fs::exists(aside)) fs::rename(aside, dir);
  };
  struct Refusal {
    std::string name;
    json args;
    int status;
    std::string says;  // the answer holds it
    fs::path spoiled;  // a folder with a file in its place while the resume is tried
  };
  const std::vector<Refusal> refusals = {
      {"unknown batch", {{"batchId", "nope"}}, 422, "batch nope not found", {}},
      {"no batch id", json::object(), 400, "invalid args", {}},
      {"output folder is a file", {{"batchId", batch_id}}, 422, site.out().string(), site.out()},
      {"watch folder is a file", {{"batchId", batch_id}}, 422, site.watch().string(), site.watch()},
  };
  test::StationProcess station(site.data(), site.log());
  ASSERT_TRUE(station.running()) << log_tail(site);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    if (!r.spoiled.empty()) file_in_place_of(r.spoiled);
    const auto refused = station.invoke("resume_batch_watch", r.args);
    if (!r.spoiled.empty()) folder_back(r.spoiled);
    EXPECT_EQ(refused.status, r.status) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr(r.says));
    EXPECT_EQ(snapshot(station)["watching"], false);
    EXPECT_EQ(resumable_batches(station), Names{"Hall 7 / Recovery 2"});
  }
  const json answer = call(station, "resume_batch_watch", {{"batchId", batch_id}});
  ASSERT_TRUE(answer.is_object()) << log_tail(site);
  EXPECT_EQ(answer["watching"], true);
  EXPECT_EQ(pages_of(answer["activeBooklet"]), (Names{"1 p1.png", "2 p2.png"}));
  EXPECT_EQ(station.stop().exit_code, 0);
}

// Another program holding the database file: an open BEGIN EXCLUSIVE transaction in
// rollback-journal mode, in which no other connection may even read the file, let alone
// switch its journal to WAL. Rolled back and closed when the object goes.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const fs::path& file) {
    const bool opened = sqlite3_open(file.c_str(), &db_) == SQLITE_OK;
    for (const char* sql :
         {"PRAGMA journal_mode = DELETE", "CREATE TABLE IF NOT EXISTS held (n INTEGER)",
          "BEGIN EXCLUSIVE", "INSERT INTO held VALUES (1)"}) {
      if (!opened || sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string why = std::string(sql) + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
        sqlite3_close(db_);
        throw std::runtime_error(why);
      }
    }
  }
  ~ExclusiveHold() { sqlite3_close(db_); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

TEST(CrashRecoveryStart, ADatabaseThatCannotBeSwitchedToWalStopsTheStart) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  test::Finished refused;
  {
    ExclusiveHold hold(data / "scanner.db");
    refused = test::run(QV_STATION_BINARY,
                        test::ProcessOptions({"--headless", "--data-dir", data.string()}), 2min);
  }
  EXPECT_EQ(refused.exit_code, 1) << "signal " << refused.signal << "\n" << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("failed to initialize local SQLite WAL database"));
  EXPECT_THAT(refused.err, HasSubstr("database is locked")) << "the reason";
  EXPECT_FALSE(fs::exists(data / "session.json"));

  // Once the file is free the station starts on it, in WAL mode.
  test::StationProcess station(data, dir / "station.log");
  ASSERT_TRUE(station.running());
  EXPECT_EQ(test::probe((data / "scanner.db").string(), "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(station.stop().exit_code, 0);
}

}  // namespace
}  // namespace qv
