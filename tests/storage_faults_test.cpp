// The real station meets a full disk and places it cannot write: an output folder on a small
// tmpfs that fills up in the middle of a booklet, output paths that are files or on a
// read-only mount, and a watch folder removed while it is watched. Each time the operator
// gets a clear error, no row and no partial file stand for a booklet that was not written
// whole, the logs and the database stay whole, and the station goes on with the next booklet.
//
// The tmpfs mounts need root (as the suite runs here and in CI); where mounting is refused the
// tests that need it are skipped with the reason.
#include <sys/statvfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/output_check.h"
#include "support/process.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

using test::TmpfsMount;

class StorageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "stage");
    test::make_page_file(dir_ / "page.png", "");
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path watch() const { return dir_ / "watch"; }
  fs::path log() const { return dir_ / "station.log"; }
  std::string db() const { return (data() / "scanner.db").string(); }

  std::size_t booklet_count() const {
    return std::stoul(test::probe(db(), "SELECT count(*) FROM booklets")[0][0]);
  }

  // Copies the page file into the watch folder `n` times under fresh names.
  void drop_pages(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "p" + std::to_string(next_page_++) + ".png";
      test::copy_page_file(dir_ / "page.png", dir_ / "stage" / name);
      fs::rename(dir_ / "stage" / name, watch() / name);
    }
  }

  // Waits up to 60 s for the database to hold `count` booklets.
  bool wait_for_booklets(std::size_t count) const {
    for (int i = 0; i < 600; ++i) {
      if (booklet_count() >= count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The station's notices with `code`, newest first.
  static json notices_with(test::StationProcess& station, const std::string& code) {
    json found = json::array();
    for (const auto& n : json::parse(station.invoke("list_notices").body)) {
      if (n["code"] == code) found.push_back(n);
    }
    return found;
  }

  // Waits up to 60 s for more than `seen` notices with `code`; notices_with() then.
  static json wait_for_notices(test::StationProcess& station, const std::string& code,
                               std::size_t seen) {
    json found = notices_with(station, code);
    for (int i = 0; i < 600 && found.size() <= seen; ++i) {
      std::this_thread::sleep_for(100ms);
      found = notices_with(station, code);
    }
    return found;
  }

  json batch_args(const fs::path& out, const std::string& prefix,
                  const std::string& name = "Hall 4") const {
    return {{"name", name},
            {"watchDir", watch().string()},
            {"outputDir", out.string()},
            {"questionPaperId", ""},
            {"scanningCenterId", ""},
            {"mainPages", 2},
            {"supplementaryPages", 1},
            {"namingMode", "auto_sequence"},
            {"sequencePrefix", prefix},
            {"jpegDpi", 120},
            {"jpegQuality", 60}};
  }

  static void expect_running(test::StationProcess& station) {
    auto snap = station.invoke("get_runtime_snapshot");
    EXPECT_EQ(snap.status, 200) << "the station no longer answers";
  }

  test::TempDir dir_;
  std::size_t next_page_ = 0;
};

// A tmpfs that a booklet fills up halfway: the write fails with a clear notice, leaves no row
// and no file under the booklet's name, the booklet waits in memory, and once space is freed
// the operator's retry writes it under the name it would have had; the next booklet is whole.
TEST_F(StorageFaults, FullDiskMidBookletLeavesNothingHalfAndTheNextBookletCommits) {
  struct Case {
    std::string format;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pdf", "failed to write PDF"},
#ifdef QV_QVENC_BINARY
      {"qvenc", "failed to write encrypted sheet"},
#endif
  };
#ifdef QV_QVENC_BINARY
  auto keygen = test::run(
      QV_QVENC_BINARY,
      test::ProcessOptions({"keygen", "--key-id", "full-k", "--out", (dir_ / "keys").string()}),
      2min);
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
#endif
  const fs::path out = dir_ / "small";
  TmpfsMount mount(out, "size=2048k");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();

  test::StationProcess station(data(), log());
  ASSERT_TRUE(station.running());
#ifdef QV_QVENC_BINARY
  ASSERT_EQ(station
                .invoke("import_encryption_key_file",
                        {{"filePath", (dir_ / "keys" / "full-k.qvkey").string()}})
                .status,
            200);
#endif
  test::OutputCheck check(data(), out, dir_ / "keys" / "full-k.private.pem");
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string batch = "Hall 4 " + c.format;
    json args = batch_args(out, c.format + "-", batch);
    args["outputFormat"] = c.format;
    args["encryptionKeyId"] = c.format == "qvenc" ? "full-k" : "";
    ASSERT_EQ(station.invoke("start_batch_watch", {{"args", args}}).status, 200);

    drop_pages(2);
    ASSERT_TRUE(wait_for_booklets(++rows));
    const auto first = test::probe(db(),
                                   "SELECT file_size_bytes FROM booklets ORDER BY "
                                   "created_at DESC LIMIT 1");
    const std::uintmax_t booklet_size = std::stoull(first[0][0]);

    // Leave room for half a booklet, so the next one runs out of space in the middle.
    struct statvfs fsinfo {};
    ASSERT_EQ(::statvfs(out.c_str(), &fsinfo), 0);
    const std::uintmax_t free_bytes = std::uintmax_t(fsinfo.f_bavail) * fsinfo.f_frsize;
    ASSERT_GT(free_bytes, booklet_size);
    test::write_bytes(out / "ballast", std::string(free_bytes - booklet_size / 2, 'b'));

    drop_pages(2);
    // The failure of the round before was settled by its retry.
    const json failed = wait_for_notices(station, "commit_failed", 0);
    ASSERT_EQ(failed.size(), 1u);
    const std::string line = failed[0]["message"];
    EXPECT_THAT(line, HasSubstr(c.message));
    EXPECT_THAT(line, HasSubstr("No space left on device"));
    expect_running(station);
    EXPECT_EQ(booklet_count(), rows) << "a row for a booklet whose file was not written";
    auto faults = check.faults();
    EXPECT_TRUE(faults.empty()) << test::joined(faults);
    EXPECT_EQ(check.temp_files(), 0u) << "the failed write left its temporary file";
    std::size_t booklet_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const auto ext = e.path().extension();
      booklet_files += ext == ".pdf" || ext == ".qvenc";
    }
    EXPECT_EQ(booklet_files, rows) << "a file under a booklet name without its row";

    fs::remove(out / "ballast");
    const std::string kept = failed[0]["bookletId"];
    auto retried = station.invoke("retry_commit", {{"bookletId", kept}});
    ASSERT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(json::parse(retried.body)["unsavedBooklets"], json::array());
    EXPECT_EQ(booklet_count(), ++rows);
    EXPECT_EQ(notices_with(station, "commit_failed"), json::array()) << "settled by the retry";
    const auto written =
        test::probe(db(), "SELECT identifier, pdf_path FROM booklets WHERE id = '" + kept + "'");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(fs::path(written[0][1]).filename(), written[0][0] + "." + c.format);
    drop_pages(2);
    ASSERT_TRUE(wait_for_booklets(++rows)) << "no booklet after space was freed";
    faults = check.faults();
    EXPECT_TRUE(faults.empty()) << test::joined(faults);
    const std::string log_text = test::read_bytes(out / batch / "scan-log.csv");
    std::string csv_fault;
    EXPECT_EQ(test::parse_csv(log_text, csv_fault).size(), 4u) << csv_fault;  // header, 3 booklets

    // Room for exactly one more booklet file (the same pages give the same size), none for
    // the logs: the booklet is committed, the logs keep their last whole content, and the
    // next commit with room brings them up to date.
    ASSERT_EQ(::statvfs(out.c_str(), &fsinfo), 0);
    const std::uintmax_t page = fsinfo.f_frsize;
    const std::uintmax_t room = (booklet_size + page - 1) / page * page;
    test::write_bytes(out / "ballast",
                      std::string(std::uintmax_t(fsinfo.f_bavail) * page - room, 'b'));
    const std::size_t logs_told = notices_with(station, "logs_not_written").size();
    drop_pages(2);
    ASSERT_TRUE(wait_for_booklets(++rows));
    EXPECT_EQ(wait_for_notices(station, "logs_not_written", logs_told).size(), logs_told + 1);
    faults = check.faults();
    EXPECT_TRUE(faults.empty()) << test::joined(faults);
    EXPECT_EQ(test::read_bytes(out / batch / "scan-log.csv"), log_text)
        << "the logs were changed although there was no room for them";
    fs::remove(out / "ballast");
    drop_pages(2);
    ASSERT_TRUE(wait_for_booklets(++rows));
    for (int i = 0; i < 100 && test::read_bytes(out / batch / "scan-log.csv") == log_text; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(test::parse_csv(test::read_bytes(out / batch / "scan-log.csv"), csv_fault).size(),
              6u)
        << csv_fault;  // header and the batch's 5 booklets
    EXPECT_EQ(test::read_bytes(out / batch / "batch-manifest.csv"),
              test::read_bytes(out / batch / "scan-log.csv"));
  }
  EXPECT_EQ(station.stop().exit_code, 0);
}

// Output folders the station cannot write in are refused when the batch starts, with a message
// naming the folder and no batch row. A batch folder that turns out unusable later (here a
// file in its place) fails each booklet with a notice, and as the answer of
// force_close_booklet; the booklets wait in memory, no row is written, and the station goes on
// to commit into a good folder afterwards.
TEST_F(StorageFaults, UnwritableOutputPathsFailClearlyWithoutRows) {
  struct Refusal {
    std::string name;
    std::function<fs::path()> make;  // prepares the place and returns the output folder
    std::string says;
  };
  std::unique_ptr<TmpfsMount> read_only;
  const std::vector<Refusal> refusals = {
      {"output folder is a file",
       [&] {
         test::write_bytes(dir_ / "out-file", "not a folder");
         return dir_ / "out-file";
       },
       " is a file, not a folder"},
      {"output folder under a file", [&] { return dir_ / "out-file" / "out"; },
       " cannot be created: Not a directory"},
      {"output folder on a read-only mount",
       [&] {
         read_only = std::make_unique<TmpfsMount>(dir_ / "ro", "size=256k,ro");
         return read_only->mounted() ? dir_ / "ro" : fs::path();
       },
       " is not writable: Read-only file system"},
  };
  test::StationProcess station(data(), log());
  ASSERT_TRUE(station.running());
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const fs::path out = c.make();
    if (out.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << read_only->error() << std::endl;
      continue;
    }
    auto started = station.invoke("start_batch_watch", {{"args", batch_args(out, "U-")}});
    EXPECT_EQ(started.status, 422);
    EXPECT_EQ(started.body.rfind("The output folder " + out.string() + c.says, 0), 0u)
        << started.body;
  }
  EXPECT_EQ(json::parse(station.invoke("list_batches").body), json::array());
  EXPECT_FALSE(json::parse(station.invoke("get_runtime_snapshot").body)["watching"]);

  // The batch folder is a file: found only when the first booklet is written.
  fs::create_directories(dir_ / "out-b");
  test::write_bytes(dir_ / "out-b" / "Hall 4", "not a folder");
  ASSERT_EQ(
      station.invoke("start_batch_watch", {{"args", batch_args(dir_ / "out-b", "B-")}}).status,
      200);
  drop_pages(2);
  const json failed = wait_for_notices(station, "commit_failed", 0);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0]["message"].get<std::string>(), HasSubstr("failed to create output dir"));

  // One page, then the operator closes the booklet by hand: the answer carries the error.
  // The page is in once the snapshot shows it.
  drop_pages(1);
  bool open = false;
  for (int i = 0; i < 600 && !open; ++i) {
    auto snap = json::parse(station.invoke("get_runtime_snapshot").body);
    open = !snap["activeBooklet"].is_null() && snap["activeBooklet"]["pages"].size() == 1;
    if (!open) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(open);
  auto closed = station.invoke("force_close_booklet");
  EXPECT_EQ(closed.status, 422);
  EXPECT_THAT(closed.body, HasSubstr("failed to create output dir"));
  expect_running(station);
  EXPECT_EQ(booklet_count(), 0u);
  auto snap = json::parse(station.invoke("get_runtime_snapshot").body);
  EXPECT_EQ(snap["unsavedBooklets"].size(), 2u) << "both booklets wait with their pages";

  // The station keeps going: a batch with a good output folder commits.
  const fs::path good = dir_ / "good";
  ASSERT_EQ(station.invoke("start_batch_watch", {{"args", batch_args(good, "G-")}}).status, 200);
  drop_pages(2);
  ASSERT_TRUE(wait_for_booklets(1));
  test::OutputCheck check(data(), good);
  const auto faults = check.faults();
  EXPECT_TRUE(faults.empty()) << test::joined(faults);
  EXPECT_EQ(station.stop().exit_code, 0);
}

