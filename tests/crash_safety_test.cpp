// The real station killed with SIGKILL at random moments while pages flow into the watch
// folder and booklets are written, as PDF and as encrypted files. After every kill it is
// started again on the same data folder, and what it left must be whole: the database passes
// its integrity check, every booklet row names a file with the row's size and SHA-256, every
// booklet file has its row (a commit the kill cut short is settled at the start), no file
// under a booklet name is cut short, the CSV logs hold only complete lines and list every
// booklet, no temporary file of an interrupted write is left behind, and pages go on becoming
// booklets.
//
// The moments come from a seed printed at the start (QV_CRASH_SEED repeats a run). The suite
// kills 5 times; scripts/soak.sh sets QV_CRASH_KILLS for a long run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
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

std::uint64_t number_from_env(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : otherwise;
}

// Drops copies of one page file into the watch folder, one every `every`, under names that
// never repeat, until stopped. Each copy is made beside the folder and renamed into it, as a
// camera program that saves whole files does.
class PageDropper {
 public:
  PageDropper(fs::path page, fs::path stage, fs::path watch, std::size_t& next,
              std::chrono::milliseconds every)
      : thread_([=, this, &next] {
          fs::create_directories(stage);
          for (int i = 0; i < 2000 && !stop_.load(); ++i) {
            const std::string name = "p" + std::to_string(next++) + ".png";
            test::copy_page_file(page, stage / name);
            std::error_code ec;  // the folder may be gone for a moment in a restart
            fs::rename(stage / name, watch / name, ec);
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~PageDropper() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Temporary files of the station's file writer anywhere below `dir`.
std::size_t temporary_files(const fs::path& dir) {
  std::size_t found = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    found += name.starts_with(".qv-") && name.ends_with(".tmp");
  }
  return found;
}

// Waits up to `timeout` for a file of the station's writer to be created in `dir`; true
// when one was.
bool wait_for_write_start(const fs::path& dir, std::chrono::milliseconds timeout) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool seen = false;
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE) >= 0) {
    alignas(inotify_event) char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!seen && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t len = ::read(fd, buffer, sizeof buffer);
      for (const char* at = buffer; len > 0 && at < buffer + len;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->len > 0 && std::string_view(event->name).starts_with(".qv-")) seen = true;
      }
    }
  }
  ::close(fd);
  return seen;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "stage");
    test::make_page_file(page_, "");
#ifdef QV_QVENC_BINARY
    auto keygen = test::run(
        QV_QVENC_BINARY,
        test::ProcessOptions({"keygen", "--key-id", "crash-k", "--out", (dir_ / "keys").string()}),
        2min);
    ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
