#include "main/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/bridge_access.h"
#include "support/bridge_harness.h"

namespace qv {
namespace {

using test::RunningBridge;
using Status = CommandReply::Status;

constexpr const char* kText = "text/plain; charset=utf-8";

// One table row: what send() puts on the wire, plus the status the caller expects back, which
// send() itself ignores.
struct Exchange {
  const char* name;
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int status;
};

// Sends the request as the station's own page would, with its Origin: the page's origin alone
// opens nothing (pages of other origins are refused earlier, see bridge_hardening_test).
httplib::Result send(const RunningBridge& b, const Exchange& x) {
  httplib::Request req;
  req.method = x.method;
  req.path = x.path;
  req.headers = x.headers;
  // A Host given in the row stays in force, because httplib fills in its own only when the request
  // has none. The foreign host rows depend on that.
  req.headers.emplace("Origin", "http://" + b.host());
  req.body = x.body;
  if (!x.body.empty()) req.set_header("Content-Type", "application/json");
  return b.client().send(req);
}

// Headers is a multimap, so insert adds to what is there and replaces nothing: a name present in
// both arguments would be sent twice. The first argument is a copy, so the caller's headers stay
// as they were.
httplib::Headers merge(httplib::Headers a, const httplib::Headers& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// A token as long as `token` that differs from it in its last character only.
std::string token_other_than(std::string token) {
  // A token ending in "7" or "1" ends in "0" afterwards, and one ending in "0" ends in "1". The
  // equal length means a refusal can't come from a length check alone. The token must not be
  // empty, since back() needs a character.
  token.back() = token.back() == '0' ? '1' : '0';
  return token;
}

void expect_no_cors_headers(const httplib::Response& res, const std::string& name) {
  for (const auto& [key, value] : res.headers) {
    // rfind with start position 0 can match at index 0 only, so a result of 0 means "begins with".
    // The comparison is case-sensitive, hence one check per spelling.
    EXPECT_NE(key.rfind("Access-Control-", 0), 0u) << name << ": " << key << ": " << value;
    EXPECT_NE(key.rfind("access-control-", 0), 0u) << name << ": " << key << ": " << value;
  }
}

TEST(Bridge, RefusesWithoutTokenFromOtherHostsAndBadBodiesBeforeRunningAnything) {
  RunningBridge b;
  const std::string port = std::to_string(b.bridge->port());
  const std::string other_port =
      std::to_string(b.bridge->port() == 65535 ? 1 : b.bridge->port() + 1);
  const auto bearer = [](const std::string& t) {
    return httplib::Headers{{"Authorization", "Bearer " + t}};
  };
  const std::string wrong = token_other_than(b.token);
  const std::string invoke = "/api/invoke/get_runtime_snapshot";
  // Requests refused on their headers go without a body here: the refusal closes the
  // connection, and a client still sending then may meet a reset instead of the answer. The
  // raw requests of the next test carry bodies, sent in one piece.
  const Exchange cases[] = {
      {"invoke without token", "POST", invoke, {}, "", 401},
      {"invoke with a wrong token", "POST", invoke, bearer(wrong), "", 401},
      {"invoke with the token cut short", "POST", invoke, bearer(b.token.substr(1)), "", 401},
      {"invoke with the token lengthened", "POST", invoke, bearer(b.token + "0"), "", 401},
      {"invoke with an empty bearer", "POST", invoke, bearer(""), "", 401},
      {"invoke with another scheme",
       "POST",
       invoke,
       {{"Authorization", "Basic " + b.token}},
       "",
       401},
      {"invoke with the token in the query", "POST", invoke + "?token=" + b.token, {}, "", 401},
      {"events without token", "GET", "/api/events", {}, "", 401},
      {"events with a wrong token", "GET", "/api/events?token=" + wrong, {}, "", 401},
      {"events with the token as header only", "GET", "/api/events", b.auth(), "", 401},
      {"booklet file without token", "GET", "/api/booklets/b-1/file", {}, "", 401},
      {"booklet file with a wrong token", "GET", "/api/booklets/b-1/file?token=" + wrong, {},
       "", 401},
      {"booklet file with the token as header only", "GET", "/api/booklets/b-1/file", b.auth(),
       "", 401},
      {"the token in the query below a booklet file", "GET",
       "/api/booklets/b-1/file/more?token=" + b.token, {}, "", 401},
      {"page for a foreign host", "GET", "/", {{"Host", "evil.example:" + port}}, "", 403},
      {"invoke for a foreign host", "POST", invoke,
       merge(b.auth(), {{"Host", "evil.example:" + port}}), "", 403},
      {"events for a foreign host",
       "GET",
       "/api/events?token=" + b.token,
       {{"Host", "evil.example:" + port}},
       "",
       403},
      {"loopback with another port", "POST", invoke,
       merge(b.auth(), {{"Host", "127.0.0.1:" + other_port}}), "", 403},
      {"localhost with another port", "GET", "/", {{"Host", "localhost:" + other_port}}, "", 403},
      {"loopback without port", "GET", "/", {{"Host", "127.0.0.1"}}, "", 403},
      {"name ending like localhost", "GET", "/", {{"Host", "evil-localhost:" + port}}, "", 403},
      {"body is an array", "POST", invoke, b.auth(), "[1,2]", 400},
      {"body is a number", "POST", invoke, b.auth(), "42", 400},
      {"body is a string", "POST", invoke, b.auth(), "\"count\"", 400},
      {"body is not JSON", "POST", invoke, b.auth(), "{count: 2", 400},
      {"body of blanks", "POST", invoke, b.auth(), "  ", 400},
      {"body above 1 MiB", "POST", invoke, b.auth(), std::string(kMaxRequestBody + 1, ' '), 413},
      {"command name with a slash", "POST", "/api/invoke/a/b", b.auth(), "{}", 404},
  };
  for (const auto& c : cases) {
    const auto res = send(b, c);
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), kText) << c.name;
    EXPECT_FALSE(res->body.empty()) << c.name;
    expect_no_cors_headers(*res, c.name);
    EXPECT_TRUE(b.commands.calls().empty()) << c.name << " ran a command";
  }
}

// These requests are written by hand because their framing is the point, and a client library
// would put it right. In the two rows that ask first, no body follows the headers, so the 413 must
// come from the declared length alone: 1048577 is 1 MiB plus one byte. The 23-digit length doesn't
// fit in 64 bits but still consists of digits, so it counts as too large (413) and not as
// malformed (400).
TEST(Bridge, RefusesBodiesWithoutADeclaredSmallLength) {
  RunningBridge b;
  // Ends after a complete header line but without the blank line that closes the block. Rows can
  // therefore append more headers, and each must supply the closing blank line itself. Host and
  // token are valid here, which leaves the body's framing as the reason for a refusal.
  const std::string head = "POST /api/invoke/get_runtime_snapshot HTTP/1.1\r\nHost: " + b.host() +
                           "\r\nAuthorization: Bearer " + b.token + "\r\nConnection: close\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"wrong token, with a body",
       "POST /api/invoke/get_runtime_snapshot HTTP/1.1\r\nHost: " + b.host() +
           "\r\nAuthorization: Bearer " + token_other_than(b.token) +
           "\r\nContent-Length: 2\r\n\r\n{}",
       401},
      {"foreign host, with a body",
       "POST /api/invoke/get_runtime_snapshot HTTP/1.1\r\nHost: evil.example\r\nAuthorization: "
       "Bearer " +
           b.token + "\r\nContent-Length: 2\r\n\r\n{}",
       403},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
      {"chunked with a length too",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 411},
      {"no length", head + "\r\n{}", 411},
      {"malformed length", head + "Content-Length: 2x\r\n\r\n{}", 400},
      {"negative length", head + "Content-Length: -1\r\n\r\n{}", 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"length above 1 MiB, asking first",
       head + "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n", 413},
      {"length beyond any number, asking first",
       head + "Content-Length: 99999999999999999999999\r\nExpect: 100-continue\r\n\r\n", 413},
      {"body on a GET", "GET / HTTP/1.1\r\nHost: " + b.host() + "\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: " + b.host() + "\r\nHost: evil.example\r\n\r\n",
       403},
      {"no Host header", "GET / HTTP/1.0\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::raw_status(b.bridge->port(), c.request), c.status) << c.name;
  }
  EXPECT_TRUE(b.commands.calls().empty());
}

