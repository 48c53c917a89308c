// Runs the station's binary as a child process for black-box tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct ProcessOptions {
  using Env = std::map<std::string, std::optional<std::string>>;
  ProcessOptions(std::vector<std::string> a = {}, Env e = {}, std::string wd = {})
      : args(std::move(a)), env(std::move(e)), working_dir(std::move(wd)) {}

  std::vector<std::string> args;  // after the program name
  Env env;                        // each variable set, or unset when nullopt
  std::string working_dir;        // empty: inherit
  // Further descriptors handed to the child: {number in the child, descriptor here}.
  std::vector<std::pair<int, int>> fds;
};

struct Finished {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A running child with its standard output and error on pipes.
class Child {
 public:
  Child(const std::string& program, const ProcessOptions& options);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until a full line arrives; nullopt on end of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void send(int sig);
  // Waits for the child to end, collecting the rest of its output; kills it after `timeout`.
  Finished wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
};

// Runs the program to completion (killed after `timeout`).
Finished run(const std::string& program, const ProcessOptions& options,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qv::test
