// Entry point: parses the command line, starts the station and runs until asked to stop.

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "barcode/roll_number.h"
#include "main/analyze_command.h"
#include "main/options.h"
#include "main/startup.h"
#include "main/station.h"
#include "main/stop_signals.h"
#include "main/ui_assets.h"
#include "main/window.h"

namespace {

const char* getenv_lookup(const char* name) {
  return std::getenv(name);
}

}  // namespace

int main(int argc, char** argv) {
  // Page images come and go in blocks of megabytes on many threads (the analysis pool, the
  // code reader's and the preview's helpers, the page preparer, the commit worker). glibc gives
  // each new thread an arena of its own, up to 16 on two cores, and each keeps what it freed,
  // so the resident set grows with every thread that ever held a page. Two arenas, one per
  // core, are shared instead.
  mallopt(M_ARENA_MAX, 2);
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
    return qv::run_analyze_command(opts.analyze_files, opts.analyze_roll, opts.analyze_candidates,
                                   std::cout, std::cerr);
  }

  qv::install_stop_signal_handlers();
  qv::install_logger(getenv_lookup);
  const auto data_dir = qv::resolve_data_dir(opts, getenv_lookup);
  auto app = qv::open_app_state(data_dir);
  if (!app) {
    std::cerr << app.error().full_text() << "\n";
    return 1;
  }

  spdlog::info("database ready at {}", (data_dir / "scanner.db").string());

  qv::StationConfig config{data_dir, opts.listen_port.value_or(0),
                           qv::default_station_info(std::getenv("HOME"))};
  auto station = qv::Station::start(std::move(*app), std::move(config));
  if (!station) {
    std::cerr << station.error().full_text() << "\n";
    return 1;
  }

  if (opts.headless) {
    std::cout << qv::kProductName << " is running at " << (*station)->address() << std::endl;
    qv::wait_for_stop_signal();
    (*station)->shutdown();
    return 0;
  }

  const qv::UiAsset* icon = qv::find_ui_asset("quorvane-icon.png");
  auto window = qv::DesktopWindow::open((*station)->address(),
                                        icon ? icon->bytes : std::string_view());
  if (!window) {
    std::cerr << window.error().full_text() << "\n";
    return 1;
  }
  (*station)->set_pickers(window->get());
  {
    qv::StopSignalWatch stop_watch([w = window->get()] { w->quit(); });
    (*window)->run();
  }
  // Commands still waiting on a picker get null from the closed window; then everything
  // stops before the window itself goes.
  (*station)->shutdown();
  (*station)->set_pickers(nullptr);
  return 0;
}
