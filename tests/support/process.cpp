/*
 * Starts a program by fork and execve with its output on two pipes, and gathers that output with
 * poll until the pipes end or a deadline passes. read_line() and wait() share the same buffers, so
 * text read past one line is kept for the next call and ends up in Finished. wait() reaps the
 * child and clears its pid, which tells the destructor that nothing is left to kill.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace qv::test {

namespace {

// Bounds a plain array on the child's stack, where a vector would need the allocator after the
// fork.
constexpr std::size_t kMaxExtraFds = 8;

// Makes one read of at most 4096 bytes. False means end of file or a read error, and callers treat
// both as the end of the stream.
bool drain(int fd, std::string& buf) {
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// The environment of a child: this process's, with `changes` applied.
std::vector<std::string> child_environment(const ProcessOptions::Env& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // A changed variable is left out here whether it gets a new value or none; the loop below adds
    // back those with a value, so no name appears twice.
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the strings themselves, so `texts` must outlive the result and stay
// unchanged. The closing null is the end mark that execve needs.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::string& program, const ProcessOptions& options) {
  if (options.fds.size() > kMaxExtraFds) throw std::runtime_error("too many descriptors");
  // Everything the child needs is made here: between fork and exec the child of a process
  // with other threads may only make async-signal-safe calls (another thread may have held
  // the allocator's lock at the fork, and it is never released in the child).
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers_to(arg_texts);
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> envp = pointers_to(env_texts);
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the started program, and out of other children this
  // process execs; a stray write end would hold back the end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Moved out of the way first, so that no mapping overwrites a descriptor another still
    // needs; dup2 then clears close-on-exec on the child's numbers.
    int moved[kMaxExtraFds];
    for (std::size_t i = 0; i < options.fds.size(); ++i) {
      // Takes the lowest free number from 100 up. With the pairs {3, 4} and {4, 3}, a direct
      // dup2(4, 3) would destroy descriptor 3 before the second pair could copy it.
      moved[i] = fcntl(options.fds[i].second, F_DUPFD_CLOEXEC, 100);
    }
    for (std::size_t i = 0; i < options.fds.size(); ++i) dup2(moved[i], options.fds[i].first);
    // A blocked signal mask survives execve, so it is emptied for the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    // No search of PATH takes place, so `program` must be a path. execve returns only on failure,
    // and _exit then leaves without running the parent's exit handlers or flushing its copied
    // buffers.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its own reads would never see the end of file.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    // Standard error is emptied too, or a child that fills that pipe would block before it prints
    // the awaited line.
    if (fds[1].revents) drain(err_fd_, err_buf_);
    // An unfinished last line stays in the buffer, and wait() returns it.
    if (fds[0].revents && !drain(out_fd_, out_buf_)) return std::nullopt;
  }
}

void Child::send(int sig) {
  kill(pid_, sig);
}

Finished Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  // The end of both pipes is awaited first, then the exit status. A grandchild that inherited the
  // pipes keeps them open, so the loop can last until the deadline although the child has ended.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      break;
    }
    // poll ignores a descriptor of -1, so a finished stream no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents && !drain(out_fd_, out_buf_)) out_open = false;
    if (fds[1].revents && !drain(err_fd_, err_buf_)) err_open = false;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  Finished f;
  if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  f.out = std::move(out_buf_);
  f.err = std::move(err_buf_);
  return f;
}

Finished run(const std::string& program, const ProcessOptions& options,
             std::chrono::milliseconds timeout) {
  Child child(program, options);
  return child.wait(timeout);
}

}  // namespace qv::test
