// Entry point: parses the command line, starts the station and runs until asked to stop.

#include <signal.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "barcode/roll_number.h"
#include "main/analyze_command.h"
#include "main/options.h"
#include "main/startup.h"

namespace {

const char* getenv_lookup(const char* name) {
  return std::getenv(name);
}

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask), so that waiting
// for them with sigwait() is the one place they are handled.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = block_stop_signals();

  auto parsed = qv::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::cerr << "quorvane-vision: " << parsed.error().message << "\n";
    return 2;
  }
  const qv::Options& opts = *parsed;
  if (opts.action == qv::Options::Action::kVersion) {
    std::cout << qv::kProductName << " " << qv::kVersion << "\n";
    return 0;
  }
  if (opts.action == qv::Options::Action::kHelp) {
    std::cout << qv::usage_text();
    return 0;
  }
  if (opts.action == qv::Options::Action::kAnalyze) {
    qv::limit_ocr_threads();
    return qv::run_analyze_command(opts.analyze_files, opts.analyze_roll, std::cout, std::cerr);
  }

  qv::install_logger(getenv_lookup);
  const auto data_dir = qv::resolve_data_dir(opts, getenv_lookup);
  auto app = qv::open_app_state(data_dir);
  if (!app) {
    std::cerr << app.error().full_text() << "\n";
    return 1;
  }

  spdlog::info("database ready at {}", (data_dir / "scanner.db").string());

  // The window and the loopback bridge are not built in yet: every run is headless and
  // serves nothing until it is stopped.
  std::cout << qv::kProductName << " is running (data directory " << data_dir.string()
            << "); stop it with Ctrl+C" << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
