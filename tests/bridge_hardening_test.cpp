// What the bridge refuses before anything runs: pages of other origins, names other than its
// loopback ones, and page-file paths that try to leave the embedded page; and, in the real
// station, that a refused command leaves no trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/bridge.h"
#include "main/bridge_access.h"
#include "main/ui_assets.h"
#include "support/bridge_harness.h"
#include "support/files.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EventStreamReader;
using test::RunningBridge;

// An HTTP/1.1 request written out whole, closing its connection after the answer.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines,
                         const std::string& body = "") {
  // Target and header lines go in exactly as given, so a test can send two Origin lines or an odd
  // Host that an HTTP client library might refuse or rewrite.
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& line : header_lines) text += line + "\r\n";
  // The length is the body's real size, and only a POST carries one.
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  return text;
}

// Gives a valid port that differs from the given one: 8080 becomes 8081, and 65535 becomes 1
// because 65536 is no port.
std::string other_port(std::uint16_t port) {
  return std::to_string(port == 65535 ? 1 : port + 1);
}

// Host and token are right in every refused request, so the Origin alone can cause the 403. Each
// origin is tried on a command, the event stream and the page, since all three must apply the same
// rule.
TEST(BridgeHardening, RequestsFromOtherOriginsAreRefusedEvenWithTheToken) {
  RunningBridge b;
  b.commands.answer("get_runtime_snapshot", {CommandReply::Status::kOk, "{}"});
  const std::string port = std::to_string(b.bridge->port());
  const std::string own = "http://127.0.0.1:" + port;
  const struct {
    const char* name;
    // A list, because a request may carry several Origin lines. Two are refused even when both are
    // the bridge's own.
    std::vector<std::string> origins;
  } refused[] = {
      {"another site", {"http://evil.example"}},
      {"a local file or sandboxed frame", {"null"}},
      {"loopback on another port", {"http://127.0.0.1:" + other_port(b.bridge->port())}},
      {"localhost on another port", {"http://localhost:" + other_port(b.bridge->port())}},
      {"loopback without port", {"http://127.0.0.1"}},
      {"https on the same port", {"https://127.0.0.1:" + port}},
      {"a name that begins like ours", {own + ".evil.example"}},
      {"with a path", {own + "/"}},
      {"with user info", {"http://evil@127.0.0.1:" + port}},
      {"IPv6 loopback", {"http://[::1]:" + port}},
      {"ours and another", {own, "http://evil.example"}},
      {"ours twice", {own, own}},
  };
  for (const auto& c : refused) {
    std::vector<std::string> origin_lines;
    for (const auto& o : c.origins) origin_lines.push_back("Origin: " + o);
    // Takes the lines by value and returns them with this case's Origin lines added, so one helper
    // serves all three requests.
    const auto with = [&](std::vector<std::string> lines) {
      lines.insert(lines.end(), origin_lines.begin(), origin_lines.end());
      return lines;
    };
    EXPECT_EQ(
        test::raw_status(b.bridge->port(),
                         request_text("POST", "/api/invoke/get_runtime_snapshot",
                                      with({"Host: " + b.host(), "Authorization: Bearer " + b.token,
                                            "Content-Type: application/json"}),
                                      "{}")),
        403)
        << c.name << ": invoke";
    EXPECT_EQ(test::raw_status(b.bridge->port(), request_text("GET", "/api/events?token=" + b.token,
                                                              with({"Host: " + b.host()}))),
              403)
        << c.name << ": events";
    EXPECT_EQ(
        test::raw_status(b.bridge->port(), request_text("GET", "/", with({"Host: " + b.host()}))),
        403)
        << c.name << ": page";
    // A 403 alone would not show that the command stayed unrun; the fake records each call it
    // receives.
    EXPECT_TRUE(b.commands.calls().empty()) << c.name << " ran a command";
    EXPECT_EQ(b.hub->subscriber_count(), 0u) << c.name << " opened an event stream";
  }

  // Without Origin (the window's first load, curl) and from the station's own page, the same
  // requests go through.
  const struct {
    const char* name;
    httplib::Headers origin;
  } allowed[] = {
      {"no Origin", {}},
      {"the page's origin", {{"Origin", own}}},
      {"the page by the name localhost", {{"Origin", "http://localhost:" + port}}},
  };
  for (const auto& c : allowed) {
    httplib::Headers headers = c.origin;
    headers.emplace("Authorization", "Bearer " + b.token);
    // Calls add up over the cases, so each one is measured against the count just before it.
    const auto before = b.commands.calls().size();
    const auto res =
        b.client().Post("/api/invoke/get_runtime_snapshot", headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(b.commands.calls().size(), before + 1) << c.name;

    // The stream has its token in the URL, so its headers hold nothing but the Origin under test.
    EventStreamReader reader(b.bridge->port(), "/api/events?token=" + b.token, c.origin);
    EXPECT_EQ(reader.wait_for_headers(), 200) << c.name;
  }
}

TEST(BridgeHardening, HostNamesThatOnlyResembleOursAreRefused) {
  RunningBridge b;
  b.commands.answer("get_runtime_snapshot", {CommandReply::Status::kOk, "{}"});
  const std::string port = std::to_string(b.bridge->port());
  const std::string hosts[] = {
      "localhost.:" + port,  // the same machine to a resolver, another origin to a browser
      "127.0.0.1.evil.example:" + port,
      "127.0.0.1:" + port + ".evil.example",
      "evil.example:" + port + "@127.0.0.1:" + port,
      "user@127.0.0.1:" + port,
      "[::1]:" + port,
      "0.0.0.0:" + port,
      "127.1:" + port,
      "2130706433:" + port,
      "127.0.0.1:0" + port,
      "127.0.0.1:" + port + ":" + port,
      "127.0.0.1:" + port + "/",
      "localhost:" + port + " evil.example",
      "",
  };
  for (const auto& host : hosts) {
    EXPECT_EQ(
        test::raw_status(b.bridge->port(),
                         request_text("POST", "/api/invoke/get_runtime_snapshot",
                                      {"Host: " + host, "Authorization: Bearer " + b.token}, "{}")),
        403)
        << "Host: " << host;
  }
  EXPECT_TRUE(b.commands.calls().empty());
}

// Each target tries to reach `secret` (an absolute path) or /etc/passwd from the page's files.
std::vector<std::string> traversal_targets(const std::string& secret) {
  // The targets add their own slashes, so each can decide how the path is joined.
  const std::string rel = secret.substr(1);  // without its leading slash
  std::string up, up_encoded, up_dots_encoded, up_double, up_back, up_back_encoded, up_overlong;
  // Going up from the root stays at the root, so twelve steps reach it from any folder up to
  // twelve levels deep.
  for (int i = 0; i < 12; ++i) {
    up += "../";
    up_encoded += "%2e%2e%2f";
    up_dots_encoded += "%2E%2E/";
    // %252e decodes to %2e and only a second decoding makes it a dot, so this form tells whether a
    // path is decoded twice.
    up_double += "%252e%252e%252f";
    up_back += "..\\";
    up_back_encoded += "..%5c";
    // The bytes c0 ae are an overlong UTF-8 form of the dot, which a strict decoder rejects and a
    // lax one reads as ".".
    up_overlong += "%c0%ae%c0%ae/";
  }
  std::string rel_back = rel;
  for (char& c : rel_back) {
    if (c == '/') c = '\\';
  }
  // Besides climbing, the targets try an absolute path left over once a leading slash is stripped,
  // and a NUL that would end a C string early, so that the name checked and the name opened
  // differ.
  return {
      "/" + up + rel,
      "/" + up + "etc/passwd",
      "/" + up_dots_encoded + rel,
      "/" + up_encoded + rel,
      "/..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f" + rel,
      "/icons/" + up + rel,
      "/" + up_double + rel,
      "/%252f" + rel,
      "/" + up_back + rel_back,
      "/" + up_back_encoded + rel_back,
      "/" + up_overlong + rel,
      "//" + rel,
      "/%2f" + rel,
      "/%2F" + rel,
      "/" + rel,
      "/index.html%00/" + up + rel,
      "/%00/" + up + rel,
      "/" + up + rel + "%00.html",
      "/./" + up + rel,
      "/." + secret,
      "/file:" + secret,
      "/" + up + "proc/self/environ",
  };
}

// The requests carry no token, yet the page's own files are answered with 200 at the end. A 404 or
// 400 therefore comes from the path and not from missing access.
TEST(BridgeHardening, PageFilePathsReachNothingOutsideTheEmbeddedPage) {
  test::TempDir dir;
  const std::string marker = "contents-of-a-file-outside-the-page-4f1c";
  test::write_bytes(dir / "secret.txt", marker);
  const std::string secret = (dir / "secret.txt").string();

  test::FakeCommands commands;
  BridgeConfig config;  // the embedded page, as the station serves it
  config.token = "token";
  auto started = Bridge::start(config, commands.invoker(), std::make_shared<EventHub>());
  ASSERT_TRUE(started) << started.error().full_text();
  const std::uint16_t port = (*started)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);

  for (const auto& target : traversal_targets(secret)) {
    const std::string answer = test::raw_response(port, request_text("GET", target, {host}));
    int status = 0;
    // Also fails when the connection closes without an answer, so a crash does not pass as a
    // refusal.
    ASSERT_EQ(std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status), 1) << target << "\n" << answer;
    EXPECT_TRUE(status == 404 || status == 400) << target << ": " << status;
    // The marker would come from the secret file, "root:" from /etc/passwd and "PATH=" from the
    // process environment.
    EXPECT_EQ(answer.find(marker), std::string::npos) << target;
    EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
    EXPECT_EQ(answer.find("PATH="), std::string::npos) << target;
  }
  // A raw NUL in the request line.
  const std::string nul_target = "/index.html" + std::string(1, '\0') + "/../../.." + secret;
  const std::string nul_answer = test::raw_response(port, request_text("GET", nul_target, {host}));
  EXPECT_EQ(nul_answer.find(marker), std::string::npos);
  // rfind with position 0 matches only at the start, so this asks that the answer does not begin
  // with a 200. No particular refusal is required.
  EXPECT_EQ(nul_answer.rfind("HTTP/1.1 200", 0), std::string::npos) << nul_answer;

  // The page's own files still come, also by an encoded name.
  const UiAsset* index = find_ui_asset("index.html");
  ASSERT_NE(index, nullptr);
  // %69 is the letter i: names are decoded before the lookup, so the refusals above are not due to
  // percent signs being rejected outright.
  for (const std::string target : {"/index.html", "/%69ndex.html"}) {
    const std::string answer = test::raw_response(port, request_text("GET", target, {host}));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << target;
    EXPECT_NE(answer.find(std::string(index->bytes)), std::string::npos) << target;
  }
  EXPECT_TRUE(commands.calls().empty());
}