#endif
  }

  fs::path data() const {
    return dir_ / "data";
  }
  fs::path watch() const {
    return dir_ / "watch";
  }
  fs::path out() const {
    return dir_ / "out";
  }
  fs::path log() const {
    return dir_ / "station.log";
  }
  fs::path private_key() const {
    return dir_ / "keys" / "crash-k.private.pem";
  }

  std::size_t booklet_count() const {
    return std::stoul(
        test::probe((data() / "scanner.db").string(), "SELECT count(*) FROM booklets")[0][0]);
  }

  // Waits until the database holds more than `count` booklets; false after 90 s.
  bool wait_for_more_booklets(std::size_t count) const {
    for (int i = 0; i < 900; ++i) {
      if (booklet_count() > count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  json batch_args(const std::string& format, std::size_t run) const {
    return {{"name", "Hall 9 / Crash"},
            {"watchDir", watch().string()},
            {"outputDir", out().string()},
            {"questionPaperId", ""},
            {"scanningCenterId", ""},
            {"mainPages", 2},
            {"supplementaryPages", 1},
            {"namingMode", "auto_sequence"},
            // A prefix per start keeps the names of different starts apart.
            {"sequencePrefix", "R" + std::to_string(run) + "-"},
            {"outputFormat", format},
            {"encryptionKeyId", format == "qvenc" ? "crash-k" : ""},
            {"jpegDpi", 120},
            {"jpegQuality", 60}};
  }

  test::TempDir dir_;
  fs::path page_ = dir_ / "page.png";
};

TEST_F(CrashSafety, KilledStationLeavesWholeFilesRowsAndLogsAndGoesOn) {
  const std::uint64_t kills = number_from_env("QV_CRASH_KILLS", 5);
  const std::uint64_t seed = number_from_env("QV_CRASH_SEED", std::random_device{}());
  std::cout << "crash seed " << seed << " (QV_CRASH_SEED), kills " << kills << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  // After a booklet of the run has been committed, every other kill comes within 0 to 2.5 s:
  // pages keep arriving, so it lands anywhere: page analysis, a file write, a row or a log.
  // The others aim at the writes: they come 0 to 15 ms after the writer creates its
  // temporary file for a booklet or a log, while the bytes, the flush or the rename are under
  // way, or just after, while the rows and the logs are written.
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  std::uniform_int_distribution<int> write_delay_us(0, 15000);
  std::size_t aimed = 0;

#ifdef QV_QVENC_BINARY
  const bool encrypted = true;
#else
  const bool encrypted = false;
#endif
  test::OutputCheck check(data(), out(), private_key());
  std::size_t next_page = 0;
  std::uint64_t killed = 0;
  std::size_t left_by_kills = 0;  // temporary files of writes the kills cut short
  // The most found after any one restart; each is a fault.
  std::size_t unrecorded = 0, rows_without_file = 0, partial = 0, unlogged = 0;
  for (std::uint64_t run = 0; run <= kills; ++run) {
    test::StationProcess station(data(), log());
    ASSERT_TRUE(station.running()) << "start " << run << " (seed " << seed << ")";
    const auto faults = check.faults();
    unrecorded = std::max(unrecorded, check.unrecorded_files());
    rows_without_file = std::max(rows_without_file, check.rows_without_whole_file());
    partial = std::max(partial, check.partial_files());
    unlogged = std::max(unlogged, check.unlogged_rows());
    ASSERT_TRUE(faults.empty()) << "after kill " << run << " (seed " << seed
                                << "): rows without a whole file "
                                << check.rows_without_whole_file() << ", partial booklet files "
                                << check.partial_files() << test::joined(faults);
    EXPECT_EQ(check.temp_files(), 0u) << "after kill " << run << " (seed " << seed << ")";
    EXPECT_EQ(check.unrecorded_files(), 0u)
        << "booklet files without a row after kill " << run << " (seed " << seed << ")";
    EXPECT_EQ(check.unlogged_rows(), 0u)
        << "booklet rows missing from the logs after kill " << run << " (seed " << seed << ")";
    if (run == kills) {
      EXPECT_EQ(station.stop().exit_code, 0);
      break;
    }
    if (run == 0 && encrypted) {
      auto imported = station.invoke("import_encryption_key_file",
                                     {{"filePath", (dir_ / "keys" / "crash-k.qvkey").string()}});
      ASSERT_EQ(imported.status, 200) << imported.body;
    }

    const std::string format = encrypted && run % 2 == 1 ? "qvenc" : "pdf";
    auto started = station.invoke("start_batch_watch", {{"args", batch_args(format, run)}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::size_t before = booklet_count();
    {
      PageDropper dropper(page_, dir_ / "stage", watch(), next_page, 120ms);
      ASSERT_TRUE(wait_for_more_booklets(before))
          << "no booklet after start " << run << " (seed " << seed << ")";
      if (run % 2 == 1 && wait_for_write_start(out() / "Hall 9 _ Crash", 20s)) {
        std::this_thread::sleep_for(std::chrono::microseconds(write_delay_us(rng)));
        ++aimed;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      }
      auto finished = station.kill();
      EXPECT_EQ(finished.signal, SIGKILL);
      ++killed;
    }
    left_by_kills += temporary_files(out()) + temporary_files(data());
  }
  EXPECT_EQ(killed, kills);
  std::cout << "kills survived " << killed << " (" << aimed << " aimed at a write), booklet rows "
            << check.booklet_rows() << "; the most after one restart: booklet files without a row "
            << unrecorded << ", rows without a whole file " << rows_without_file
            << ", partial booklet files " << partial << ", rows missing from the logs " << unlogged
            << "; temporary files left by kills (removed at the next start) " << left_by_kills
            << ", booklet rows with fewer page rows than pages "
            << test::probe((data() / "scanner.db").string(),
                           "SELECT count(*) FROM booklets b WHERE actual_pages > "
                           "(SELECT count(*) FROM pages p WHERE p.booklet_id = b.id)")[0][0]
            << std::endl;
  RecordProperty("kills", std::to_string(killed));
  RecordProperty("booklets", std::to_string(check.booklet_rows()));
}

// What a write cut short by a kill leaves: a temporary file beside the booklets (and the
// session file) under the writer's own name. The next start removes those and nothing else,
// so they neither pile up nor pass for booklets.
TEST_F(CrashSafety, StartRemovesTemporaryFilesOfInterruptedWrites) {
  {
    test::StationProcess station(data(), log());
    ASSERT_TRUE(station.running());
    ASSERT_EQ(station.invoke("start_batch_watch", {{"args", batch_args("pdf", 0)}}).status, 200);
    std::size_t next_page = 0;
    PageDropper dropper(page_, dir_ / "stage", watch(), next_page, 120ms);
    ASSERT_TRUE(wait_for_more_booklets(0));
    station.kill();
  }
  const fs::path folder = out() / "Hall 9 _ Crash";
  ASSERT_TRUE(fs::is_directory(folder));
  const std::string half_pdf = "%PDF-1.5\n1 0 obj\n<< /Type /Pages";
  const std::vector<fs::path> leftovers = {folder / ".qv-0b4a4c1e-6f1d-4e0b-9a57-2d1c3f5e7a90.tmp",
                                           folder / ".qv-9d2f6b1a-3c4e-4f5a-8b6c-7d8e9f0a1b2c.tmp",
                                           data() / ".qv-5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9.tmp"};
  for (const auto& path : leftovers) test::write_bytes(path, half_pdf);
  // Names that only look alike belong to someone else and stay.
  const std::vector<fs::path> others = {folder / "notes.tmp", folder / ".qv-notes.tmp",
                                        folder / "R0-0001.pdf.tmp"};
  for (const auto& path : others) test::write_bytes(path, "kept");
  // A temporary file under a lock is another station's write in progress in a shared folder.
  const fs::path in_progress = folder / ".qv-1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.tmp";
  test::write_bytes(in_progress, half_pdf);
  const int writer = ::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  test::StationProcess station(data(), log());
  ASSERT_TRUE(station.running());
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(in_progress));
  ::close(writer);
  for (const auto& path : others) fs::remove(path);
  fs::remove(in_progress);
  test::OutputCheck check(data(), out(), private_key());
  const auto faults = check.faults();
  EXPECT_TRUE(faults.empty()) << test::joined(faults);
  EXPECT_GE(check.booklet_rows(), 1u);
}

}  // namespace
}  // namespace qv