TEST(Bridge, AnswersToItsLoopbackNamesOnly) {
  RunningBridge b;
  const std::string port = std::to_string(b.bridge->port());
  // The mixed-case name requires the host comparison to ignore case, while the port has to match
  // in all three.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
    const auto res = b.client().Get("/", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200) << host;
  }
}

// Successful replies are sent as JSON, and an empty one becomes "null" so that the page still
// receives a parsable value. The other statuses send their message unchanged as plain text:
// invalid arguments give 400, a failed command 422 and an unknown one 404. The accented message
// must survive as UTF-8, and the plugin name shows that colon, dot, hyphen and underscore are
// accepted in a command name.
TEST(Bridge, MapsEachCommandReplyToItsStatusAndBody) {
  RunningBridge b;
  const struct {
    const char* command;
    Status reply_status;
    const char* reply_body;
    int status;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"get_runtime_snapshot", Status::kOk, R"({"watching":false})", 200, "application/json",
       R"({"watching":false})"},
      {"remove_encryption_key", Status::kOk, "null", 200, "application/json", "null"},
      {"unpair_station", Status::kOk, "", 200, "application/json", "null"},
      {"set_supplementary_count", Status::kInvalidArgs,
       "invalid args `count` for command `set_supplementary_count`", 400, kText,
       "invalid args `count` for command `set_supplementary_count`"},
      {"force_close_booklet", Status::kFailed, "database is locked", 422, kText,
       "database is locked"},
      {"import_encryption_key_file", Status::kFailed, "clé illisible — ü", 422, kText,
       "clé illisible — ü"},
      {"plugin:do.it-now_2", Status::kNotFound, "command plugin:do.it-now_2 not found", 404, kText,
       "command plugin:do.it-now_2 not found"},
  };
  // All answers are scripted before the first request, so a reply has to be chosen by command name
  // and not by order of arrival.
  for (const auto& c : cases) b.commands.answer(c.command, {c.reply_status, c.reply_body});
  for (const auto& c : cases) {
    const auto res = b.client().Post(std::string("/api/invoke/") + c.command, b.auth(), "{}",
                                     "application/json");
    ASSERT_TRUE(res) << c.command;
    EXPECT_EQ(res->status, c.status) << c.command;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.command;
    EXPECT_EQ(res->body, c.body) << c.command;
    expect_no_cors_headers(*res, c.command);
  }
  // An unscripted name reaches the router, which refuses it.
  const auto res =
      b.client().Post("/api/invoke/no_such_command", b.auth(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "command no_such_command not found");
  // The seven scripted rows plus this request make eight calls. The unknown name is counted too,
  // so the 404 came from the invoker's reply and not from the bridge's own routing. Being an
  // ASSERT, it also guards back() below.
  ASSERT_EQ(b.commands.calls().size(), std::size(cases) + 1);
  EXPECT_EQ(b.commands.calls().back().name, "no_such_command");
}

