// The station's desktop window: a GTK 3 window holding a WebKitGTK view of the operator page,
// which the view loads from the station's own loopback bridge.
//
// Threads: open(), run(), gtk_window() and the destructor belong to one thread, the window's
// thread (normally main), which runs the GTK loop inside run(). quit() and the two pickers
// may be called from any thread; the pickers block their caller until the dialog closes and
// must not be called on the window's thread. The window keeps to its opening origin: the
// view never navigates to another origin and never opens a second window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "main/pickers.h"

typedef struct _GtkWindow GtkWindow;

namespace qv {

inline constexpr const char* kWindowTitle = "Quorvane Vision \u2014 Offline Exam Digitization";

class DesktopWindow final : public Pickers {
 public:
  // Starts GTK (on the first call in the process) and builds the window showing `url`, an
  // http URL of the bridge whose origin is the only one the view may show. `icon_png` holds
  // the application icon as PNG bytes; empty, or bytes that are not an image, leave the
  // window without one. Fails with "error while running Quorvane Scan" and a cause when GTK
  // cannot start (no display) or `url` is not an http URL.
  static Result<std::unique_ptr<DesktopWindow>> open(const std::string& url,
                                                     std::string_view icon_png = {});

  // Destroys the window if it still exists; any picker still waiting answers nullopt. Call it
  // on the window's thread, after every other thread is done calling into this object.
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Runs the GTK loop until the operator closes the window or quit() is called; returns at
  // once when that already happened. Waiting pickers are answered nullopt before it returns.
  void run();

  // Asks run() to return. Safe from any thread and at any time, also before run() and more
  // than once. From then on every picker answers nullopt.
  void quit();

  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> pick_file(const std::string& title,
                                       const std::string& extension) override;
  Result<void> show_file(const std::string& path) override;

  // The GTK window, for reading its properties on the window's thread; nullptr once the
  // window has been closed.
  GtkWindow* gtk_window() const;

  struct State;  // shared with callbacks queued on the GTK loop; defined in window.cpp

 private:
  explicit DesktopWindow(std::shared_ptr<State> state);
  std::optional<std::string> pick(bool folder, const std::string& title,
                                  const std::string& extension);

  std::shared_ptr<State> state_;
};

}  // namespace qv
