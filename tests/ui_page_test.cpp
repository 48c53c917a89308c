// The operator page (ui/) in real headless Chromium, served from disk next to a small
// stand-in for the station's bridge: token-checked commands and a snapshot event stream.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/bridge.h"
#include "support/chromium.h"
#include "support/files.h"
#include "support/local_server.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The one secret all parts must agree on: the page gets it in the URL fragment, commands must
// carry it as a bearer header and the event stream takes it as a query parameter.
constexpr const char* kToken = "f3a9c2e1d4b5a6978877665544332211";
constexpr auto kRenderWait = 20s;

// Read from the fixture folder at run time. Malformed JSON makes parse throw, which fails the test
// instead of serving a broken snapshot.
json watching_snapshot() {
  return json::parse(read_bytes(QV_TEST_FIXTURES "/ui/watching_snapshot.json"));
}

// The idle state a Station answers unless a test replaces it. In the pushed cases the page's first
// read still gets this one, with watching false, so a "yes" on the page there can come only from
// the event stream.
json initial_snapshot() {
  return {{"watching", false},
          {"activeBatch", nullptr},
          {"activeBooklet", nullptr},
          {"driftAlert", nullptr},
          {"latestPreviewPage", nullptr},
          {"namingMode", "auto_barcode"},
          {"sequencePrefix", "BOOKLET-"},
          {"sequenceNext", 1},
          {"manualRollNumber", nullptr}};
}

// What the stand-in answers.
struct Station {
  json snapshot = initial_snapshot();     // get_runtime_snapshot
  std::optional<json> pushed;             // sent on the event stream every 100 ms, if any
  bool window = false;                    // get_station_info's "window"
  std::optional<std::string> info_error;  // get_station_info fails with this text (422)
  // Copied into StandIn's atomic counter at construction; this field itself stays unchanged while
  // requests are served.
  int refused_streams = 0;                // event streams first answered 503, as when full
};

Station reading(json snapshot) {
  Station station;
  station.snapshot = std::move(snapshot);
  return station;
}

Station pushing(json snapshot) {
  Station station;
  station.pushed = std::move(snapshot);
  return station;
}

// Proves that the page tries the stream again: the first attempt gets 503, and the snapshot it
// must show exists only on the stream.
Station pushing_after_refusal(json snapshot) {
  Station station = pushing(std::move(snapshot));
  station.refused_streams = 1;
  return station;
}

Station with_window() {
  Station station;
  station.window = true;
  return station;
}

Station failing_info(std::string text) {
  Station station;
  station.info_error = std::move(text);
  return station;
}

// Checks run in a fixed order: token (401), then body (400), then command name (404). A request
// that is wrong in several ways reports the first of these, so an unknown command with a bad token
// still answers 401.
void answer_invoke(const Station& station, const httplib::Request& request,
                   httplib::Response& response) {
  auto text = [&](int status, const std::string& body) {
    response.status = status;
    response.set_content(body, "text/plain; charset=utf-8");
  };
  if (request.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
    return text(401, "missing or wrong session token");
  }
  // With exceptions switched off, a syntax error yields a discarded value, which is not an object,
  // so broken JSON and valid non-objects such as [] both end in the 400 below.
  const auto args = json::parse(request.body, nullptr, false);
  if (!args.is_object()) return text(400, "invalid args: the body is not a JSON object");
  // The first capture group of the route's pattern, so this function works only behind a route
  // that captures the command name.
  const std::string name = request.matches[1];
  if (name == "get_station_info") {
    if (station.info_error) return text(422, *station.info_error);
    const json info = {{"version", "1.0.0"},
                       {"window", station.window},
                       {"defaultWatchDir", "/home/op/QuorvaneScan/RawWatch"},
                       {"defaultOutputDir", "/home/op/QuorvaneScan/Output"}};
    return response.set_content(info.dump(), "application/json");
  }
  if (name == "get_runtime_snapshot") {
    return response.set_content(station.snapshot.dump(), "application/json");
  }
  text(404, "unknown command " + name);
}

// Serves ui/ from disk with the stand-in's commands and event stream beside it.
class StandIn {
 public:
  explicit StandIn(Station station) : station_(std::move(station)) {
    // Puts the policy constant from main/bridge.h on the responses, so the page has to render
    // under that policy here too. Handlers and routes are registered before start(), when no
    // request can be running yet.
    server_.routes().set_post_routing_handler([](const httplib::Request&, httplib::Response& r) {
      r.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    });
    server_.routes().Post(R"(/api/invoke/([a-z_]+))",
                          [this](const httplib::Request& request, httplib::Response& response) {
                            answer_invoke(station_, request, response);
                          });
    server_.routes().Get(
        "/api/events", [this](const httplib::Request& request, httplib::Response& response) {
          if (request.get_param_value("token") != kToken) {
            response.status = 401;
            return;
          }
          // fetch_sub returns the value before the decrement. With refused_streams = 1 the first
          // stream sees 1 and gets 503, the second sees 0 and opens; later values go negative and
          // stay open. The token is checked first, so a request with a wrong token uses up no
          // refusal.
          if (refusals_left_.fetch_sub(1) > 0) {
            response.status = 503;
            return;
          }
          response.set_chunked_content_provider(
              "text/event-stream",
              [this](std::size_t, httplib::DataSink& sink) { return stream(sink); });
        });
    server_.start();
  }

