// The station's binary run headless by a test that looks at what it leaves behind: its
// standard output (where the log goes) is written to a file, its address and session token
// are read from the session file, and commands go over HTTP like the page's.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace qv::test {

class StationProcess {
 public:
  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
  };

  // Starts QV_STATION_BINARY --headless --data-dir DATA_DIR with `env` added to this process's
  // environment, its standard output appended to `log_path`, and waits (up to 30 s) for its
  // session file. A session file left by an earlier station that was killed is not taken
  // for this one's: its token is noted before the start and skipped.
  StationProcess(const std::filesystem::path& data_dir, const std::filesystem::path& log_path,
                 ProcessOptions::Env env = {});

  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT", the origin of the station's own page.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
  httplib::Client client() const;  // generous time-outs

  // POST /api/invoke/NAME with `args` and the token.
  Answer invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  // SIGTERM, then waits up to 30 s (killed after that); standard error in `err`.
  Finished stop();
  // SIGKILL, as a crash or a power cut would end it, then collects it.
  Finished kill();
  // Waits up to `timeout` for the station to end by itself (killed after that), then
  // collects it: for a station told to die at a chosen point.
  Finished wait_for_end(std::chrono::milliseconds timeout);

 private:
  int log_fd_ = -1;          // this process's copy, closed once the child runs
  std::string stale_token_;  // of a session file already there before the start
  Child child_;
  int port_ = 0;
  std::string token_;
};

// The folders of one station under `root` (made on construction, with the watch folder and
// a staging folder beside it): its data folder, its batches' watch and output folders, and
// the file its log goes to.
struct StationSite {
  explicit StationSite(std::filesystem::path where);
  std::filesystem::path root;
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path watch() const { return root / "watch"; }
  std::filesystem::path stage() const { return root / "stage"; }
  std::filesystem::path out() const { return root / "out"; }
  std::filesystem::path log() const { return root / "station.log"; }
  std::string db() const { return (data() / "scanner.db").string(); }
};

// The end of the station's log, for the message of a failed expectation.
std::string log_tail(const StationSite& site);

// A command that must succeed, its answer parsed; null (and a failure) otherwise.
nlohmann::json call(StationProcess& station, const std::string& name,
                    const nlohmann::json& args = nlohmann::json::object());

// Polls `done` every 100 ms until it holds; false when it still does not after 90 s.
bool wait_until(const std::function<bool()>& done);

}  // namespace qv::test
