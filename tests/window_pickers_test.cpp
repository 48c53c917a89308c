// The desktop window's folder and file pickers, driven through GTK's own file dialog on a
// private Xvfb display.

#include <vector>

#include "support/temp_dir.h"
#include "support/window_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// While a picker's dialog is open the window is modal to it and ignores the operator's close
// button; it still goes away when the station quits or the window is destroyed, and the
// waiting picker must then answer nothing.
TEST_F(WindowTest, AWaitingPickerAnswersNothingWhenTheWindowGoes) {
  const struct {
    const char* how;
    std::function<void(DesktopWindow&)> end;
  } cases[] = {
      {"quit from another thread",
       [](DesktopWindow& window) { std::thread([&] { window.quit(); }).join(); }},
      {"window destroyed",
       [](DesktopWindow& window) { gtk_widget_destroy(GTK_WIDGET(window.gtk_window())); }},
  };
  for (const auto& c : cases) {
    auto window = open("/probe.html");
    ASSERT_TRUE(window) << c.how;
    bool dialog_seen = false;
    GtkPoller end_on_dialog([&] {
      if (open_file_dialog() == nullptr) return false;
      dialog_seen = true;
      c.end(*window);
      return true;
    });
    auto answer =
        std::async(std::launch::async, [&] { return window->pick_folder("Select Output Folder"); });
    run_bounded(*window);
    EXPECT_TRUE(dialog_seen) << c.how << ": the folder dialog never opened";
    EXPECT_EQ(answer_from(*window, std::move(answer)), std::nullopt) << c.how;
    EXPECT_EQ(open_file_dialog(), nullptr) << c.how << ": the dialog outlived its window";
  }
}

// Waiting there would stop the very loop that has to show the dialog.
TEST_F(WindowTest, APickerCalledOnTheWindowsOwnThreadAnswersNothingAtOnce) {
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->pick_folder("Select Output Folder"), std::nullopt);
  EXPECT_EQ(window->pick_file("Import Encryption Profile", "qvkey"), std::nullopt);
  EXPECT_EQ(open_file_dialog(), nullptr);
}

TEST_F(WindowTest, PickFolderAnswersTheChosenFolder) {
  TempDir chosen;
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  // The operator goes to the folder and accepts it; the dialog reads folders in the
  // background, so it is answered only once it shows the folder.
  bool asked = false;
  GtkPoller choose([&] {
    GtkWidget* dialog = open_file_dialog();
    if (dialog == nullptr) return false;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (!asked) {
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select CZUR Raw Output Folder");
      gtk_file_chooser_set_current_folder(chooser, chosen.path().c_str());
      asked = true;
      return false;
    }
    char* shown = gtk_file_chooser_get_filename(chooser);
    const bool there = shown != nullptr && chosen.path() == shown;
    g_free(shown);
    if (there) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return there;
  });
  std::optional<std::string> answer;
  run_with(*window, [&] { answer = window->pick_folder("Select CZUR Raw Output Folder"); });
  EXPECT_EQ(answer, chosen.path().string());
}

TEST_F(WindowTest, PickFileShowsOnlyFilesWithTheExtension) {
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  const struct {
    const char* name;
    bool shown;
  } cases[] = {
      {"profile.qvkey", true},      {"PROFILE.QVKEY", true}, {"profile.QvKey", true},
      {"profile.qvkey.txt", false}, {"qvkey", false},        {"profile.qvke", false},
      {"profile.pdf", false},
  };
  std::vector<std::pair<std::string, bool>> shown;
  GtkPoller inspect([&] {
    GtkWidget* dialog = open_file_dialog();
    if (dialog == nullptr) return false;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    if (filter != nullptr) {
      for (const auto& c : cases) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        shown.emplace_back(c.name, gtk_file_filter_filter(filter, &info));
      }
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
  });
  std::optional<std::string> answer = "not answered";
  run_with(*window, [&] { answer = window->pick_file("Import Encryption Profile", "qvkey"); });
  EXPECT_EQ(answer, std::nullopt) << "a cancelled dialog chose something";
  ASSERT_EQ(shown.size(), std::size(cases)) << "the dialog had no filter";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].second, cases[i].shown) << shown[i].first;
  }
}

}  // namespace
}  // namespace qv::test
