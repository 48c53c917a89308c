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

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// A tmpfs mounted on `dir` for the life of the object; `error` says why not when it failed.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    auto mounted = test::run(
        "/bin/mount", test::ProcessOptions({"-t", "tmpfs", "-o", options, "tmpfs", dir.string()}));
    if (mounted.exit_code == 0) {
      mounted_ = true;
    } else {
      error_ =
          "mount -t tmpfs refused (exit " + std::to_string(mounted.exit_code) + "): " + mounted.err;
    }
  }
  ~TmpfsMount() {
    if (mounted_) test::run("/bin/umount", test::ProcessOptions({"-l", dir_.string()}));
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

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
      fs::copy_file(dir_ / "page.png", dir_ / "stage" / name);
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

  // Waits up to 60 s for the station's log to hold `needle` more than `seen` times; the
  // number of times it holds it.
  std::size_t wait_for_log(const std::string& needle, std::size_t seen) const {
    std::size_t found = 0;
    for (int i = 0; i < 600; ++i) {
      const std::string text = fs::exists(log()) ? test::read_bytes(log()) : "";
      found = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
      }
      if (found > seen) break;
      std::this_thread::sleep_for(100ms);
    }
    return found;
  }

  // The last line of the log holding `needle`.
  std::string log_line(const std::string& needle) const {
    const std::string text = test::read_bytes(log());
    const auto at = text.rfind(needle);
    if (at == std::string::npos) return {};
    const auto start = text.rfind('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       text.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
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

// A tmpfs that a booklet fills up halfway: the write fails with a clear message, leaves no row
// and no file under the booklet's name, and once space is freed the next booklet is whole.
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
  std::size_t failures = 0;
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
    failures = wait_for_log("failed to finalize booklet", failures);
    const std::string line = log_line("failed to finalize booklet");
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
    drop_pages(2);
    ASSERT_TRUE(wait_for_booklets(++rows)) << "no booklet after space was freed";
    faults = check.faults();
    EXPECT_TRUE(faults.empty()) << test::joined(faults);
    const std::string log_text = test::read_bytes(out / batch / "scan-log.csv");
    std::string csv_fault;
    EXPECT_EQ(test::parse_csv(log_text, csv_fault).size(), 3u) << csv_fault;  // header, 2 booklets

    // Room for exactly one more booklet file (the same pages give the same size), none for
    // the logs: the booklet is committed, the logs keep their last whole content, and the
    // next commit with room brings them up to date.
    ASSERT_EQ(::statvfs(out.c_str(), &fsinfo), 0);
    const std::uintmax_t page = fsinfo.f_frsize;
    const std::uintmax_t room = (booklet_size + page - 1) / page * page;
    test::write_bytes(out / "ballast",
                      std::string(std::uintmax_t(fsinfo.f_bavail) * page - room, 'b'));
    drop_pages(2);
    ASSERT_TRUE(wait_for_booklets(++rows));
    std::this_thread::sleep_for(500ms);  // the log writes come right after the row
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
              5u)
        << csv_fault;  // header and the batch's 4 booklets
    EXPECT_EQ(test::read_bytes(out / batch / "batch-manifest.csv"),
              test::read_bytes(out / batch / "scan-log.csv"));
  }
  EXPECT_EQ(station.stop().exit_code, 0);
}

// Output paths the station cannot write to: each booklet fails with a clear message, in the
// log when the page handler commits it and as the answer of force_close_booklet; no row is
// written and the station goes on to commit into a good folder afterwards.
TEST_F(StorageFaults, UnwritableOutputPathsFailClearlyWithoutRows) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // prepares the place and returns the output folder
    std::string reason;
  };
  std::unique_ptr<TmpfsMount> read_only;
  const std::vector<Case> cases = {
      {"output folder is a file",
       [&] {
         test::write_bytes(dir_ / "out-file", "not a folder");
         return dir_ / "out-file";
       },
       "failed to create output dir"},
      {"batch folder is a file",
       [&] {
         fs::create_directories(dir_ / "out-b");
         test::write_bytes(dir_ / "out-b" / "Hall 4", "not a folder");
         return dir_ / "out-b";
       },
       "failed to create output dir"},
      {"output folder on a read-only mount",
       [&] {
         read_only = std::make_unique<TmpfsMount>(dir_ / "ro", "size=256k,ro");
         return read_only->mounted() ? dir_ / "ro" : fs::path();
       },
       "failed to create output dir"},
  };
  test::StationProcess station(data(), log());
  ASSERT_TRUE(station.running());
  std::size_t failures = 0;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = c.make();
    if (out.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << read_only->error() << std::endl;
      continue;
    }
    ASSERT_EQ(station
                  .invoke("start_batch_watch",
                          {{"args", batch_args(out, "U" + std::to_string(run++) + "-")}})
                  .status,
              200);
    drop_pages(2);
    const std::size_t seen = wait_for_log("failed to finalize booklet", failures);
    EXPECT_EQ(seen, failures + 1) << "no error in the log";
    failures = seen;
    EXPECT_THAT(log_line("failed to finalize booklet"), HasSubstr(c.reason));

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
    EXPECT_THAT(closed.body, HasSubstr(c.reason));
    expect_running(station);
    EXPECT_EQ(booklet_count(), 0u);
  }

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

// The watch folder removed while it is watched: the log says so, the station answers, and a
// stop and a new start (which makes the folder again) bring pages in as before.
TEST_F(StorageFaults, WatchFolderRemovedWhileWatching) {
  test::StationProcess station(data(), log());
  ASSERT_TRUE(station.running());
  const fs::path out = dir_ / "out";
  ASSERT_EQ(station.invoke("start_batch_watch", {{"args", batch_args(out, "W-")}}).status, 200);
  drop_pages(2);
  ASSERT_TRUE(wait_for_booklets(1));

  fs::remove_all(watch());
  const std::string message = "folder watcher error: watch on " + watch().string() + " was removed";
  EXPECT_EQ(wait_for_log(message, 0), 1u) << test::read_bytes(log());
  expect_running(station);

  auto stopped = station.invoke("stop_batch_watch");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(json::parse(stopped.body)["watching"], false);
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
