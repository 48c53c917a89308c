// Shared ground for the desktop window tests: one private Xvfb display for the whole test
// program, a local server with the window's probe pages, and bounded ways to run the GTK loop.
//
// Everything here runs on the test's main thread, which is the window's thread, except the
// `work` that run_with() hands to a helper thread.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/window.h"
#include "support/local_server.h"

namespace qv::test {

// Starts the shared Xvfb on first use and points DISPLAY at it. GTK connects to one display
// per process and cannot move to another, so all window tests of a program share it; it is
// stopped when the program ends.
void use_shared_display();

// Calls `step` on the window's thread every 50 ms until it returns true or `tries` ran out.
// Removed with the object, so nothing of it outlives the test.
class GtkPoller {
 public:
  explicit GtkPoller(std::function<bool()> step, int tries = 600);
  ~GtkPoller();
  GtkPoller(const GtkPoller&) = delete;
  GtkPoller& operator=(const GtkPoller&) = delete;

 private:
  static gboolean tick(gpointer self);
  std::function<bool()> step_;
  int left_;
  GSource* source_;
};

// Runs the GTK loop on this thread until `done` holds, for at most `timeout`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The visible file chooser dialog of a picker, or nullptr.
GtkWidget* open_file_dialog();

// window.run(), but a window still open after a minute fails the test and is made to quit.
void run_bounded(DesktopWindow& window);

// Runs the window's loop here while `work` runs on another thread; the window is asked to
// quit when `work` returns (it may have been closed before).
void run_with(DesktopWindow& window, const std::function<void()>& work);

// The answer of a picker call running on another thread. One that does not come within 10 s
// fails the test; quit() is then the last resort to end the call.
std::optional<std::string> answer_from(DesktopWindow& window,
                                       std::future<std::optional<std::string>> answer);

class WindowTest : public ::testing::Test {
 protected:
  // Serves the probe pages of tests/fixtures/window and takes their reports: POST /loaded
  // and POST /still-here.
  void SetUp() override;

  // Opens a window on `path` of the test server; nullptr (and a failure) when it cannot.
  std::unique_ptr<DesktopWindow> open(const std::string& path, std::string_view icon_png = {});

  LocalServer server_{QV_WINDOW_FIXTURES};
};

}  // namespace qv::test
