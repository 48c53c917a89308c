/*
 * Tests a libcurl-based HTTP client and its text helpers, the client against real servers on the
 * loopback address. Most client tests script an OrgServer by method and path, send one request,
 * then check both the result and what the server recorded. Once the final reply's header block has
 * ended, the result is a reply, and body_complete tells whether its body arrived whole. Before
 * that point, or when a request is refused unsent, the result is an error with the message
 * "network error" and the detail in its cause.
 */
#include "sync/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/closing_server.h"
#include "support/org_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::sync {
namespace {

using test::OrgServer;
using ::testing::Not;
using ::testing::Optional;

// Throws instead of asserting, because Google Test's ASSERT macros work only in functions
// returning void; an uncaught exception still fails the test. The move is needed because *client
// is an lvalue, which a plain return would try to copy.
HttpClient make_client(HttpLimits limits = {}) {
  auto client = HttpClient::create(limits);
  if (!client) throw std::runtime_error(client.error().full_text());
  return std::move(*client);
}

// A code without a known phrase keeps its number and gets a fixed placeholder, so 599 gives "599
// <unknown status code>". Zero is treated the same way.
TEST(StatusText, CodeAndReasonPhrase) {
  const struct {
    long code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {103, "103 Early Hints"},
      {306, "306 <unknown status code>"},
      {427, "427 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

// One mark stands for the longest run of bytes that could still have begun a valid character. E2
// 82 at the end is such a run and gives one mark. C0 can never lead a character, so C0 AF gives
// two. After ED the byte A0 is not allowed, so ED A0 80 breaks into three single bytes and gives
// three.
TEST(BodyText, EachInvalidSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    const char* name;
    // Held as std::string because the row with a NUL needs an explicit length; built from a bare
    // literal it would end at the first NUL.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ascii", "forbidden", "forbidden"},
      {"valid multi-byte", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"byte ff", "\xff", r},
      {"truncated three-byte at end", "ab\xe2\x82", "ab" + r},
      {"truncated four-byte then ascii", "\xf0\x9f\x98x", r + "x"},
      {"overlong two-byte", "\xc0\xaf", r + r},
      {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"lead then lead", "\xc3\xc3\xa9", r + "\xc3\xa9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.bytes), c.text) << c.name;
}

TEST(JoinUrl, TrailingSlashesOfTheBaseAreDropped) {
  const struct {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://api.example.org", "/v1/scanner/bootstrap",
       "https://api.example.org/v1/scanner/bootstrap"},
      {"https://api.example.org/", "/v1/x", "https://api.example.org/v1/x"},
      {"https://api.example.org///", "/v1/x", "https://api.example.org/v1/x"},
      {"https://api.example.org/base/", "/v1/x", "https://api.example.org/base/v1/x"},
      {"", "/v1/x", "/v1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base;
}

// Google Test builds a new fixture object for each test, so answers and recorded requests do not
// carry over from one test to the next. The server must be started before a test asks it for a URL
// or port.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  OrgServer server_;
};

// An HTTP error status is not an error of send(): a 500 or 403 whose reply came through whole is
// returned just like a 200.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheReplyWhateverItsStatus) {
  // The length is given because the data starts with a NUL: four raw bytes and the four of "%PDF"
  // make 8.
  const std::string binary("\x00\x01\xff\xfe%PDF", 8);
  const struct {
    const char* method;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "", 200, R"({"ok":true})"},
      {"POST", R"({"items":[]})", 201, "created"},
      {"POST", "", 500, "oops"},
      {"PUT", binary, 200, ""},
      {"PUT", std::string(3 << 20, 'x'), 403, std::string("\xff\x00no", 4)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " case " + std::to_string(n));
    // Each case has a path of its own, so the two POST answers cannot be mistaken for each other.
    // The trace above reads n before it is incremented and so shows the same number as the path.
    const std::string path = "/case/" + std::to_string(n++);
    server_.answer(c.method, path, {.status = c.status, .body = c.reply});
    HttpClient client = make_client();
    auto reply =
        client.send({c.method,
                     server_.url(path),
                     {{"Authorization", "Bearer k-1"}, {"Content-Type", "application/pdf"}},
                     c.body});
    ASSERT_TRUE(reply.ok()) << reply.error().full_text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.reply);
    EXPECT_TRUE(reply->body_complete);

    // Takes a copy of the last entry; a reference into the list would dangle if received()
    // returned that list by value.
    const auto seen = server_.received().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, path);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_THAT(seen.header("Authorization"), Optional(std::string("Bearer k-1")));
    EXPECT_THAT(seen.header("Content-Type"), Optional(std::string("application/pdf")));
    // libcurl adds "Expect: 100-continue" by itself to large HTTP/1.1 uploads and then waits for
    // the server's consent. The body of 3 << 20 bytes (3 MiB) is large enough to bring it out, so
    // this fails unless the client suppresses the header.
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
  }
}

// The order GET, POST, GET on one client would show a method, body or status left over from the
// request before.
TEST_F(HttpClientTest, OneClientServesRequestsOneAfterAnother) {
  // Two answers for the same method and path are given out in the order they were registered, 200
  // first and 404 second. A single answer serves repeated requests, which the scheme and header
  // tests below depend on.
  server_.answer("GET", "/a", {.status = 200, .body = "first"});
  server_.answer("POST", "/b", {.status = 204, .body = ""});
  server_.answer("GET", "/a", {.status = 404, .body = "gone"});
  HttpClient client = make_client();
  const struct {
    const char* method;
    const char* path;
    long status;
    const char* body;
  } steps[] = {{"GET", "/a", 200, "first"}, {"POST", "/b", 204, ""}, {"GET", "/a", 404, "gone"}};
  for (const auto& s : steps) {
    auto reply = client.send({s.method, server_.url(s.path), {}, ""});
    ASSERT_TRUE(reply.ok()) << s.path << ": " << reply.error().full_text();
    EXPECT_EQ(reply->status, s.status) << s.path;
    EXPECT_EQ(reply->body, s.body) << s.path;
  }
  // A GET after a POST carries no body and is not turned into another method.
  EXPECT_EQ(server_.received().back().method, "GET");
}

// The port of a listener that has been closed again, where nothing answers.
int closed_port() {
  // The port is read while the server still runs; gone is destroyed as the function returns, which
  // frees the port.
  OrgServer gone;
  gone.start();
  return gone.port();
}

TEST_F(HttpClientTest, TransportFailuresAreNetworkErrorsWithLibcurlsTextAsCause) {
  server_.answer("GET", "/slow",
                 {.status = 200, .body = "late", .delay = std::chrono::seconds(20)});
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  // A redirect whose target cannot be reached: its 3xx is not the final reply.
  server_.answer("GET", "/moved",
                 {.status = 302, .body = "", .headers = {{"Location", closed + "/x"}}});
  // Connections closed before the reply's header block has ended.
  test::ClosingServer no_reply;
  test::ClosingServer in_status_line([](const std::string&) { return "HTTP/1.1 20"; });
  test::ClosingServer mid_headers(
      [](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Type: applica"; });
  // The status line and one header are whole here, but the blank line that ends the block is
  // missing, so even a readable 201 must not be returned as a reply.
  test::ClosingServer after_a_header(
      [](const std::string&) { return "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n"; });
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"closed port", closed + "/x"},
      {"slower than the total limit", server_.url("/slow")},
      {"redirected to a closed port", server_.url("/moved")},
      {"closed before any reply", no_reply.url("/x")},
      {"closed in the status line", in_status_line.url("/x")},
      {"closed mid-headers", mid_headers.url("/x")},
      {"closed after a whole header line", after_a_header.url("/x")},
  };
  for (const auto& c : cases) {
    // The 500 ms total limit is what ends the /slow case, whose answer would take 20 seconds.
    HttpClient client = make_client(
        {.total = std::chrono::milliseconds(500), .connect = std::chrono::milliseconds(500)});
    auto reply = client.send({"GET", c.url, {}, ""});
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().message, "network error") << c.name;
    // Must be an ASSERT, since the next check dereferences the cause.
    ASSERT_TRUE(reply.error().cause.has_value()) << c.name;
    EXPECT_THAT(*reply.error().cause, Not(::testing::IsEmpty())) << c.name;
  }
}