// The watch folder removed while it is watched: the station stops watching and says so, it
// answers, and a new start (which makes the folder again) brings pages in as before.
TEST_F(StorageFaults, WatchFolderRemovedWhileWatching) {
  test::StationProcess station(data(), log());
  ASSERT_TRUE(station.running());
  const fs::path out = dir_ / "out";
  ASSERT_EQ(station.invoke("start_batch_watch", {{"args", batch_args(out, "W-")}}).status, 200);
  drop_pages(2);
  ASSERT_TRUE(wait_for_booklets(1));

  fs::remove_all(watch());
  const json gone = wait_for_notices(station, "watch_folder_gone", 0);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_THAT(gone[0]["message"].get<std::string>(), HasSubstr(watch().string()));
  EXPECT_EQ(json::parse(station.invoke("get_runtime_snapshot").body)["watching"], false);
  expect_running(station);

  auto started = station.invoke("start_batch_watch", {{"args", batch_args(out, "W2-")}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(fs::is_directory(watch()));
  drop_pages(2);
  ASSERT_TRUE(wait_for_booklets(2)) << "no booklet after the watch folder came back";

  test::OutputCheck check(data(), out);
  const auto faults = check.faults();
  EXPECT_TRUE(faults.empty()) << test::joined(faults);
  EXPECT_EQ(station.stop().exit_code, 0);
}

}  // namespace
}  // namespace qv
