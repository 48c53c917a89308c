#include "support/xvfb.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace qv::test {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

}  // namespace

Xvfb::Xvfb() {
  // -displayfd: the server takes the first free display number and writes it on standard
  // output once it accepts connections, so there is no guessing and no race with others.
  server_ = std::make_unique<Child>(
      kXvfb, ProcessOptions({"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "-noreset"}));
  const auto line = server_->read_line(std::chrono::seconds(20));
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    server_->send(SIGKILL);
    const Finished end = server_->wait(std::chrono::seconds(5));
    throw std::runtime_error("Xvfb did not start: " + end.err);
  }
  display_ = ":" + *line;
}

Xvfb::~Xvfb() {
  server_->send(SIGTERM);
  server_->wait(std::chrono::seconds(10));  // kills it when it does not end in time
}

}  // namespace qv::test
