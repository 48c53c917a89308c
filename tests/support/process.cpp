#include "support/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// The one thread that forks every child. The kernel sends a child its parent-death signal when
// the thread that forked it ends, not only when the process does, so a child forked by a
// test's helper thread would be killed as soon as that thread returned; this thread ends only
// with the process (its static object is made by the first Child, so it goes after any static
// that owns one). It blocks every signal, so none is ever handled on it; a child clears the
// mask it inherits just before its exec.
class ForkingThread {
 public:
  static ForkingThread& instance() {
    static ForkingThread forking;
    return forking;
  }

  ~ForkingThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ForkingThread(const ForkingThread&) = delete;
  ForkingThread& operator=(const ForkingThread&) = delete;

  // Forks on this thread; the child runs `in_child`, which must end in exec or _exit and may
  // make only async-signal-safe calls. The child's pid, or -1 with `error` set from errno.
  pid_t fork_child(const std::function<void()>& in_child, int& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job_ == nullptr; });
    job_ = &in_child;
    forked_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return forked_; });
    const pid_t pid = pid_;
    error = error_;
    job_ = nullptr;
    changed_.notify_all();
    return pid;
  }

 private:
  ForkingThread() : thread_([this] { serve(); }) {}

  void serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || (job_ != nullptr && !forked_); });
      if (stopping_) return;
      // The child never touches the mutex, so forking while holding it is safe.
      pid_ = fork();
      if (pid_ == 0) {
        (*job_)();
        _exit(127);
      }
      error_ = pid_ < 0 ? errno : 0;
      forked_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the job being forked, whether it was, and its outcome.
  const std::function<void()>* job_ = nullptr;
  bool forked_ = false;
  pid_t pid_ = -1;
  int error_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything above is set up
};

// SIGKILL to the child's whole process group, or to the child alone should it have none.
void kill_group(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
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
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close(null_fd);
    throw std::runtime_error("pipe");
  }
  const pid_t parent = getpid();
  const std::function<void()> in_child = [&] {
    setpgid(0, 0);
    // Killed when this process ends. Should it have ended before the signal was asked for,
    // the child was already handed to another parent and must not run on alone.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // Moved out of the way first, so that no mapping overwrites a descriptor another still
    // needs; dup2 then clears close-on-exec on the child's numbers.
    int moved[kMaxExtraFds];
    for (std::size_t i = 0; i < options.fds.size(); ++i) {
      moved[i] = fcntl(options.fds[i].second, F_DUPFD_CLOEXEC, 100);
    }
    // Nothing else of this process's goes to the program: a descriptor it kept would hold
    // a pipe of ours (gtest's or ctest's) open for as long as it runs.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    dup2(null_fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (std::size_t i = 0; i < options.fds.size(); ++i) dup2(moved[i], options.fds[i].first);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  };
  int fork_error = 0;
  pid_ = ForkingThread::instance().fork_child(in_child, fork_error);
  close(null_fd);
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
  }
  // Also here, so that the group exists before anyone kills it; fails harmlessly once the
  // child has done it and run its program.
  setpgid(pid_, pid_);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill_group(pid_);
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
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_group(pid_);
      break;
    }
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents && !drain(out_fd_, out_buf_)) out_open = false;
    if (fds[1].revents && !drain(err_fd_, err_buf_)) err_open = false;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Whatever the child started and left in its group goes with it. The group's number stays
  // taken while anything is in it, so this reaches no other process.
  kill(-pid_, SIGKILL);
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
