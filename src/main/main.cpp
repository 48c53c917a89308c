// Entry point: parses the command line, starts the station and runs until asked to stop.

#include <glib-unix.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "barcode/roll_number.h"
#include "main/analyze_command.h"
#include "main/options.h"
#include "main/startup.h"
#include "main/station.h"
#include "main/ui_assets.h"
#include "main/window.h"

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

// While it exists, a SIGINT or SIGTERM (blocked in every thread and taken here with
// sigtimedwait) calls `on_signal` once.
class StopSignalWatch {
 public:
  StopSignalWatch(sigset_t signals, std::function<void()> on_signal)
      : thread_([this, signals, on_signal = std::move(on_signal)] {
          const timespec tick{0, 200'000'000};
          while (!done_.load()) {
            if (sigtimedwait(&signals, nullptr, &tick) > 0) {
              on_signal();
              return;
            }
          }
        }) {}
  ~StopSignalWatch() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// GLib source callback for a stop signal: `holder` points at the window, once there is one.
gboolean quit_window(gpointer holder) {
  if (auto* window = *static_cast<qv::DesktopWindow**>(holder)) window->quit();
  return G_SOURCE_CONTINUE;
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

  qv::StationConfig config{data_dir, opts.listen_port.value_or(0),
                           qv::default_station_info(std::getenv("HOME"))};
  auto station = qv::Station::start(std::move(*app), std::move(config));
  if (!station) {
    std::cerr << station.error().full_text() << "\n";
    return 1;
  }

  if (opts.headless) {
    std::cout << qv::kProductName << " is running at " << (*station)->address() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (*station)->shutdown();
    return 0;
  }

  // Threads that WebKit starts unblock the stop signals for themselves, so the signals get
  // GLib handlers before the window exists; they are dispatched by the window's loop. A
  // signal that finds every thread blocking it is taken by the watch below.
  qv::DesktopWindow* window_for_signals = nullptr;
  for (int sig : {SIGINT, SIGTERM}) g_unix_signal_add(sig, quit_window, &window_for_signals);

  const qv::UiAsset* icon = qv::find_ui_asset("quorvane-icon.png");
  auto window = qv::DesktopWindow::open((*station)->address(),
                                        icon ? icon->bytes : std::string_view());
  if (!window) {
    std::cerr << window.error().full_text() << "\n";
    return 1;
  }
  window_for_signals = window->get();
  (*station)->set_pickers(window->get());
  {
    StopSignalWatch stop_watch(stop_signals, [w = window->get()] { w->quit(); });
    (*window)->run();
  }
  // Commands still waiting on a picker get null from the closed window; then everything
  // stops before the window itself goes.
  (*station)->shutdown();
  (*station)->set_pickers(nullptr);
  return 0;
}
