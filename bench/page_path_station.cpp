#include "page_path_station.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace page_path {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that is missing or cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

// On return either the port and token are set or failure_ says why not; nothing is thrown for a
// station that fails to start.
StationChild::StationChild(const fs::path& binary, const fs::path& data_dir, const fs::path& log) {
  fs::create_directories(data_dir);
  std::vector<std::string> args{binary.string(), "--headless", "--listen",
                                "127.0.0.1:0",   "--data-dir", data_dir.string()};
  // These pointers borrow the strings in args, which must not change before execv. Both arrays are
  // built before the fork, so the child has nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec drops both descriptors in the station; the dup2 copies on its standard streams
  // do not inherit the flag and stay open.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    failure_ = "cannot open " + log.string() + " or /dev/null";
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The station ends with the benchmark however the benchmark ends (interrupted, killed),
    // so no run leaves one behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the benchmark died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Saved at once, since the close calls below may overwrite errno.
  const int fork_error = errno;
  ::close(log_fd);
  ::close(null_fd);
  if (pid_ < 0) {
    failure_ = std::string("cannot start the station: ") + std::strerror(fork_error);
    return;
  }

  // The data folder is fresh, so any session file there is this station's; its pid says so.
  const fs::path session = data_dir / "session.json";
  // 300 tries 100 ms apart make up the 30 s of the failure message.
  for (int i = 0; i < 300 && port_ == 0; ++i) {
    if (exited()) {
      failure_ = "the station " + ended_ + " at start-up (see " + log.string() + ")";
      return;
    }
    // With exceptions off, an absent or half-written file parses to a discarded value, in which
    // member() finds nothing, so the loop just tries again.
    const json doc = json::parse(read_text(session), nullptr, false);
    const json &url = member(doc, {"url"}), &token = member(doc, {"token"});
    const json& pid = member(doc, {"pid"});
    if (url.is_string() && token.is_string() && pid.is_number_integer() && pid == pid_) {
      const std::string text = url;  // "http://127.0.0.1:PORT/"
      token_ = token;
      port_ = std::atoi(text.substr(text.rfind(':') + 1).c_str());
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (port_ == 0) failure_ = "no session file from the station within 30 s";
}

StationChild::~StationChild() {
  stop();
}

// Also reaps the child, which can be done only once, so the outcome is kept in ended_ and later
// calls answer from it. A station that never started counts as exited.
bool StationChild::exited() {
  if (pid_ <= 0 || !ended_.empty()) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ended_ = describe_status(status);
  return true;
}

// Reads the kernel's high-water mark, in kB, so it must be called while the station still runs; 0
// means the line was not found.
long StationChild::peak_rss_kb() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Can be called again: once the station has ended, it only returns the recorded outcome.
std::string StationChild::stop(std::chrono::seconds grace) {
  if (exited()) return ended_;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + grace;
  while (Clock::now() < until) {
    if (exited()) return ended_;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ended_ = "killed after " + std::to_string(grace.count()) + " s (" + describe_status(status) + ")";
  return ended_;
}

// The member at `keys`, or null when any step is missing or not an object.
const json& member(const json& doc, std::initializer_list<const char*> keys) {
  // Static, so the reference returned for a missing member stays valid. Otherwise the result
  // points into doc and must not outlive it.
  static const json none;
  const json* at = &doc;
  for (const char* key : keys) {
    if (!at->is_object() || !at->contains(key)) return none;
    at = &(*at)[key];
  }
  return *at;
}

Answer invoke(const StationChild& station, const std::string& name, const json& args) {
  httplib::Client client("127.0.0.1", station.port());
  client.set_connection_timeout(10);
  client.set_read_timeout(600);  // a command may write a whole booklet before it answers
  const httplib::Headers auth{{"Authorization", "Bearer " + station.token()}};
  auto res = client.Post(("/api/invoke/" + name).c_str(), auth, args.dump(), "application/json");
  // No HTTP answer at all, such as a refused connection or a timeout, gives a default Answer
  // instead of an exception.
  if (!res) return {};
  return {res->status, res->body};
}

// The thread starts inside the initialiser and uses the mutex, the condition variable and the
// maps, so those members must be constructed before reader_. Port and token are captured by value.
EventLog::EventLog(const StationChild& station)
    : reader_(
          [this, port = station.port(), token = station.token()] { read_stream(port, token); }) {
  // The station subscribes the stream before it answers: from then on nothing is missed.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_ || ended_; });
}

EventLog::~EventLog() {
  if (reader_.joinable()) reader_.join();
}

void EventLog::read_stream(int port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(60);  // the station writes a comment line every 15 s
  std::string buffer;
  // Returning false for a status other than 200 makes the client abandon the request, so the
  // reader goes straight on to mark the stream ended.
  auto on_answer = [&](const httplib::Response& res) {
    std::lock_guard lock(mutex_);
    connected_ = res.status == 200;
    changed_.notify_all();
    return connected_;
  };
  auto on_data = [&](const char* data, std::size_t size) {
    // Taken before parsing and locking, so neither adds to the measured times.
    const auto at = Clock::now();
    buffer.append(data, size);
    // A chunk may hold several events or part of one. With "A\n\nB" in the buffer, A is handled
    // and B waits for the rest of its text.
    for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (block.find("event: scanner:snapshot") == std::string::npos) continue;
      const auto line = block.find("data: ");
      if (line != std::string::npos) on_snapshot(block.substr(line + 6), at);
    }
    return true;
  };
  client.Get("/api/events?token=" + token, on_answer, on_data);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void EventLog::on_snapshot(const std::string& data, Clock::time_point at) {
  const json snap = json::parse(data, nullptr, false);
  if (!snap.is_object()) return;
  std::lock_guard lock(mutex_);
  const json& latest = member(snap, {"latestPreviewPage", "sourcePath"});
  if (latest.is_string()) {
    shown_.emplace(latest.get<std::string>(), at);
    taken_.emplace(latest.get<std::string>(), at);
  }
  open_pages_ = 0;
  const json& pages = member(snap, {"activeBooklet", "pages"});
  if (pages.is_array()) {
    open_pages_ = pages.size();
    for (const json& page : pages) {
      const json& path = member(page, {"sourcePath"});
      if (path.is_string()) taken_.emplace(path.get<std::string>(), at);
    }
  }
  const json& drift = member(snap, {"driftAlert", "message"});
  drift_ = drift.is_string() ? std::optional<std::string>(drift.get<std::string>()) : std::nullopt;
  const json& kind = member(snap, {"driftAlert", "kind"});
  const json& held = member(snap, {"driftAlert", "incomingPagePath"});
  held_ = kind == "uncertain_roll_number" && held.is_string()
              ? std::optional<std::string>(held.get<std::string>())
              : std::nullopt;
  changed_.notify_all();
}

std::optional<Clock::time_point> EventLog::wait_shown(const std::string& path,
                                                      Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return ended_ || shown_.count(path) > 0; });
  auto it = shown_.find(path);
  if (it == shown_.end()) return std::nullopt;
  return it->second;
}

// Gives the time the last of the paths was first seen, not the time of the call: pages taken at 1
// s, 3 s and 2 s give 3 s.
std::optional<Clock::time_point> EventLog::wait_taken(const std::vector<std::string>& paths,
                                                      Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto all_taken = [&] {
    for (const auto& p : paths) {
      if (!taken_.count(p)) return false;
    }
    return true;
  };
  changed_.wait_until(lock, deadline, [&] { return ended_ || all_taken(); });
  // The wait also ends at the deadline or with the stream, so the condition is tested again.
  if (!all_taken()) return std::nullopt;
  Clock::time_point last{};
  for (const auto& p : paths) last = std::max(last, taken_.at(p));
  return last;
}

std::size_t EventLog::open_booklet_pages() {
  std::lock_guard lock(mutex_);
  return open_pages_;
}

std::optional<std::string> EventLog::held_cover() {
  std::lock_guard lock(mutex_);
  return held_;
}

std::optional<std::string> EventLog::drift_alert() {
  std::lock_guard lock(mutex_);
  return drift_;
}

bool EventLog::connected() {
  std::lock_guard lock(mutex_);
  // connected_ stays true after the stream closes, hence the second test.
  return connected_ && !ended_;
}

bool EventLog::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace page_path
