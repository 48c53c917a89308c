// The window's folder and file pickers: a call from another thread is handed to the GTK loop,
// which shows a GtkFileChooserNative over the window; the caller waits for its answer. And the
// desktop's viewer for a file.

#include <spdlog/spdlog.h>

#include <algorithm>

#include "main/window.h"
#include "main/window_state.h"

namespace qv {

namespace {

// "*.qvkey" that also matches "*.QVKEY" and any other mix of cases.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += std::string("[") + lower + upper + "]";
    }
  }
  return pattern;
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<PickJob*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  auto state = job->state;  // the job may go with the dialog below
  state->answer(job->request, std::move(chosen));
  auto& open = state->dialogs;
  auto found = std::find(open.begin(), open.end(), GTK_FILE_CHOOSER_NATIVE(dialog));
  if (found != open.end()) {
    open.erase(found);
    g_object_unref(dialog);  // the signal emission holds its own reference until it returns
  }
}

}  // namespace

void DesktopWindow::State::close_pickers() {
  std::lock_guard lock(mu);
  closing = true;
  for (auto& request : waiting) {
    if (!request->done) {
      request->done = true;
      request->answer.reset();
    }
  }
  waiting.clear();
  answered.notify_all();
}

void DesktopWindow::State::answer(const std::shared_ptr<PickRequest>& request,
                                  std::optional<std::string> chosen) {
  std::lock_guard lock(mu);
  if (!request->done) {
    request->done = true;
    request->answer = std::move(chosen);
  }
  std::erase(waiting, request);
  answered.notify_all();
}

void DesktopWindow::State::close_dialogs() {
  auto open = std::move(dialogs);
  dialogs.clear();
  for (GtkFileChooserNative* dialog : open) {
    g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_dialog_response), nullptr);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  }
}

gboolean show_pick_dialog(gpointer data) {
  const auto* job = static_cast<const PickJob*>(data);
  DesktopWindow::State& state = *job->state;
  {
    std::lock_guard lock(state.mu);
    // A quit() after this check queues its own callback, which closes the dialog below.
    if (state.closing || job->request->done) return G_SOURCE_REMOVE;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      job->title.c_str(), GTK_WINDOW(state.window),
      job->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!job->folder && !job->extension.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, ("*." + job->extension).c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(job->extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new PickJob(*job),
      [](gpointer job, GClosure*) { delete static_cast<PickJob*>(job); }, GConnectFlags{});
  state.dialogs.push_back(dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

std::optional<std::string> DesktopWindow::pick_folder(const std::string& title) {
  return pick(true, title, {});
}

std::optional<std::string> DesktopWindow::pick_file(const std::string& title,
                                                    const std::string& extension) {
  return pick(false, title, extension);
}

std::optional<std::string> DesktopWindow::pick(bool folder, const std::string& title,
                                               const std::string& extension) {
  if (std::this_thread::get_id() == state_->owner) {
    // Waiting here would stop the very loop that has to show the dialog.
    spdlog::error("window: a picker was called on the window's own thread");
    return std::nullopt;
  }
  auto request = std::make_shared<PickRequest>();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return std::nullopt;
    state_->waiting.push_back(request);
  }
  post_to_window_thread(show_pick_dialog, new PickJob{state_, request, folder, title, extension},
                        [](gpointer job) { delete static_cast<PickJob*>(job); });
  std::unique_lock lock(state_->mu);
  state_->answered.wait(lock, [&] { return request->done; });
  return request->answer;
}

Result<void> DesktopWindow::show_file(const std::string& path) {
  // GIO launches the desktop's default application for the file's type; thread-safe.
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri != nullptr) {
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
  }
  if (error == nullptr) return {};
  std::string reason = error->message;
  g_error_free(error);
  return Error("could not open " + path, reason);
}

}  // namespace qv
