// The station binary run headless as a child of the benchmark, and what the benchmark sees of
// it through the loopback bridge: commands over HTTP and the snapshots of the event stream,
// each stamped with the moment it arrived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace page_path {

using Clock = std::chrono::steady_clock;

// `binary --headless --listen 127.0.0.1:0 --data-dir DATA_DIR`, its standard output and error
// appended to `log`. The address and token come from the session file the station writes into
// its data folder.
class StationChild {
 public:
  StationChild(const std::filesystem::path& binary, const std::filesystem::path& data_dir,
               const std::filesystem::path& log);
  ~StationChild();  // stops it if still running
  StationChild(const StationChild&) = delete;
  StationChild& operator=(const StationChild&) = delete;

  bool ready() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  bool exited();  // without waiting

  // The peak resident set so far (VmHWM of /proc/PID/status), in kB; 0 when unreadable.
  long peak_rss_kb() const;

  // SIGTERM, then SIGKILL if it has not ended within `grace`; reaps it. How it ended.
  std::string stop(std::chrono::seconds grace = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::string failure_;
  std::string ended_;  // how it ended, once reaped
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The member of `doc` at `keys` (object keys, outermost first), or null when one is missing.
const nlohmann::json& member(const nlohmann::json& doc, std::initializer_list<const char*> keys);

// POST /api/invoke/NAME with the Bearer token.
Answer invoke(const StationChild& station, const std::string& name,
              const nlohmann::json& args = nlohmann::json::object());

// Reads GET /api/events on its own thread and keeps, per page source path, when a snapshot
// first showed it as latestPreviewPage and when one first showed it at all (also among the
// open booklet's pages, which catches a page whose own snapshot was merged into a later one).
class EventLog {
 public:
  // Returns once the stream is open (or after 10 s: see connected()).
  explicit EventLog(const StationChild& station);
  ~EventLog();  // call after the station has stopped: its stream ends then
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // When the first snapshot showing `path` as latestPreviewPage arrived; nullopt if none did
  // by `deadline` (or the stream ended).
  std::optional<Clock::time_point> wait_shown(const std::string& path, Clock::time_point deadline);
  // When the first snapshot arrived by which every one of `paths` had been shown taken.
  std::optional<Clock::time_point> wait_taken(const std::vector<std::string>& paths,
                                              Clock::time_point deadline);

  std::size_t open_booklet_pages();          // in the latest snapshot
  std::optional<std::string> drift_alert();  // of the latest snapshot, if any
  // The page of the latest snapshot's cover held for its roll number, if one is held.
  std::optional<std::string> held_cover();
  bool connected();                          // the stream is open
  bool ended();                              // the stream has ended

 private:
  void read_stream(int port, const std::string& token);
  void on_snapshot(const std::string& data, Clock::time_point at);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> shown_;
  std::map<std::string, Clock::time_point> taken_;
  std::size_t open_pages_ = 0;
  std::optional<std::string> drift_;
  std::optional<std::string> held_;
  bool connected_ = false;
  bool ended_ = false;
  std::thread reader_;  // last: starts once the members above exist
};

}  // namespace page_path