// Once the headers are in, neither a dropped connection nor the time limit turns the result into
// an error. The caller gets the status and must look at body_complete before relying on the body.
TEST_F(HttpClientTest, ReplyCutOffAfterItsHeadersKeepsItsStatus) {
  const struct {
    const char* name;
    OrgServer::Reply reply;
    std::string method;
    long status;
  } cases[] = {
      {"200 dropped mid-body",
       {.status = 200, .body = "partial", .drop_mid_body = true},
       "GET",
       200},
      {"500 dropped mid-body",
       {.status = 500, .body = "db down", .drop_mid_body = true},
       "POST",
       500},
      {"404 dropped mid-body", {.status = 404, .body = "gone", .drop_mid_body = true}, "PUT", 404},
      {"201 stalled mid-body past the total limit",
       {.status = 201, .body = "late", .stall_mid_body = std::chrono::seconds(20)},
       "PUT",
       201},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/cut/" + std::to_string(n++);
    server_.answer(c.method, path, c.reply);
    HttpClient client = make_client(
        {.total = std::chrono::milliseconds(500), .connect = std::chrono::milliseconds(500)});
    auto reply = client.send({c.method, server_.url(path), {}, "body"});
    ASSERT_TRUE(reply.ok()) << reply.error().full_text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_FALSE(reply->body_complete);
    // Half of the announced (padded) body arrived, never the whole of it.
    EXPECT_EQ(reply->body.size(), 512u);
  }
}

