// WatchLogCapture: while it exists, the default spdlog logger writes its lines (message text
// only) into a small ring buffer that a test can search; the previous logger comes back when
// it goes away. Swap loggers only while no other thread logs.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace qv::test {

class WatchLogCapture {
 public:
  WatchLogCapture() : previous_(spdlog::default_logger()) {
    sink_->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("watch_test", sink_));
  }
  ~WatchLogCapture() { spdlog::set_default_logger(previous_); }
  bool has_line_starting(const std::string& prefix) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

}  // namespace qv::test
