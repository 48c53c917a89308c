// A private X display for tests: Xvfb on a display number the server picks itself, stopped
// by its process id when the object goes away, and by the kernel should this process die
// first (see Child).
//
// One object per display; not shared between threads while it starts or stops.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace qv::test {

class Xvfb {
 public:
  // Starts Xvfb with one 1920×1080 screen and waits (bounded) until it accepts clients.
  // Throws std::runtime_error with the server's own messages when it does not come up.
  Xvfb();
  // Ends the server with SIGTERM, killing it when it does not end in time.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name for DISPLAY, for example ":3".
  const std::string& display() const { return display_; }
  // The server's process id.
  pid_t pid() const { return server_->pid(); }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

}  // namespace qv::test
