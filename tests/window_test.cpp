// The desktop window on a private Xvfb display: what it shows, where it may go and how it
// ends. The pickers have their own file.

#include <cstdio>
#include <cstdlib>

#include "support/files.h"
#include "support/window_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// An upper limit on waiting for the page to report, so a page that never loads fails its test
// instead of hanging it.
constexpr auto kPageWait = 30s;
constexpr const char* kTitle = "Quorvane Vision \u2014 Offline Exam Digitization";

TEST_F(WindowTest, ShowsTheStationPageInAWindowOfTheStationsSize) {
  auto window = open("/probe.html#token=abc123", test::read_bytes(QV_UI_DIR "/quorvane-icon.png"));
  ASSERT_TRUE(window);
  GtkWindow* gtk = window->gtk_window();
  EXPECT_STREQ(gtk_window_get_title(gtk), kTitle);
  EXPECT_STREQ(gtk_window_get_role(gtk), "main");
  GdkPixbuf* icon = gtk_window_get_icon(gtk);
  // Fatal, because the next line reads the icon's width through this pointer.
  ASSERT_NE(icon, nullptr) << "the window has no icon";
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);

  std::optional<LocalServer::Request> loaded;
  // The wait blocks, so it is handed to run_with to go on while the window runs; the page cannot
  // load unless the window's loop is turning.
  run_with(*window, [&] { loaded = server_.wait_for("/loaded", kPageWait); });
  ASSERT_TRUE(loaded) << "the page never reported from inside the window";
  // A browser leaves the fragment out of its HTTP requests, so the token shows up here only
  // because the page sends it back in the body.
  EXPECT_EQ(loaded->body, "#token=abc123");

  int width = 0, height = 0;
  gtk_window_get_size(gtk, &width, &height);
  EXPECT_EQ(width, 1360);
  EXPECT_EQ(height, 860);
}

TEST_F(WindowTest, CannotBeMadeSmallerThanTheMinimum) {
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  GtkWindow* gtk = window->gtk_window();
  // Width and height are held to the minimum separately: 1100x500 keeps its width and only the
  // height rises, to 700. The last case is above both limits and must come through unchanged.
  const struct {
    int width, height, expect_width, expect_height;
  } cases[] = {
      {400, 300, 1024, 700},
      {1100, 500, 1100, 700},
      {900, 800, 1024, 800},
      {1200, 760, 1200, 760},
  };
  for (const auto& c : cases) {
    gtk_window_resize(gtk, c.width, c.height);
    int width = 0, height = 0;
    // A resize takes effect only once GTK has handled its events, so the size is read again until
    // it matches. Neighbouring cases expect different sizes, so one left over from the previous
    // case cannot pass for the new one.
    pump_until([&] {
      gtk_window_get_size(gtk, &width, &height);
      return width == c.expect_width && height == c.expect_height;
    });
    EXPECT_EQ(width, c.expect_width) << "asked for " << c.width << "x" << c.height;
    EXPECT_EQ(height, c.expect_height) << "asked for " << c.width << "x" << c.height;
  }
}

TEST_F(WindowTest, StaysOnTheStationsOrigin) {
  // An origin includes the port, so a second server on the same machine is already a foreign one.
  LocalServer elsewhere;
  elsewhere.start();
  auto window = open("/escape.html?elsewhere=" + elsewhere.url(""));
  ASSERT_TRUE(window);

  std::optional<LocalServer::Request> still_here;
  run_with(*window, [&] { still_here = server_.wait_for("/still-here", kPageWait); });
  // Not fatal, so that requests to the other server are still listed below when the page stays
  // silent.
  EXPECT_TRUE(still_here) << "the page did not report after its escape attempts";
  if (still_here) {
    EXPECT_EQ(still_here->body, server_.url("/escape.html?elsewhere=" + elsewhere.url("")));
  }
  for (const auto& request : elsewhere.requests()) {
    ADD_FAILURE() << "the other origin was reached: " << request.method << " " << request.path;
  }
}

TEST_F(WindowTest, QuitFromAnotherThreadEndsRun) {
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  // Starts with a value, so the nullopt expected below can only have come from pick_folder.
  std::optional<std::string> after_quit = "not answered";
  run_with(*window, [&] {
    // Holds quit() back until the page has loaded, so that it reaches a window that is already
    // running.
    server_.wait_for("/loaded", kPageWait);
    window->quit();
    after_quit = window->pick_folder("Select Output Folder");
  });
  EXPECT_EQ(after_quit, std::nullopt);
  run_bounded(*window);  // returns at once: the window was asked to quit
}

TEST_F(WindowTest, QuitBeforeRunReturnsAtOnce) {
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  // The request has to be remembered: no loop is running yet for it to stop.
  window->quit();
  run_bounded(*window);
  // pick_folder gets its own thread, leaving this one free to serve the window while answer_from
  // waits for the result.
  EXPECT_EQ(answer_from(*window, std::async(std::launch::async,
                                            [&] { return window->pick_folder("Select"); })),
            std::nullopt);
}

TEST_F(WindowTest, ClosingTheWindowEndsRun) {
  auto window = open("/probe.html");
  ASSERT_TRUE(window);
  bool closed = false;
  // The operator closes the window once the page has loaded.
  GtkPoller close_when_loaded([&] {
    // A zero wait only checks whether the request has come; blocking here would hold up the loop
    // that loads the page.
    if (!server_.wait_for("/loaded", 0ms)) return false;
    gtk_window_close(window->gtk_window());
    // Assigns and returns true in one step, which reports the poller's work as done. The window
    // must not be closed twice, as gtk_window() is null afterwards.
    return closed = true;
  });
  run_bounded(*window);
  EXPECT_TRUE(closed) << "the page never loaded";
  EXPECT_EQ(window->gtk_window(), nullptr);
  EXPECT_EQ(answer_from(*window, std::async(std::launch::async,
                                            [&] { return window->pick_folder("Select"); })),
            std::nullopt);
}

TEST(WindowOpen, RefusesAddressesOtherThanHttp) {
  // The https address is refused even though it is on loopback, and so is a bare host and port
  // with no scheme.
  for (const char* url :
       {"file:///etc/passwd", "about:blank", "https://127.0.0.1:8123/", "127.0.0.1:8123", ""}) {
    auto window = DesktopWindow::open(url);
    ASSERT_FALSE(window) << url;
    EXPECT_EQ(window.error().message, "error while running Quorvane Scan") << url;
  }
}

// GTK keeps the display it first opened, so this runs in a fresh process of its own.
TEST(WindowOpenDeathTest, FailsWithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 when open() refuses and 1 when it succeeds. The variables are unset in
  // the child alone, so other tests keep their display, and the expected text is matched against
  // its stderr.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto window = DesktopWindow::open("http://127.0.0.1:9/");
        std::fprintf(stderr, "%s\n", window ? "opened" : window.error().full_text().c_str());
        std::exit(window ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "error while running Quorvane Scan: no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
}

}  // namespace
}  // namespace qv::test