// Status and completeness both describe the last hop: /old answers 301 in full, but /new is cut
// off, so the result is 200 with body_complete false. A 304 has no body by definition, so nothing
// of it can be missing.
TEST_F(HttpClientTest, RedirectsAreFollowedToTheFinalReply) {
  server_.answer("GET", "/old", {.status = 301, .body = "", .headers = {{"Location", "/new"}}});
  server_.answer("GET", "/new", {.status = 200, .body = "here", .drop_mid_body = true});
  server_.answer("GET", "/old2", {.status = 307, .body = "", .headers = {{"Location", "/new2"}}});
  server_.answer("GET", "/new2", {.status = 200, .body = "whole"});
  // A 3xx without a Location is itself the final reply.
  server_.answer("GET", "/plain3xx", {.status = 304, .body = ""});
  const struct {
    const char* path;
    long status;
    bool complete;
  } cases[] = {{"/old", 200, false}, {"/old2", 200, true}, {"/plain3xx", 304, true}};
  for (const auto& c : cases) {
    HttpClient client = make_client({.total = std::chrono::milliseconds(2000)});
    auto reply = client.send({"GET", server_.url(c.path), {}, ""});
    ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error().full_text();
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body_complete, c.complete) << c.path;
  }
}

// A request that does not follow redirects gets the redirect itself as its reply, cut off
// or whole, and nothing reaches the Location.
TEST_F(HttpClientTest, ARedirectNotFollowedIsTheReply) {
  // A second, working server, so that a redirect followed by mistake would succeed and leave a
  // trace in its list of received requests.
  OrgServer target;
  target.start();
  target.answer("PUT", "/taken", {.status = 200, .body = "stored"});
  const struct {
    int status;
    bool cut_off;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, false}, {308, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/moving/" + std::to_string(n++);
    server_.answer("PUT", path,
                   {.status = c.status,
                    .body = "moved",
                    .drop_mid_body = c.cut_off,
                    .headers = {{"Location", target.url("/taken")}}});
    HttpClient client = make_client({.total = std::chrono::milliseconds(2000)});
    HttpRequest request{"PUT", server_.url(path), {}, "file bytes"};
    // The test above leaves this field unset and its redirects are followed, so following is the
    // default and has to be switched off for each request.
    request.follow_redirects = false;
    auto reply = client.send(request);
    ASSERT_TRUE(reply.ok()) << reply.error().full_text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body_complete, !c.cut_off);
    // A cut-off reply holds only part of a padded body, so its text is compared only when it came
    // whole.
    if (!c.cut_off) {
      EXPECT_EQ(reply->body, "moved");
    }
  }
  EXPECT_TRUE(target.received().empty());
}

// libcurl guesses a protocol when the scheme is missing and also speaks others such as FTP, so the
// client has to check the URL itself before the Authorization header can leave. The scheme must
// stand at the very start, be followed by "://" and match without regard to case; "httpx" shows
// that a prefix match is not enough.
TEST_F(HttpClientTest, UrlWithoutHttpSchemeIsRefusedBeforeSending) {
  server_.answer("GET", "/x", {.status = 200, .body = "ok"});
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  const struct {
    std::string url;
    bool sent;
  } cases[] = {
      {host + "/x", false},
      {"//" + host + "/x", false},
      {" http://" + host + "/x", false},
      {"ftp://" + host + "/x", false},
      {"file:///etc/hostname", false},
      {"http:/" + host + "/x", false},
      {"httpx://" + host + "/x", false},
      {"", false},
      {"http://" + host + "/x", true},
      {"HTTP://" + host + "/x", true},
      {"hTtP://" + host + "/x", true},
  };
  // One client serves all rows, so the accepted URLs at the end also show that earlier refusals
  // leave it usable.
  HttpClient client = make_client();
  for (const auto& c : cases) {
    const auto before = server_.received().size();
    auto reply = client.send({"GET", c.url, {{"Authorization", "Bearer secret-k"}}, ""});
    EXPECT_EQ(server_.received().size(), before + (c.sent ? 1 : 0)) << c.url;
    if (c.sent) {
      ASSERT_TRUE(reply.ok()) << c.url << ": " << reply.error().full_text();
      EXPECT_EQ(reply->status, 200) << c.url;
      continue;
    }
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_EQ(reply.error().message, "network error") << c.url;
    // An optional compares directly with a plain value, and an empty one is unequal, so a missing
    // cause fails here without being dereferenced.
    EXPECT_EQ(reply.error().cause, "URL has no http(s) scheme") << c.url;
  }
}

