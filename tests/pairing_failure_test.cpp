// Pairing that fails: each failure has its own message, and a failure before the key is
// stored leaves the credential store and the database as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "db/schema.h"
#include "support/org_server.h"
#include "support/secret_service.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "sync/pairing.h"

namespace qv::sync {
namespace {

using test::OrgServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "qv_live_0b8c4e6a1f93";
constexpr const char* kBootstrap = "/v1/scanner/bootstrap";

// The failing cases are made by editing this text, and two edits lean on its layout: substr(1)
// drops the opening brace so that other members can go in front, and find("true") hits the value
// of ok because that is the first "true" in the string.
std::string complete_reply() {
  return R"({"ok":true,"org":{"orgId":"o","name":"Board","isBoard":true,"studentNameSource":"s"},)"
         R"("scanningCenters":[],"questionPapers":[],"maxPdfBytes":1,"maxBatchSize":1})";
}

// The port of a listener that has been closed again, where nothing answers.
// A fresh station database at `path`; throws when it cannot be made.
db::Connection open_database(const std::string& path) {
  // A gtest ASSERT needs a function returning void, so a failure is thrown instead and ends the
  // calling test.
  auto conn = db::open_station_database(path);
  if (!conn) throw std::runtime_error(conn.error().full_text());
  return std::move(*conn);
}

// The port is read while the listener is up; gone is destroyed after that, so the port is closed
// by the time the caller has the number.
int closed_port() {
  OrgServer gone;
  gone.start();
  return gone.port();
}

// Three kinds of message are covered. A status other than success gives the code, reason and body;
// an unusable 200 body gives the JSON message; no response at all gives the network message with
// the URL. A 200 whose body breaks off or stalls belongs to the second kind, because the status
// had already arrived.
TEST(PairingFailure, EachFailureHasItsMessageAndStoresNothing) {
  test::SecretService& keyring = test::SecretService::instance();
  const std::string no_batch_size = [] {
    auto reply = nlohmann::json::parse(complete_reply());
    reply.erase("maxBatchSize");
    return reply.dump();
  }();
  // U+FFFD in UTF-8. In the 500 case the bytes ff and fe become one each, while the unfinished
  // sequence e2 82 becomes a single one, hence two before "gateway" and one after it.
  const std::string r = "\xef\xbf\xbd";
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());

  OrgServer server;
  server.start();
  const std::string base = server.url("");
  const std::string bootstrap_url = base + kBootstrap;
  // Messages are compared whole, so an empty body still leaves the colon and space at the end, as
  // in the 401 case. The closed-port case fills base and its reply goes unused.
  const struct {
    const char* name;
    OrgServer::Reply reply;
    std::string base;  // the server's own when empty
    std::string message;
  } cases[] = {
      {"403 with a body",
       {.status = 403, .body = "forbidden"},
       "",
       "Quorvane bootstrap failed (403 Forbidden): forbidden"},
      {"401 without a body",
       {.status = 401, .body = ""},
       "",
       "Quorvane bootstrap failed (401 Unauthorized): "},
      {"500 with invalid UTF-8",
       {.status = 500, .body = "bad \xff\xfe gateway \xe2\x82"},
       "",
       "Quorvane bootstrap failed (500 Internal Server Error): bad " + r + r + " gateway " + r},
      {"status without a reason phrase",
       {.status = 599, .body = "x"},
       "",
       "Quorvane bootstrap failed (599 <unknown status code>): x"},
      {"304 is not success",
       {.status = 304, .body = ""},
       "",
       "Quorvane bootstrap failed (304 Not Modified): "},
      {"maxBatchSize missing",
       {.status = 200, .body = no_batch_size},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"a repeated member",
       {.status = 200, .body = "{\"ok\":true," + complete_reply().substr(1)},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"a member of the wrong type",
       {.status = 200,
        .body = complete_reply().replace(complete_reply().find("true"), 4, "\"true\"")},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"not JSON",
       {.status = 200, .body = "<html>ok</html>"},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"nothing listening", {}, closed, "network error calling " + closed + kBootstrap},
      {"slower than the limit",
       {.status = 200, .body = complete_reply(), .delay = std::chrono::seconds(30)},
       "",
       "network error calling " + bootstrap_url},
      {"200 cut off after a complete document",
       {.status = 200, .body = complete_reply(), .drop_mid_body = true},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"200 cut off mid-document",
       {.status = 200,
        .body = "{\"pad\":\"" + std::string(4096, 'x') + "\"," + complete_reply().substr(1),
        .drop_mid_body = true},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"200 stalled mid-body past the limit",
       {.status = 200, .body = complete_reply(), .stall_mid_body = std::chrono::seconds(30)},
       "",
       "invalid bootstrap JSON from Quorvane"},
      {"403 cut off mid-body",
       {.status = 403, .body = "forbidden", .drop_mid_body = true},
       "",
       "Quorvane bootstrap failed (403 Forbidden): "},
  };
  // Far below the 30 second delay and stall in the table, so those cases time out quickly instead
  // of holding up the run.
  const HttpLimits short_limits{.total = std::chrono::milliseconds(400),
                                .connect = std::chrono::milliseconds(400)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keyring is shared by the whole process; a key left by an earlier test would make the
    // lookup below fail.
    keyring.clear_api_key();
    test::TempDir dir;
    const std::string path = (dir / "scanner.db").string();
    db::Database db(open_database(path));
    if (c.base.empty()) server.answer("GET", kBootstrap, c.reply);

    // The slash added here has to be absorbed: the expected network messages show one slash
    // between port and path, not two.
    auto paired = pair_station(db, c.base.empty() ? base + "/" : c.base, kKey, short_limits);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message, c.message);
    EXPECT_THAT(paired.error().full_text(), Not(HasSubstr(kKey)));
    EXPECT_EQ(keyring.lookup_api_key(), std::nullopt);
    // Read by path through a separate client while db is still open. A failed pairing must leave
    // no settings row at all, not even the base URL.
    EXPECT_EQ(test::probe_lines(path, "SELECT key FROM settings"), std::vector<std::string>{});
    EXPECT_EQ(test::probe_lines(path, "SELECT count(*) FROM cached_papers"),
              std::vector<std::string>{"0"});
  }
  // Every request but the one to the closed port went to the bootstrap path.
  for (const auto& request : server.received()) EXPECT_EQ(request.path, kBootstrap);
}

