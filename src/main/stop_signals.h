// SIGINT and SIGTERM as a request to stop the station cleanly.
//
// Libraries start threads of their own before main() runs (JavaScriptCore does), with every
// signal unblocked, so blocking the signals and waiting for them with sigwait() is not
// enough: the kernel may hand a signal to such a thread, whose default action ends the
// process at once. Instead a handler, which may run on any thread, writes one byte to a pipe
// (the one thing it does, and safe in a handler) and the station waits on that pipe.
#pragma once

#include <functional>
#include <thread>

namespace qv {

// Installs the handlers of SIGINT and SIGTERM for the life of the process. Call once, from
// main(), before the station starts.
void install_stop_signal_handlers();

// Waits until a stop signal arrives.
void wait_for_stop_signal();

// While it exists, a thread of its own calls `on_signal` once when a stop signal arrives.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void()> on_signal);
  ~StopSignalWatch();  // wakes the thread and joins it
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  std::thread thread_;
};

}  // namespace qv