// A CR LF inside a value would end the header line and make the rest a header of its own. The rows
// put the limit at control bytes: tab passes, as do bytes above DEL, while DEL itself, escape,
// NUL, CR and LF are refused, and names are checked as well as values.
TEST_F(HttpClientTest, ControlBytesInHeadersAreRefusedBeforeSending) {
  server_.answer("GET", "/h", {.status = 200, .body = "ok"});
  const struct {
    const char* name;
    std::string header_name;
    // A std::string so that the NUL row can give its length: 8 bytes of "Bearer k", the NUL and 13
    // bytes of "X-Injected: 1" make 22.
    std::string value;
    bool sent;
  } cases[] = {
      {"CR LF in a value", "Authorization", "Bearer k\r\nX-Injected: 1", false},
      {"LF in a value", "Authorization", "Bearer k\nX-Injected: 1", false},
      {"CR in a value", "Authorization", "Bearer k\rX-Injected: 1", false},
      {"NUL in a value", "Authorization", std::string("Bearer k\0X-Injected: 1", 22), false},
      {"DEL in a value", "Authorization", "Bearer k\x7f", false},
      {"escape in a value", "Authorization", "Bearer \x1b[0m", false},
      {"CR LF in a name", "X-Injected: 1\r\nAuthorization", "Bearer k", false},
      {"tab in a value", "Authorization", "Bearer\tk", true},
      {"bytes above DEL", "Authorization", "Bearer caf\xc3\xa9", true},
  };
  HttpClient client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_.received().size();
    auto reply = client.send({"GET", server_.url("/h"), {{c.header_name, c.value}}, ""});
    const auto received = server_.received();
    // Also guards the back() calls below: in a row that is sent, the list has at least one entry
    // once this holds.
    ASSERT_EQ(received.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      ASSERT_TRUE(reply.ok()) << reply.error().full_text();
      EXPECT_EQ(received.back().header("Authorization"), c.value);
      EXPECT_EQ(received.back().header("X-Injected"), std::nullopt);
      continue;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, "network error");
    EXPECT_EQ(reply.error().cause, "invalid header");
  }
}

// An HTTPS server on 127.0.0.1 whose certificate no authority vouches for.
TEST(HttpClientTls, RefusesACertificateItCannotVerify) {
  test::TempDir dir;
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The address is put into subjectAltName so that the host name matches, leaving the unknown
  // issuer as the reason for refusal. The -nodes option writes the key without a passphrase, so
  // the server can load it unattended.
  const auto made = test::run(
      "/usr/bin/openssl",
      {{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  // Binding happens before the thread starts, so the port is known here; listen_after_bind() then
  // blocks and needs a thread of its own.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  // Waits at most 500 times 10 ms, about 5 seconds. A stop() issued before the server is running
  // might have no effect, and join() would then wait forever.
  for (int i = 0; i < 500 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  HttpClient client = make_client();
  auto reply = client.send({"GET", "https://127.0.0.1:" + std::to_string(port) + "/x", {}, ""});
  // The thread is stopped and joined before the assertions, because a failing ASSERT returns from
  // the test and destroying a thread that is still joinable ends the whole process.
  server.stop();
  thread.join();
  ASSERT_FALSE(reply.ok()) << "answered " << reply->status;
  EXPECT_EQ(reply.error().message, "network error");
  // Looks for the word "certificate" so that another failure, such as a refused connection, does
  // not pass as a rejected certificate.
  EXPECT_THAT(reply.error().cause.value_or(""), ::testing::HasSubstr("certificate"));
}

}  // namespace
}  // namespace qv::sync
