// The station's command side in one process, for tests: a real database file in a temporary
// folder, the station's own CommandSide (threads, page handlers, router), and a sink that
// records every snapshot sent, so a test can wait for pages to be handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/app_state.h"
#include "main/command_side.h"
#include "support/temp_dir.h"

namespace qv::test {

class StationHarness {
 public:
  StationHarness();
  ~StationHarness();  // ends the command side before the folder goes

  CommandReply invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // invoke() that must succeed; its result parsed.
  nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  // start_batch_watch args with the required members filled in: watch folder "watch" and
  // output folder "out" under the temporary folder, batch name "Batch A", 2 main pages and
  // 1 page per supplementary sheet; `overrides` replace or add members (null removes one).
  nlohmann::json batch_args(const nlohmann::json& overrides = nlohmann::json::object()) const;

  // Makes a page with make_page_file() in a staging folder and moves it into the watch folder
  // under `name`, so the watcher sees only the finished file.
  void drop_page(const std::string& name, const std::string& code) const;

  // Snapshots sent so far, and a wait until at least `count` have been sent.
  std::size_t sent_count() const;
  nlohmann::json last_sent() const;
  bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits for the snapshot that shows the page file `name` of the watch folder, then for the
  // commit worker to finish every booklet handed to it so far.
  bool wait_for_page(const std::string& name, std::chrono::milliseconds timeout);

  // Notices sent so far, and the first one with `code` (null when none came within `timeout`).
  std::vector<nlohmann::json> notices() const;
  nlohmann::json wait_for_notice(const std::string& code, std::chrono::milliseconds timeout) const;

  const std::filesystem::path& dir() const { return temp_.path(); }
  std::filesystem::path db_path() const { return temp_.path() / "data" / "scanner.db"; }
  std::filesystem::path watch_dir() const { return temp_.path() / "watch"; }
  std::filesystem::path out_dir() const { return temp_.path() / "out"; }
  const AppState& app() const { return app_; }
  CommandRouter& router() { return commands_->router(); }
  BookletCommits& commits() { return commands_->commits(); }

 private:
  TempDir temp_;
  AppState app_;
  mutable std::mutex sent_mutex_;
  mutable std::condition_variable sent_cv_;
  std::vector<std::string> sent_;
  std::vector<std::string> notices_;
  std::unique_ptr<CommandSide> commands_;
};

// A page image made by ImageMagick and zint: a Code 128 barcode with `code` on a white page,
// or, with an empty code, a page with a few lines of text; written to `path` (any extension
// ImageMagick knows).
void make_page_file(const std::filesystem::path& path, const std::string& code);

}  // namespace qv::test