  LocalServer& server() { return server_; }

 private:
  // The pushed snapshot again and again (else a keep-alive comment) until the stand-in stops,
  // so the page ends on it whatever order the first read and the first event arrive in.
  bool stream(httplib::DataSink& sink) {
    // An event ends at its blank line, hence the double newline. dump() without an indent stays on
    // one line, so the whole snapshot fits a single data: field. A line starting with a colon is a
    // comment that event-stream clients ignore.
    const std::string event =
        station_.pushed ? "event: scanner:snapshot\ndata: " + station_.pushed->dump() + "\n\n"
                        : std::string(": keep-alive\n\n");
    // At most 600 rounds of 100 ms, about 60 s, which outlasts the 20 s of kRenderWait. The
    // closing() check lets a stopping server be rid of this handler within about one sleep.
    for (int i = 0; i < 600 && !server_.closing() && sink.is_writable(); ++i) {
      if (!sink.write(event.data(), event.size())) break;
      std::this_thread::sleep_for(100ms);
    }
    // False tells httplib that the provider is finished, so it is not called again for this
    // response.
    return false;
  }

  // Member order matters: refusals_left_ is initialised from station_, and server_ comes last so
  // that it is destroyed first, while the data its handlers read through this still exists.
  const Station station_;
  std::atomic<int> refusals_left_{station_.refused_streams};
  LocalServer server_{QV_UI_DIR};
};

// The page marks its body once its first reads have been answered.
bool is_ready(const std::string& dom) {
  // Matches the serialised tag exactly, so another attribute on the body element would make each
  // wait here run to its limit.
  return dom.find(R"(<body data-state="ready">)") != std::string::npos;
}

bool shows_all(const std::string& dom, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (dom.find(t) == std::string::npos) return false;
  }
  return true;
}

TEST(UiPage, ShowsTheStationsSnapshot) {
  // Each fragment runs from the id to the "<" after the text, so the whole text must match: "12
  // pages" would not pass for "2 pages". The preview's fragment stops before the image data.
  const std::vector<std::string> watching_view = {
      R"(id="status" class="pill live">Connected to station<)",
      R"(id="watching">yes<)",
      R"(id="batch-name">Physics-A<)",
      R"(id="booklet">PHY-2026-0117<)",
      R"(id="booklet-pages">2 pages<)",
      R"(id="drift-message">A cover page arrived after 2 of 32 pages.<)",
      R"(id="preview" alt="Scanned page 2" src="data:image/png;base64,)",
  };
  const struct {
    const char* name;
    Station station;
    std::vector<std::string> shown;
  } cases[] = {
      {"snapshot read at load", reading(watching_snapshot()), watching_view},
      {"snapshot pushed as an event", pushing(watching_snapshot()), watching_view},
      {"stream refused once, then opened", pushing_after_refusal(watching_snapshot()),
       watching_view},
      {"a window offers folder pickers",
       with_window(),
       {R"(id="watching">no<)", R"(id="browse-watch" title="Browse">)",
        R"(id="browse-output" title="Browse">)"}},
      {"no window, no pickers",
       {},
       {R"(id="browse-watch" title="Browse" hidden="">)",
        R"(id="error" class="banner error" role="alert" hidden="">)"}},
      {"a failed read shows the station's text",
       failing_info("failed to read settings: database is locked"),
       {R"(<div id="error" class="banner error" role="alert">)",
        R"(id="error-text">failed to read settings: database is locked<)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn station(c.station);
    LocalServer& server = station.server();
    // The token travels in the fragment, which browsers do not send to the server, so it is absent
    // from the page request itself.
    HeadlessChromium browser(server.url("/#token=") + kToken);
    // Readiness alone is not enough: a pushed snapshot, above all one behind a refused stream, may
    // arrive after the body is marked ready. The wait therefore also asks for the expected texts.
    const std::string dom = browser.wait_for_dom(
        [&](const std::string& d) { return is_ready(d) && shows_all(d, c.shown); }, kRenderWait);
    // Repeats the search text by text so that a failure names the missing one.
    for (const auto& text : c.shown) {
      EXPECT_NE(dom.find(text), std::string::npos) << "missing " << text << "\nin\n" << dom;
    }
    // The page must remove the fragment from its address once it has read the token.
    EXPECT_EQ(browser.current_url(), server.url("/")) << "the token stayed in the address";
  }
}

TEST(UiPage, WithoutATokenRunsInBrowserPreviewModeAndReachesNoStation) {
  // Both the read and the stream would report watching, so any contact with the station could show
  // up as "yes" where "no" is expected.
  Station watching = reading(watching_snapshot());
  watching.pushed = watching_snapshot();
  StandIn station(watching);
  HeadlessChromium browser(station.server().url("/"));
  const std::string dom = browser.wait_for_dom(is_ready, kRenderWait);
  EXPECT_NE(dom.find(R"(id="status" class="pill preview">Browser Preview Mode<)"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find(R"(id="watching">no<)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(id="batch-name">—<)"), std::string::npos) << dom;
  for (const auto& path : station.server().arrivals()) {
    // rfind with position 0 matches only at the start, so this fails for paths beginning with
    // /api/ while the page's own files may be fetched.
    EXPECT_NE(path.rfind("/api/", 0), 0u) << "preview mode reached the station: " << path;
  }
}

}  // namespace
}  // namespace qv::test