// Arguments are compared as parsed JSON, so spacing and key order don't matter. A missing body
// must arrive as an empty object, not as null, which spares commands a separate case for it.
TEST(Bridge, PassesTheBodyAsTheCommandsArguments) {
  RunningBridge b;
  b.commands.answer("list_booklets", {Status::kOk, "[]"});
  const struct {
    const char* name;
    std::string body;
    nlohmann::json args;
  } cases[] = {
      {"object",
       R"({"batchId":"b-1","nested":{"a":[1,"x",null]}})",
       {{"batchId", "b-1"}, {"nested", {{"a", {1, "x", nullptr}}}}}},
      {"empty object", "{}", nlohmann::json::object()},
      {"no body", "", nlohmann::json::object()},
      {"text beyond ASCII", R"({"roll":"रोल 42"})", {{"roll", "रोल 42"}}},
  };
  for (const auto& c : cases) {
    const auto res =
        b.client().Post("/api/invoke/list_booklets", b.auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, "[]") << c.name;
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(b.commands.calls().empty()) << c.name;
    EXPECT_EQ(b.commands.calls().back().name, "list_booklets") << c.name;
    // Requests run one after another and calls are appended, so the last entry belongs to this
    // row.
    EXPECT_EQ(b.commands.calls().back().args, c.args) << c.name;
  }
}

