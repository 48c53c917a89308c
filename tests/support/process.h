// Runs the station's binary, and the tools and servers tests need, as child processes.
//
// Every child dies with the test process, however that ends: a child is forked with
// PR_SET_PDEATHSIG set to SIGKILL, so the kernel kills it when this process goes, by a crash,
// an abort or a SIGKILL that runs no destructor. The kernel ties that signal to the thread
// that forked, so all children are forked by one thread that lives as long as the process,
// whichever thread asks for them. Each child leads a process group of its own, and the group
// is killed when the Child goes or a wait() times out, so helpers it started go too. What a
// child starts is not killed by the kernel when this process is killed: servers run in the
// foreground (dbus-daemon --nofork, gnome-keyring-daemon --foreground), never as daemons.
//
// A Child is not for concurrent use; different Child objects may be used on different threads.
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
  // Further descriptors handed to the child: {number in the child, descriptor here}. Standard
  // input is /dev/null unless given here: the child's group is not the terminal's.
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
  ~Child();  // kills the child's process group if the child still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's process id (also its process group's), or -1 once it was collected.
  pid_t pid() const { return pid_; }

  // Reads standard output until a full line arrives; nullopt on end of file or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void send(int sig);  // to the child alone
  // Waits for the child to end, collecting the rest of its output; kills its process group
  // after `timeout`.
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