// start_batch_watch creates its watch folder: a refused request must leave none behind.
TEST(BridgeHardening, ARefusedCommandLeavesNoTraceInTheStation) {
  test::TempDir dir;
  // A real station process with its own data folder, so the checks below see actual files and not
  // a fake's record.
  test::StationProcess station(dir / "data", dir / "station.log");
  ASSERT_TRUE(station.running()) << test::read_bytes(dir / "station.log");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(station.port());
  const std::string bearer = "Authorization: Bearer " + station.token();
  // Changes just the last character, to 1 if it was 0 and to 0 otherwise, so the token keeps its
  // length and surely differs.
  std::string wrong = station.token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // Valid arguments apart from the folder, which each request gets for itself; a folder that
  // appears then names the request that created it.
  const auto args_for = [&](const std::string& folder) {
    return json{{"args",
                 {{"name", "Hall 3"},
                  {"watchDir", (dir / folder).string()},
                  {"outputDir", (dir / (folder + "-out")).string()},
                  {"questionPaperId", ""},
                  {"scanningCenterId", ""},
                  {"mainPages", 2},
                  {"supplementaryPages", 1},
                  {"jpegDpi", 150},
                  {"jpegQuality", 70}}}};
  };
  const std::string target = "/api/invoke/start_batch_watch";
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string padding;  // blanks after the JSON
    int status;
  } cases[] = {
      {"another origin", {host, bearer, "Origin: http://evil.example"}, "", 403},
      {"a page without origin", {host, bearer, "Origin: null"}, "", 403},
      {"another host", {"Host: evil.example:" + std::to_string(station.port()), bearer}, "", 403},
      {"no token", {host, "Origin: " + station.origin()}, "", 401},
      {"a wrong token", {host, "Authorization: Bearer " + wrong}, "", 401},
      {"a body above 1 MiB",
       {host, bearer, "Origin: " + station.origin()},
       std::string(kMaxRequestBody, ' '),
       413},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string folder = "watch-" + std::to_string(i);
    // Blanks after JSON leave it valid, so the body is refused for its size alone. It exceeds the
    // limit by exactly the length of the JSON.
    const std::string body = args_for(folder).dump() + c.padding;
    EXPECT_EQ(test::raw_status(station.port(), request_text("POST", target, c.headers, body)),
              c.status)
        << c.name;
    // The status shows what the client was told, the missing folder that nothing ran before the
    // refusal.
    EXPECT_FALSE(fs::exists(dir / folder)) << c.name << " started a batch";
  }
  const std::string chunked_body = args_for("watch-chunked").dump();
  char size[32];
  // A chunk's size is written in hexadecimal: 300 bytes would be 12c.
  std::snprintf(size, sizeof size, "%zx", chunked_body.size());
  // Written by hand because request_text gives every POST a Content-Length. The body is one chunk
  // followed by the closing chunk of size 0, and the missing length is answered with 411.
  EXPECT_EQ(test::raw_status(station.port(),
                             "POST " + target + " HTTP/1.1\r\n" + host + "\r\n" + bearer +
                                 "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                 size + "\r\n" + chunked_body + "\r\n0\r\n\r\n"),
            411);
  EXPECT_FALSE(fs::exists(dir / "watch-chunked"));

  // The station's own list must be empty too, so no refused request left a stored batch without a
  // folder.
  const auto batches = station.invoke("list_batches");
  EXPECT_EQ(batches.status, 200);
  EXPECT_EQ(batches.body, "[]");

  // The same command from the station's own page starts the batch.
  EXPECT_EQ(
      test::raw_status(station.port(), request_text("POST", target,
                                                    {host, bearer, "Origin: " + station.origin(),
                                                     "Content-Type: application/json"},
                                                    args_for("watch-ok").dump())),
      200);
  // This proves the arguments good: the folders missing above are due to the refusals and not to a
  // command that would have failed anyway.
  EXPECT_TRUE(fs::is_directory(dir / "watch-ok"));

  const auto finished = station.stop();
  // The station has to end normally with a batch still being watched; its error output is shown if
  // it does not.
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
}

}  // namespace
}  // namespace qv
