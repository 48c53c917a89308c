#include "main/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv {

namespace {

// The pipe between the handler and the waiting thread. A signal handler has no way to reach
// an object, so this one pair of descriptors is process-wide.
int stop_pipe[2] = {-1, -1};

constexpr char kSignalled = 1;
constexpr char kDone = 0;  // written by StopSignalWatch itself to end its thread

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = kSignalled;
  (void)!write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// The next byte from the pipe, waiting for it.
char read_stop_byte() {
  char byte = kDone;
  while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

}  // namespace

void install_stop_signal_handlers() {
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::perror("quorvane-vision: pipe2");
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void wait_for_stop_signal() {
  while (read_stop_byte() != kSignalled) {
  }
}

StopSignalWatch::StopSignalWatch(std::function<void()> on_signal)
    : thread_([on_signal = std::move(on_signal)] {
        if (read_stop_byte() == kSignalled) on_signal();
      }) {}

StopSignalWatch::~StopSignalWatch() {
  const char byte = kDone;
  (void)!write(stop_pipe[1], &byte, 1);
  thread_.join();
}

}  // namespace qv