TEST(Bridge, TakesBodiesUpTo1MiBAndKeepsTheConnectionUsableAfterALargerOne) {
  RunningBridge b;
  b.commands.answer("pair_station", {Status::kOk, "null"});
  const std::string head = R"({"apiKey":")";
  // The opening text has 11 characters and the closing quote and brace 2, so with a limit of
  // 1048576 the filler is 1048563 characters long and the total hits the limit exactly.
  const std::string largest = head + std::string(kMaxRequestBody - head.size() - 2, 'k') + "\"}";
  ASSERT_EQ(largest.size(), kMaxRequestBody);

  auto client = b.client();
  client.set_keep_alive(true);  // the refused body must not spill into the next request
  // The added blank makes the body one byte too long but leaves it valid JSON, so size is the sole
  // ground for refusal.
  const auto refused =
      client.Post("/api/invoke/pair_station", b.auth(), largest + " ", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->get_header_value("Content-Type"), kText);
  EXPECT_TRUE(b.commands.calls().empty());

  const auto taken = client.Post("/api/invoke/pair_station", b.auth(), largest, "application/json");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  // Exactly one call: the accepted request ran once, and no remains of the refused body were taken
  // for a command.
  ASSERT_EQ(b.commands.calls().size(), 1u);
  // The key's full length shows that the body at the limit arrived without being cut.
  EXPECT_EQ(b.commands.calls()[0].args.at("apiKey").get<std::string>().size(),
            kMaxRequestBody - head.size() - 2);
}

// OPTIONS gets no special treatment. On a command path it needs the token like any other request,
// giving 401 without it and 404 with it, as no route handles the method. The page needs no token,
// so its preflight goes straight to 404. Since send() adds an Origin, these are requests that a
// server with CORS enabled would answer with the headers being ruled out.
TEST(Bridge, PreflightAndEveryOtherAnswerCarryNoCorsHeaders) {
  RunningBridge b;
  b.commands.answer("get_runtime_snapshot", {Status::kOk, "{}"});
  const httplib::Headers preflight = {{"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "authorization"}};
  const Exchange cases[] = {
      {"preflight for a command", "OPTIONS", "/api/invoke/get_runtime_snapshot", preflight, "",
       401},
      {"preflight with the token", "OPTIONS", "/api/invoke/get_runtime_snapshot",
       merge(preflight, b.auth()), "", 404},
      {"preflight for the page", "OPTIONS", "/", preflight, "", 404},
      {"page", "GET", "/", {}, "", 200},
      {"command", "POST", "/api/invoke/get_runtime_snapshot", b.auth(), "{}", 200},
      {"unknown file", "GET", "/missing.js", {}, "", 404},
  };
  for (const auto& c : cases) {
    const auto res = send(b, c);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    expect_no_cors_headers(*res, c.name);
  }
}

// The first attempt has a token, so the occupied port is what makes it fail. The second has none
// and must be refused before any client could connect.
TEST(Bridge, StartFailsOnATakenPortAndWithoutToken) {
  RunningBridge first;
  BridgeConfig same_port;
  same_port.port = first.bridge->port();
  same_port.token = "t";
  const auto taken = Bridge::start(same_port, first.commands.invoker(), first.hub);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "failed to listen on 127.0.0.1:" + std::to_string(first.bridge->port()));

  // The port is left at its default here, so only the start of the message is compared and not the
  // number after the colon.
  const auto no_token = Bridge::start(BridgeConfig{}, first.commands.invoker(), first.hub);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message.rfind("failed to listen on 127.0.0.1:", 0), 0u);

  // The first bridge is unharmed by the attempts.
  const auto res = first.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The inner block matters: the probe has to be destroyed before the second bridge starts, or the
// port would still be taken. The commands are declared before the bridge and so outlive it, as
// locals are destroyed in reverse order.
TEST(Bridge, ListensOnTheGivenPortAndStopsIdempotently) {
  std::uint16_t port = 0;
  {
    RunningBridge probe;  // a port the system just handed out, free again once it stops
    port = probe.bridge->port();
  }
  test::FakeCommands commands;
  BridgeConfig config;
  config.port = port;
  config.token = "token";
  auto started = Bridge::start(config, commands.invoker(), std::make_shared<EventHub>());
  ASSERT_TRUE(started) << started.error().full_text();
  // The first dereference opens the result, the second the pointer it holds, so the check above
  // must come first.
  auto& bridge = **started;
  EXPECT_EQ(bridge.port(), port);
  EXPECT_EQ(bridge.url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  bridge.stop();
  // A repeated stop has to return normally and leave the bridge stopped.
  bridge.stop();
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  // The result is false when no response arrived at all, so even an error status from a lingering
  // listener would fail the test. The connection timeout limits the wait to five seconds if the
  // system doesn't refuse at once.
  EXPECT_FALSE(c.Get("/")) << "still answering after stop()";
}

}  // namespace
}  // namespace qv
