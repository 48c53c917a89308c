/*
 * Runs the command side on a fresh database and records what it emits, so tests can issue commands
 * and wait for their effects. Two sinks turn snapshots and notices into JSON text, append it under
 * one mutex and wake the waiters on one condition variable; the readers take the same mutex and
 * parse the text again. Page files are built in a staging folder and renamed into the watch
 * folder, and waiting for a page also waits for the commit worker.
 */
#include "support/station_harness.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/records_json.h"
#include "main/startup.h"
#include "support/images.h"

namespace qv::test {

StationHarness::StationHarness() {
  auto app = open_app_state(temp_.path() / "data");
  if (!app) throw std::runtime_error(app.error().full_text());
  app_ = *app;
  // The JSON text is made before the lock is taken, so the mutex covers only the append. A
  // snapshot that cannot be turned into JSON is dropped and not counted.
  SnapshotSink emit = [this](const RuntimeSnapshot& snap) {
    auto text = to_json_text(snap);
    if (!text) return;
    std::lock_guard lock(sent_mutex_);
    sent_.push_back(*text);
    sent_cv_.notify_all();
  };
  NoticeSink notice = [this](const Notice& n) {
    auto text = to_json_text(n);
    if (!text) return;
    std::lock_guard lock(sent_mutex_);
    notices_.push_back(*text);
    sent_cv_.notify_all();
  };
  commands_ =
      std::make_unique<CommandSide>(app_, emit, notice, default_station_info("/home/operator"));
}

// The body runs before any member is destroyed, so sinks called during the shutdown, which capture
// this object, still find the mutex, the lists and the folder.
StationHarness::~StationHarness() { commands_->shutdown(); }

CommandReply StationHarness::invoke(const std::string& name, const nlohmann::json& args) {
  return commands_->router().invoke(name, args);
}

nlohmann::json StationHarness::call(const std::string& name, const nlohmann::json& args) {
  CommandReply reply = invoke(name, args);
  // EXPECT records the failure but does not leave the function, so the next line returns JSON null
  // rather than parsing an error reply.
  EXPECT_EQ(reply.status, CommandReply::Status::kOk) << name << ": " << reply.body;
  if (reply.status != CommandReply::Status::kOk) return nullptr;
  return nlohmann::json::parse(reply.body);
}

nlohmann::json StationHarness::batch_args(const nlohmann::json& overrides) const {
  nlohmann::json args = {{"name", "Batch A"},
                         {"watchDir", watch_dir().string()},
                         {"outputDir", out_dir().string()},
                         {"questionPaperId", "qp-1"},
                         {"scanningCenterId", "sc-1"},
                         {"mainPages", 2},
                         {"supplementaryPages", 1},
                         {"jpegDpi", 150},
                         {"jpegQuality", 70}};
  // With {"mainPages": null, "jpegDpi": 300}, mainPages is removed, jpegDpi becomes 300 and the
  // other defaults stay.
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_null()) {
      args.erase(key);
    } else {
      args[key] = value;
    }
  }
  return args;
}

void StationHarness::drop_page(const std::string& name, const std::string& code) const {
  // The stage sits under the same temporary folder as the watch folder, so a rename is enough to
  // move the page. Only the stage is created here; the watch folder must already exist.
  const auto stage = temp_.path() / "stage";
  std::filesystem::create_directories(stage);
  make_page_file(stage / name, code);
  std::filesystem::rename(stage / name, watch_dir() / name);
}

std::size_t StationHarness::sent_count() const {
  std::lock_guard lock(sent_mutex_);
  return sent_.size();
}

nlohmann::json StationHarness::last_sent() const {
  std::lock_guard lock(sent_mutex_);
  return sent_.empty() ? nlohmann::json() : nlohmann::json::parse(sent_.back());
}

std::vector<nlohmann::json> StationHarness::notices() const {
  std::lock_guard lock(sent_mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& text : notices_) out.push_back(nlohmann::json::parse(text));
  return out;
}

nlohmann::json StationHarness::wait_for_notice(const std::string& code,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sent_mutex_);
  nlohmann::json found;
  // The condition is tested before the first wait, so a notice recorded before this call also
  // counts. On a time-out `found` is still null.
  sent_cv_.wait_for(lock, timeout, [&] {
    for (const auto& text : notices_) {
      auto notice = nlohmann::json::parse(text);
      if (notice["code"] == code) {
        found = std::move(notice);
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts from the harness's construction, not from this call: with 3 already sent, waiting for one
// more means passing 4.
bool StationHarness::wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sent_mutex_);
  return sent_cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

bool StationHarness::wait_for_page(const std::string& name, std::chrono::milliseconds timeout) {
  const std::string path = (watch_dir() / name).string();
  {
    std::unique_lock lock(sent_mutex_);
    const bool shown = sent_cv_.wait_for(lock, timeout, [&] {
      // Searches the whole record, not just the last snapshot, since a later page may already have
      // replaced this one as the preview.
      return std::any_of(sent_.begin(), sent_.end(), [&](const std::string& text) {
        const auto snap = nlohmann::json::parse(text);
        return !snap["latestPreviewPage"].is_null() &&
               snap["latestPreviewPage"]["sourcePath"] == path;
      });
    });
    if (!shown) return false;
  }
  // Called after the lock's scope has ended, so the sinks can still record while the commits
  // finish.
  commands_->commits().wait_idle();
  return true;
}

void make_page_file(const std::filesystem::path& path, const std::string& code) {
  // The station takes a page's content once per batch: every page made here differs, as two
  // photographs always do, by a comment of its own.
  static std::atomic<unsigned> made{0};
  // The process id separates test processes and the counter separates pages within one: the third
  // page of process 4242 gets "page 4242-3".
  const std::string comment = "page " + std::to_string(::getpid()) + "-" + std::to_string(++made);
  if (code.empty()) {
    magick({"-size", "1200x1600", "xc:white", "-font", kFont, "-pointsize", "40", "-fill", "black",
            "-draw", "text 100,200 'Answer: the mitochondria'", "-draw",
            "text 100,400 'is the powerhouse of the cell.'", "-set", "comment", comment,
            path.string()});
    return;
  }
  // For a.jpg the intermediates are a.code.png and a.page.jpg in the same folder, both removed at
  // the end.
  const auto stamp = path.parent_path() / (path.stem().string() + ".code.png");
  zint("20", code, stamp, 2);  // Code 128, narrow enough for codes of a dozen characters
  const auto page =
      path.parent_path() / (path.stem().string() + ".page" + path.extension().string());
  page_with_stamp(stamp, 1200, 1600, 150, 150, page);
  magick({page.string(), "-set", "comment", comment, path.string()});
  std::filesystem::remove(stamp);
  std::filesystem::remove(page);
}

}  // namespace qv::test
