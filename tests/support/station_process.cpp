/*
 * Starts the station as a child, learns its port and token by polling session.json, and sends it
 * commands over HTTP. When no fresh session file appears in time the constructor does not throw:
 * port_ stays 0, so callers check running() first. The functions that end the station all collect
 * it through Child::wait().
 */
#include "support/station_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"

namespace qv::test {

namespace {

namespace fs = std::filesystem;

// Appending lets a station restarted on the same log add to its predecessor's text.
int open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

ProcessOptions options_for(const fs::path& data_dir, int log_fd, ProcessOptions::Env env) {
  ProcessOptions options({"--headless", "--data-dir", data_dir.string()}, std::move(env));
  options.fds = {{STDOUT_FILENO, log_fd}};
  return options;
}

// The token of a session file that is already there, or "".
std::string session_token(const fs::path& session) {
  if (!fs::exists(session)) return {};
  // With exceptions off, broken JSON gives a discarded value, which is no object and so yields "".
  const auto doc = nlohmann::json::parse(read_bytes(session), nullptr, false);
  if (!doc.is_object() || !doc.contains("token") || !doc["token"].is_string()) return {};
  return doc["token"];
}

}  // namespace

// Members are initialised in the order the class declares them, so the old token is read before
// the child starts and can write a new one.
StationProcess::StationProcess(const fs::path& data_dir, const fs::path& log_path,
                               ProcessOptions::Env env)
    : log_fd_(open_log(log_path)),
      stale_token_(session_token(data_dir / "session.json")),
      child_(QV_STATION_BINARY, options_for(data_dir, log_fd_, std::move(env))) {
  ::close(log_fd_);
  log_fd_ = -1;
  const fs::path session = data_dir / "session.json";
  for (int i = 0; i < 300 && port_ == 0; ++i) {
    if (fs::exists(session)) {
      // A file caught half-written fails to parse and is simply read again in the next round.
      const auto doc = nlohmann::json::parse(read_bytes(session), nullptr, false);
      if (doc.is_object() && doc.contains("url") && doc.contains("token") &&
          doc["token"] != stale_token_) {
        const std::string url = doc["url"];
        token_ = doc["token"];
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
      }
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

httplib::Client StationProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(10);
  c.set_read_timeout(120);
  c.set_write_timeout(30);
  return c;
}

StationProcess::Answer StationProcess::invoke(const std::string& name, const nlohmann::json& args) {
  auto res = client().Post("/api/invoke/" + name, auth(), args.dump(), "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

Finished StationProcess::kill() {
  child_.send(SIGKILL);
  return child_.wait(std::chrono::seconds(30));
}

Finished StationProcess::wait_for_end(std::chrono::milliseconds timeout) {
  return child_.wait(timeout);
}

Finished StationProcess::stop() {
  child_.send(SIGTERM);
  return child_.wait(std::chrono::seconds(30));
}

StationSite::StationSite(fs::path where) : root(std::move(where)) {
  fs::create_directories(stage());
  fs::create_directories(watch());
}

std::string log_tail(const StationSite& site) {
  // Of 5000 bytes the last 4000 are kept, from 1000 on; the size test keeps the unsigned
  // subtraction from wrapping on a shorter log.
  const std::string text = read_bytes(site.log());
  return "\n--- end of the station's log ---\n" +
         text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

nlohmann::json call(StationProcess& station, const std::string& name,
                    const nlohmann::json& args) {
  const auto answer = station.invoke(name, args);
  // EXPECT records the failure but lets the test go on, hence the null returned below.
  EXPECT_EQ(answer.status, 200) << name << " " << args.dump() << ": " << answer.body;
  if (answer.status != 200) return nullptr;
  return nlohmann::json::parse(answer.body, nullptr, false);
}

bool wait_until(const std::function<bool()>& done) {
  // Time spent inside done() comes on top of the pauses.
  for (int i = 0; i < 900; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace qv::test