// The server is up and would give a good reply, so the empty request log after the loop shows that
// the refusal came first, not that the exchange failed.
TEST(PairingFailure, UnsafeUrlOrKeyIsRefusedBeforeAnythingIsSent) {
  test::SecretService& keyring = test::SecretService::instance();
  OrgServer server;
  server.answer("GET", kBootstrap, {.status = 200, .body = complete_reply()});
  server.start();
  const std::string bare = "127.0.0.1:" + std::to_string(server.port());
  // Refusals carry the network message. Its URL is the base less one trailing slash, plus the
  // bootstrap path, so bare and bare + "/" give the same text. For the key cases the message names
  // the URL alone and says nothing of the key.
  const struct {
    const char* name;
    std::string base;
    std::string key;
    std::string message;
  } cases[] = {
      {"no scheme", bare, kKey, "network error calling " + bare + kBootstrap},
      {"no scheme, trailing slash", bare + "/", kKey, "network error calling " + bare + kBootstrap},
      {"scheme-relative", "//" + bare, kKey, "network error calling //" + bare + kBootstrap},
      {"another scheme", "ftp://" + bare, kKey, "network error calling ftp://" + bare + kBootstrap},
      {"line break in the key", server.url(""), std::string(kKey) + "\r\nX-Injected: 1",
       "network error calling " + server.url(kBootstrap)},
      {"bare line feed in the key", server.url(""), std::string(kKey) + "\nX-Injected: 1",
       "network error calling " + server.url(kBootstrap)},
      {"DEL in the key", server.url(""), std::string(kKey) + "\x7f",
       "network error calling " + server.url(kBootstrap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring.clear_api_key();
    test::TempDir dir;
    const std::string path = (dir / "scanner.db").string();
    db::Database db(open_database(path));

    auto paired = pair_station(db, c.base, c.key);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message, c.message);
    EXPECT_THAT(paired.error().full_text(), Not(HasSubstr(kKey)));
    // The part after the line break is looked for separately, since a text could leave out the key
    // and still show its tail.
    EXPECT_THAT(paired.error().full_text(), Not(HasSubstr("X-Injected")));
    EXPECT_EQ(keyring.lookup_api_key(), std::nullopt);
    EXPECT_EQ(test::probe_lines(path, "SELECT key FROM settings"), std::vector<std::string>{});
  }
  EXPECT_TRUE(server.received().empty());

  // The scheme is matched without regard to case.
  test::TempDir dir;
  db::Database db(open_database((dir / "scanner.db").string()));
  auto paired = pair_station(db, "HTTP://" + bare, kKey);
  ASSERT_TRUE(paired.ok()) << paired.error().full_text();
  ASSERT_EQ(server.received().size(), 1u);
  // This pairing succeeded and put a key in the shared keyring, so it is taken out again for later
  // tests.
  keyring.clear_api_key();
}

// Space, tab and line feed count as blank. URL and reply are good, which leaves the key as the
// sole reason to refuse, and it has a message of its own rather than the network one given for
// control characters inside a key.
TEST(PairingFailure, ABlankKeyIsRefusedBeforeAnythingIsSentOrStored) {
  test::SecretService& keyring = test::SecretService::instance();
  keyring.clear_api_key();
  OrgServer server;
  server.answer("GET", kBootstrap, {.status = 200, .body = complete_reply()});
  server.start();
  test::TempDir dir;
  const std::string path = (dir / "scanner.db").string();
  db::Database db(open_database(path));

  auto paired = pair_station(db, server.url(""), " \t\n ");
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().message, "API key cannot be empty");
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(keyring.lookup_api_key(), std::nullopt);
  EXPECT_EQ(test::probe_lines(path, "SELECT key FROM settings"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::sync
