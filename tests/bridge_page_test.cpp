/*
 * Checks the page that the bridge serves over HTTP and the asset table behind it. Two tests query
 * a running bridge and compare status, type, policy header and body with the harness's test page.
 * Two more need no server: they compare the content type lookup with a table of names, and the
 * embedded assets with the ui folder on disk. The last one starts a bridge on the embedded assets
 * themselves and so joins both halves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "main/bridge.h"
#include "main/ui_assets.h"
#include "support/bridge_harness.h"
#include "support/files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The policy the page is written against, spelled out here so that an edit of the constant
// shows up as a failure. The connect-src origins are those of the build's default settings:
// both preset servers, the upload host and the sponsored manifest's origin.
constexpr const char* kExpectedPolicy =
    "default-src 'self'; img-src 'self' asset: https://asset.localhost https: data: blob:; "
    "media-src 'self' https: data: blob:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' https://api.quorvane.in https://api-sg.quorvane.in "
    "https://storage.googleapis.com https://www.quorvane.in";

TEST(BridgePage, ServesEachFileWithItsTypeAndThePolicy) {
  test::RunningBridge b;
  const struct {
    const char* path;
    const char* file;
    const char* content_type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/icons/q.png", "icons/q.png", "image/png"},
  };
  for (const auto& c : cases) {
    const auto res = b.client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kExpectedPolicy) << c.path;
    const UiAsset* expected = test::find_test_page_file(c.file);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(res->body, expected->bytes) << c.path;
  }
}

// Near misses must not fall back to the page: "/icons/../index.html" would resolve to an existing
// file and still gets 404, as do a trailing slash and a bare folder. The percent-encoded dots
// check the same after decoding.
TEST(BridgePage, AnswersNotFoundForAnythingOutsideThePage) {
  test::RunningBridge b;
  const char* paths[] = {
      "/missing.html",
      "/index.htm",
      "/index.html/",
      "/icons/",
      "/icons",
      "/../CMakeLists.txt",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/icons/../index.html",
      "//etc/passwd",
      "/api",
  };
  for (const char* path : paths) {
    const auto res = b.client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// "LOUD.PNG" requires the match to ignore case, and "v1.2/README" requires a dot in a folder name
// not to count as the start of an extension. Unlisted extensions get the generic binary type.
TEST(BridgeAssets, ContentTypeFollowsTheExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"lib/bridge.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"quorvane-icon.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"LOUD.PNG", "image/png"},
      {"notes.txt", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The page folder of this source tree; the build embeds exactly its files.
fs::path source_ui_dir() {
  // From tests/bridge_page_test.cpp the first parent is tests and the second the root, so moving
  // this file to another depth breaks the lookup.
  return fs::path(__FILE__).parent_path().parent_path() / "ui";
}

TEST(BridgeAssets, EmbedsEveryFileOfThePageFolderByteForByte) {
  std::vector<std::string> on_disk;
  // Without the folder the list stays empty, and the embedded table must then be empty too. The
  // iterator would throw on a missing folder.
  if (fs::is_directory(source_ui_dir())) {
    for (const auto& entry : fs::recursive_directory_iterator(source_ui_dir())) {
      const std::string rel = fs::relative(entry.path(), source_ui_dir()).generic_string();
      // The first test catches a dot name at the top, the second one further down. Both look at
      // the whole relative path, so files inside a hidden folder are skipped as well.
      const bool hidden = rel[0] == '.' || rel.find("/.") != std::string::npos;
      if (entry.is_regular_file() && !hidden) on_disk.push_back(rel);
    }
  }
  std::sort(on_disk.begin(), on_disk.end());

  std::vector<std::string> embedded;
  for (const auto& asset : ui_assets()) embedded.emplace_back(asset.path);
  // Compares element by element, so the table must also be in sorted path order and free of
  // duplicates.
  EXPECT_EQ(embedded, on_disk);
  for (const auto& rel : on_disk) {
    const UiAsset* asset = find_ui_asset(rel);
    ASSERT_NE(asset, nullptr) << rel;
    EXPECT_EQ(asset->bytes, test::read_bytes(source_ui_dir() / rel)) << rel;
    EXPECT_EQ(asset->content_type, content_type_for(rel)) << rel;
  }
  EXPECT_EQ(find_ui_asset("no-such-file.html"), nullptr);
}

TEST(BridgeAssets, TheStationServesTheEmbeddedPage) {
  test::FakeCommands commands;
  BridgeConfig config;  // the embedded files
  config.token = "token";
  auto bridge = Bridge::start(config, commands.invoker(), std::make_shared<EventHub>());
  ASSERT_TRUE(bridge) << bridge.error().full_text();
  httplib::Client c("127.0.0.1", (*bridge)->port());
  c.set_read_timeout(30);
  const auto res = c.Get("/");
  ASSERT_TRUE(res);
  // A build without an index page has nothing to serve at "/", so 404 is right. Returning here
  // also keeps the lookup below from dereferencing null.
  if (find_ui_asset("index.html") == nullptr) {
    EXPECT_EQ(res->status, 404);
    return;
  }
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, find_ui_asset("index.html")->bytes);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kExpectedPolicy);
}

}  // namespace
}  // namespace qv
