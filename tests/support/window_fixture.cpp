/*
 * Runs GTK window tests so that a stuck window or picker ends in a reported failure where
 * possible, not a silent hang. The display and its environment are set up before a window opens.
 * Timers are attached to the default main context, so they fire only while a loop such as
 * run_bounded or pump_until is turning it. Work on another thread ends the loop through quit().
 */
#include "support/window_fixture.h"

#include <cstdlib>
#include <thread>

#include "support/xvfb.h"

namespace qv::test {

using namespace std::chrono_literals;

void use_shared_display() {
  // A function-local static starts the server once; later calls leave the environment as it is.
  static const std::unique_ptr<Xvfb> xvfb = [] {
    auto server = std::make_unique<Xvfb>();
    setenv("DISPLAY", server->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("GTK_USE_PORTAL");  // the pickers' dialogs are GTK's own, as open_file_dialog expects
    setenv("GSETTINGS_BACKEND", "memory", 1);  // no session bus for dconf here
    return server;
  }();
}

GtkPoller::GtkPoller(std::function<bool()> step, int tries)
    : step_(std::move(step)), left_(tries), source_(g_timeout_source_new(50)) {
  // The source keeps a bare pointer to this object, so the destructor must remove it before the
  // members go away.
  g_source_set_callback(source_, &GtkPoller::tick, this, nullptr);
  g_source_attach(source_, nullptr);
}

GtkPoller::~GtkPoller() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

gboolean GtkPoller::tick(gpointer self) {
  auto* poller = static_cast<GtkPoller*>(self);
  // The count drops before the step is called, and the tick that reaches zero ends the polling:
  // 600 tries at 50 ms last about 30 seconds.
  return (--poller->left_ > 0 && !poller->step_()) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles pending events without blocking. The cap of 1000 lets the condition and the deadline
    // be checked again even when events keep coming.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

GtkWidget* open_file_dialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* widget = static_cast<GtkWidget*>(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  // Frees only the list; the widgets still belong to GTK.
  g_list_free(toplevels);
  return found;
}

void run_bounded(DesktopWindow& window) {
  GSource* watchdog = g_timeout_source_new_seconds(60);
  g_source_set_callback(
      watchdog,
      [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the window was still open after a minute";
        static_cast<DesktopWindow*>(data)->quit();
        return G_SOURCE_REMOVE;
      },
      &window, nullptr);
  g_source_attach(watchdog, nullptr);
  window.run();
  // Removed even when the window closed in time, or it could fire in a later loop with a pointer
  // to a window that is gone.
  g_source_destroy(watchdog);
  g_source_unref(watchdog);
}

void run_with(DesktopWindow& window, const std::function<void()>& work) {
  std::thread helper([&] {
    work();
    window.quit();
  });
  run_bounded(window);
  // The loop may end before the work does, so the join keeps the captured references valid until
  // the helper is finished.
  helper.join();
}

std::optional<std::string> answer_from(DesktopWindow& window,
                                       std::future<std::optional<std::string>> answer) {
  if (answer.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the picker hung";
    window.quit();
  }
  // get() still blocks after the failure is recorded, until the picker call really ends.
  return answer.get();
}

void WindowTest::SetUp() {
  use_shared_display();
  for (const char* path : {"/loaded", "/still-here"}) {
    server_.routes().Post(
        path, [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  }
  server_.start();
}

std::unique_ptr<DesktopWindow> WindowTest::open(const std::string& path,
                                                std::string_view icon_png) {
  auto window = DesktopWindow::open(server_.url(path), icon_png);
  if (!window) {
    ADD_FAILURE() << window.error().full_text();
    return nullptr;
  }
  return std::move(*window);
}

}  // namespace qv::test
