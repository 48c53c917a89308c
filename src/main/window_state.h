// Inside the desktop window: the state that DesktopWindow shares with the GTK signal handlers
// and with the callbacks it queues on the GTK loop from other threads.
//
// The members under "guarded by mu" may be touched from any thread with `mu` held; the GTK
// members only on the window's thread. Callbacks queued on the loop hold the state through a
// shared_ptr, so one that runs after its window is gone still finds `closing` set and does
// nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/window.h"

namespace qv {

// One call of a picker, from the calling thread's wait to the dialog's answer.
struct PickRequest {
  bool done = false;                  // guarded by State::mu
  std::optional<std::string> answer;  // guarded by State::mu
};

struct DesktopWindow::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Marks the window as closing and answers every waiting picker with nullopt. Any thread.
  void close_pickers();
  // Records `answer` for `request` (the first answer wins) and wakes its caller. Any thread.
  void answer(const std::shared_ptr<PickRequest>& request, std::optional<std::string> answer);
  // Destroys every dialog still open without answering through it. Window's thread.
  void close_dialogs();

  std::mutex mu;
  std::condition_variable answered;
  bool closing = false;                               // guarded by mu
  std::vector<std::shared_ptr<PickRequest>> waiting;  // guarded by mu

  // Set by open() before the state is shared, then read-only.
  std::thread::id owner;
  std::string origin;  // the only origin the view may show

  // Window's thread only.
  GMainLoop* loop = nullptr;                   // owned
  WebKitWebContext* context = nullptr;         // owned
  GtkWidget* window = nullptr;                 // null once destroyed
  std::vector<GtkFileChooserNative*> dialogs;  // open dialogs, owned
};

// Queues `function` to run on the GTK loop of the window's thread, whichever thread calls
// it; `destroy` frees `data` afterwards. (g_main_context_invoke would run it at once on the
// calling thread whenever the loop is not running, which is not the window's thread.)
void post_to_window_thread(GSourceFunc function, gpointer data, GDestroyNotify destroy);

// Shows the dialog of one picker call on the window's thread (window_pickers.cpp).
struct PickJob {
  std::shared_ptr<DesktopWindow::State> state;
  std::shared_ptr<PickRequest> request;
  bool folder = true;
  std::string title;
  std::string extension;
};
gboolean show_pick_dialog(gpointer job);  // a GSourceFunc taking a PickJob*

}  // namespace qv
