/*
 * Builds the GTK window around a locked-down WebKit view and runs its main loop until the window
 * is destroyed or quit() is called. The window, the loop, the open dialogs and the waiting pickers
 * live in one State, which DesktopWindow shares with callbacks queued on the loop. Closing works
 * in two halves: close_pickers() takes the lock and can run on any thread, while closing dialogs
 * and touching widgets happens on the window's thread. quit() therefore does the first half
 * directly and posts the second through post_to_window_thread().
 */
#include "main/window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "main/origin.h"
#include "main/window_state.h"

namespace qv {

namespace {

constexpr const char* kShellError = "error while running Quorvane Scan";
constexpr const char* kApplicationId = "in.quorvane.vision";
constexpr int kDefaultWidth = 1360;
constexpr int kDefaultHeight = 860;
constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 700;

// GTK starts once per process; a failed start may be retried (a display may appear later).
bool start_gtk() {
  // Only the naming is limited to one run; gtk_init_check() below is called for every open(),
  // which is what makes a retry possible.
  static std::once_flag named;
  std::call_once(named, [] {
    if (g_get_prgname() == nullptr) g_set_prgname(kApplicationId);
    g_set_application_name("Quorvane Vision");
  });
  return gtk_init_check(nullptr, nullptr);
}

std::string display_failure() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  // DISPLAY wins when both are set. With DISPLAY empty and WAYLAND_DISPLAY at "wayland-0", the
  // message ends in "wayland-0".
  return std::string("cannot open display ") + (x11 != nullptr && *x11 ? x11 : wayland);
}

// A release build offers no inspector, not even the remote one that WebKit would open when
// its environment asks for it.
void keep_inspector_closed() {
#ifdef NDEBUG
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
    if (g_getenv(name) != nullptr) {
      spdlog::warn("window: {} is ignored in this build", name);
      g_unsetenv(name);
    }
  }
#endif
}

void set_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // The && skips the close when the write fails, so the error from the write is the one reported
  // below.
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                            png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  if (read) {
    // The loader owns the pixbuf and the window takes its own reference, so the loader can be
    // released at the end.
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
    spdlog::error("window: the application icon cannot be read: {}",
                  error ? error->message : "no image");
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

// The view stays on the station's origin: other navigations, new windows and downloads are
// refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // In this handler TRUE tells WebKit that the decision has been made here, and FALSE leaves it to
  // WebKit's default handling.
  const auto* state = static_cast<const DesktopWindow::State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && same_origin(uri, state->origin)) {
        webkit_policy_decision_use(decision);
      } else {
        spdlog::warn("window: refused to leave the station for {}", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A response of a type the view cannot display is dropped here, so it does not turn into a
      // download.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Camera, microphone, location, notifications …: the page needs none of them.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  spdlog::error("window: the page's web process ended ({})",
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or stopped");
}

// Runs both when the operator closes the window and when the destructor destroys it. Clearing the
// window pointer keeps the destructor from destroying it a second time, and quitting the loop lets
// run() return.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* state = static_cast<DesktopWindow::State*>(data);
  state->close_pickers();
  state->close_dialogs();
  state->window = nullptr;
  g_main_loop_quit(state->loop);
}

void configure_settings(WebKitSettings* settings) {
  // Software rendering: the page is light, and it spares the window the GPU and DMA-BUF
  // paths that fail on virtual displays and some drivers.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
}

// The navigation handler receives a plain pointer to the State, so the State must outlive the
// view. The context created here is owned by the State and released in its destructor.
GtkWidget* make_view(DesktopWindow::State& state) {
  // Nothing the page stores outlives the window, and the page's process runs in WebKit's
  // bubblewrap sandbox.
  state.context = webkit_web_context_new_ephemeral();
  // The sandbox setting has to be in place before the context starts a web process, so it comes
  // before the view is created.
  webkit_web_context_set_sandbox_enabled(state.context, TRUE);
  webkit_web_context_set_cache_model(state.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* view = webkit_web_view_new_with_context(state.context);
  configure_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

}  // namespace

DesktopWindow::State::State() : loop(g_main_loop_new(nullptr, FALSE)) {}

// Runs when the last shared_ptr goes, which can be later than the DesktopWindow itself if a queued
// callback still holds one.
DesktopWindow::State::~State() {
  g_main_loop_unref(loop);
  if (context != nullptr) g_object_unref(context);
}

DesktopWindow::DesktopWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<DesktopWindow>> DesktopWindow::open(const std::string& url,
                                                           std::string_view icon_png) {
  auto origin = url_origin(url);
  if (!origin || origin->rfind("http://", 0) != 0) {
    return Error(kShellError, "the window can only show an http address, not " + url);
  }
  if (!start_gtk()) return Error(kShellError, display_failure());
  keep_inspector_closed();

  auto state = std::make_shared<State>();
  // pick() compares its caller with this thread id and refuses to block the window's own thread,
  // so open() must run on the thread that will call run().
  state->owner = std::this_thread::get_id();
  state->origin = *origin;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  state->window = widget;
  gtk_window_set_title(window, kWindowTitle);
  gtk_window_set_role(window, "main");
  gtk_widget_set_name(widget, "main");
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window, icon_png);

  GtkWidget* view = make_view(*state);
  gtk_container_add(GTK_CONTAINER(widget), view);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroyed), state.get());
  gtk_widget_show_all(widget);
  // Loading starts only after the handlers are connected, so the very first navigation already
  // passes through on_decide_policy().
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  return std::unique_ptr<DesktopWindow>(new DesktopWindow(std::move(state)));
}

DesktopWindow::~DesktopWindow() {
  state_->close_pickers();
  state_->close_dialogs();
  // Destroying the widget emits "destroy", so on_window_destroyed() repeats the two closing calls;
  // they then find nothing left to close.
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
}

void DesktopWindow::run() {
  // g_main_loop_quit() has no lasting effect on a loop that is not running yet. If the window was
  // closed or quit() called before run(), only this flag, set by close_pickers(), keeps the loop
  // from starting and waiting for an end that has already passed.
  bool closing;
  {
    std::lock_guard lock(state_->mu);
    closing = state_->closing;
  }
  // A quit() that lands between the check and the loop's start is still seen: its callback
  // waits on the loop and stops it.
  if (!closing) g_main_loop_run(state_->loop);
  state_->close_pickers();
  state_->close_dialogs();
}

// Queues a function on the default main context, which the window's loop serves; this may be done
// from any thread. The priority is raised from the idle default so that redraws and other pending
// work do not hold the call back. The destroy function frees the data once the source is removed.
void post_to_window_thread(GSourceFunc function, gpointer data, GDestroyNotify destroy) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, destroy);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void DesktopWindow::quit() {
  // Done at once on the calling thread, so that blocked pickers wake and new ones are refused
  // without waiting for the loop.
  state_->close_pickers();
  // When the loop no longer runs this never comes, and run() does the closing itself.
  post_to_window_thread(
      [](gpointer data) -> gboolean {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        state.close_dialogs();
        // The window is only hidden here; the destructor destroys it later.
        if (state.window != nullptr) gtk_widget_hide(state.window);
        g_main_loop_quit(state.loop);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<State>(state_),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

GtkWindow* DesktopWindow::gtk_window() const {
  return state_->window ? GTK_WINDOW(state_->window) : nullptr;
}

}  // namespace qv
