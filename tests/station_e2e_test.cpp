// The station's binary end to end, as an operator's browser meets it: the printed address and
// session file, commands over HTTP, snapshots over the event stream, booklets on disk, and a
// clean stop.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/sqlite_probe.h"
#include "support/page_fixtures.h"
#include "support/process.h"
#include "support/station_harness.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kStation = QV_STATION_BINARY;

// A headless station on a port the system chose, with its address read from its first line.
class RunningStation {
 public:
  explicit RunningStation(const fs::path& data_dir, std::vector<std::string> extra = {},
                          test::ProcessOptions::Env env = {})
      : child_(kStation, test::ProcessOptions(args(data_dir, std::move(extra)), std::move(env))) {
    for (int i = 0; i < 20 && port_ == 0; ++i) {
      auto line = child_.read_line(30s);
      if (!line) break;
      first_line_ = *line;
      std::smatch m;
      static const std::regex kLine(
          R"(^Quorvane Vision is running at http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+)$)");
      if (std::regex_match(*line, m, kLine)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
      }
    }
  }

  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& first_line() const { return first_line_; }
  test::Child& child() { return child_; }

  // Calls a command; the status and the body.
  std::pair<int, std::string> invoke(const std::string& name, const json& args = json::object()) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(120, 0);
    auto res = cli.Post(("/api/invoke/" + name).c_str(),
                        httplib::Headers{{"Authorization", "Bearer " + token_}}, args.dump(),
                        "application/json");
    if (!res) return {0, "no answer"};
    return {res->status, res->body};
  }

 private:
  static std::vector<std::string> args(const fs::path& data_dir, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--headless", "--data-dir", data_dir.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  test::Child child_;
  int port_ = 0;
  std::string token_;
  std::string first_line_;
};

// Collects the data lines of "scanner:snapshot" events until `done` says enough, or the
// stream ends. `opened` is told true once the stream's headers are in: the station subscribes
// before it sends them, so nothing it publishes afterwards is missed. It is told false when
// the stream does not open.
std::vector<json> read_events(int port, const std::string& token, std::promise<bool>& opened,
                              const std::function<bool(const json&)>& done) {
  std::vector<json> events;
  std::string buffer;
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120, 0);
  bool told = false;
  const auto on_headers = [&](const httplib::Response& res) {
    told = true;
    opened.set_value(res.status == 200);
    return res.status == 200;
  };
  cli.Get(("/api/events?token=" + token).c_str(), on_headers, [&](const char* data, size_t size) {
    buffer.append(data, size);
    for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      const auto data_at = block.find("data: ");
      if (block.find("event: scanner:snapshot") == std::string::npos ||
          data_at == std::string::npos) {
        continue;
      }
      events.push_back(json::parse(block.substr(data_at + 6)));
      if (done(events.back())) return false;
    }
    return true;
  });
  if (!told) opened.set_value(false);
  return events;
}

// Waits (bounded) until the stream `listener` reads has opened; when it does not, joins the
// listener (which then ends by itself) and answers false.
bool stream_opened(std::future<bool>& open, std::thread& listener) {
  const bool ok = open.wait_for(30s) == std::future_status::ready && open.get();
  if (!ok) listener.join();
  return ok;
}

// Starts a batch of booklets of 2 main pages watching `dir`/watch and writing into `dir`/out,
// with `more` arguments; its id, or "" after a failed expectation.
std::string start_batch(RunningStation& station, const fs::path& dir, const json& more) {
  json args = {{"name", "Hall 3"},
               {"watchDir", (dir / "watch").string()},
               {"outputDir", (dir / "out").string()},
               {"questionPaperId", ""},
               {"scanningCenterId", ""},
               {"mainPages", 2},
               {"supplementaryPages", 1},
               {"jpegDpi", 150},
               {"jpegQuality", 70}};
  args.update(more);
  auto [status, body] = station.invoke("start_batch_watch", {{"args", args}});
  EXPECT_EQ(status, 200) << body;
  if (status != 200) return "";
  return json::parse(body)["activeBatch"]["id"];
}

// The batch's booklets once at least one is listed (within 30 s). The booklet is written by
// the commit worker, which sends a snapshot when it is done; the operator's page then loads
// the list again, as this does until the booklet is listed.
json listed_booklets(RunningStation& station, const std::string& batch_id) {
  json booklets = json::array();
  for (int i = 0; i < 600 && booklets.empty(); ++i) {
    auto [status, body] = station.invoke("list_booklets", {{"batchId", batch_id}});
    if (status != 200) return json::array();
    booklets = json::parse(body);
    if (booklets.empty()) std::this_thread::sleep_for(50ms);
  }
  return booklets;
}

TEST(StationEndToEnd, BookletsFromDroppedPagesWithSnapshotsOnTheStream) {
  test::TempDir dir;
  RunningStation station(dir / "data");
  ASSERT_TRUE(station.running()) << station.first_line();

  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  json session = json::parse(test::read_bytes(dir / "data" / "session.json"));
  EXPECT_EQ(session["url"], "http://127.0.0.1:" + std::to_string(station.port()) + "/");
  EXPECT_EQ(session["token"], station.token());

  const fs::path watch = dir / "watch";
  const std::string batch_id = start_batch(station, dir.path(), json::object());
  ASSERT_FALSE(batch_id.empty());

  std::vector<json> events;
  std::promise<bool> opened;
  auto open = opened.get_future();
  std::thread listener([&] {
    events = read_events(station.port(), station.token(), opened, [](const json& snap) {
      return snap["activeBooklet"].is_null() && !snap["latestPreviewPage"].is_null();
    });
  });
  ASSERT_TRUE(stream_opened(open, listener)) << "the event stream did not open";
  fs::create_directories(dir / "stage");
  test::make_page_file(dir / "stage" / "p1.png", "HALL3-001");
  test::make_page_file(dir / "stage" / "p2.png", "");
  fs::rename(dir / "stage" / "p1.png", watch / "p1.png");
  fs::rename(dir / "stage" / "p2.png", watch / "p2.png");
  listener.join();

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["activeBooklet"]["identifier"], "HALL3-001");
  const json booklets = listed_booklets(station, batch_id);
  ASSERT_EQ(booklets.size(), 1u);
  EXPECT_EQ(booklets[0]["identifier"], "HALL3-001");
  EXPECT_EQ(booklets[0]["status"], "ready");
  EXPECT_TRUE(fs::exists(booklets[0]["pdfPath"].get<std::string>()));

  station.child().send(SIGTERM);
  auto finished = station.child().wait(30s);
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_FALSE(fs::exists(dir / "data" / "session.json"));
}

// Roll-number naming with a photographed cover whose roll number reads with doubt (FreeSerif's
// 1s are bars shaped like an I): the station holds the cover with its photographed line for the
// operator, the next page waits behind it, nothing is written; the operator's correction names
// the booklet, which is then written whole.
TEST(StationEndToEnd, ADoubtfulRollNumberStopsTheBookletUntilTheOperatorConfirmsIt) {
  const fs::path cover = test::camera_page_dir() / "cover_21.jpg";  // RA2011003010123
  test::TempDir dir;
  RunningStation station(dir / "data");
  ASSERT_TRUE(station.running()) << station.first_line();
  const fs::path watch = dir / "watch";
  const std::string batch_id = start_batch(station, dir.path(), {{"namingMode", "roll_number"}});
  ASSERT_FALSE(batch_id.empty());

  std::vector<json> events;
  std::promise<bool> opened;
  auto open = opened.get_future();
  std::thread listener([&] {
    events = read_events(station.port(), station.token(), opened, [](const json& snap) {
      return !snap["driftAlert"].is_null() && !snap["latestPreviewPage"].is_null() &&
             snap["latestPreviewPage"]["sourcePath"].get<std::string>().ends_with("p2.png");
    });
  });
  ASSERT_TRUE(stream_opened(open, listener)) << "the event stream did not open";
  fs::create_directories(dir / "stage");
  fs::copy_file(cover, dir / "stage" / "p1.jpg");
  test::make_page_file(dir / "stage" / "p2.png", "");
  fs::rename(dir / "stage" / "p1.jpg", watch / "p1.jpg");
  fs::rename(dir / "stage" / "p2.png", watch / "p2.png");
  listener.join();

  ASSERT_FALSE(events.empty());
  const json& held = events.back();
  ASSERT_EQ(held["driftAlert"]["kind"], "uncertain_roll_number") << held.dump();
  EXPECT_FALSE(held["driftAlert"]["incomingBarcode"].get<std::string>().empty());
  EXPECT_TRUE(held["driftAlert"]["rollLineImage"].get<std::string>().starts_with(
      "data:image/jpeg;base64,"));
  EXPECT_TRUE(held["activeBooklet"].is_null()) << "the page behind the cover opened a booklet";
  auto [listed, list_body] = station.invoke("list_booklets", {{"batchId", batch_id}});
  ASSERT_EQ(listed, 200);
  EXPECT_TRUE(json::parse(list_body).empty()) << "a booklet was written before the check";

  auto [confirmed, confirm_body] =
      station.invoke("confirm_roll_number", {{"rollNumber", "ra2011003010123 "}});
  ASSERT_EQ(confirmed, 200) << confirm_body;
  EXPECT_TRUE(json::parse(confirm_body)["driftAlert"].is_null());
  const json booklets = listed_booklets(station, batch_id);
  ASSERT_EQ(booklets.size(), 1u);
  EXPECT_EQ(booklets[0]["identifier"], "RA2011003010123");
  EXPECT_EQ(booklets[0]["rollNumber"], "RA2011003010123");
  EXPECT_EQ(booklets[0]["actualPages"], 2);
  EXPECT_TRUE(fs::exists(booklets[0]["pdfPath"].get<std::string>()));

  station.child().send(SIGTERM);
  EXPECT_EQ(station.child().wait(30s).exit_code, 0);
}

// The operator's second pair of eyes and the custody trail, through the bridge: a page shot
// twice (moved and under another light) and a page blurred past reading carry their warnings
// in the snapshot, different pages carry none; the batch's page manifest names every
// photograph with the digest `sha256sum` gives for it.
TEST(StationEndToEnd, PageWarningsInTheSnapshotAndEveryPhotographInThePageManifest) {
  const std::vector<std::pair<std::string, json>> shots = {
      {"check_a_1.jpg", json::array()},        {"check_a_2.jpg", {"same_as_previous"}},
      {"check_b_1.jpg", json::array()},        {"check_c_1.jpg", json::array()},
      {"check_c_2.jpg", {"same_as_previous"}}, {"check_f_1.jpg", {"blurred"}},
  };
  test::TempDir dir;
  RunningStation station(dir / "data");
  ASSERT_TRUE(station.running()) << station.first_line();
  const fs::path watch = dir / "watch";
  const std::string batch_id =
      start_batch(station, dir.path(), {{"mainPages", 8}, {"namingMode", "auto_sequence"}});
  ASSERT_FALSE(batch_id.empty());

  std::vector<json> events;
  std::promise<bool> opened;
  auto open = opened.get_future();
  std::thread listener([&] {
    events = read_events(station.port(), station.token(), opened, [&](const json& snap) {
      return snap["activeBooklet"].is_object() &&
             snap["activeBooklet"]["pages"].size() == shots.size();
    });
  });
  ASSERT_TRUE(stream_opened(open, listener)) << "the event stream did not open";
  fs::create_directories(dir / "stage");
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const std::string name = "p" + std::to_string(i + 1) + ".jpg";
    fs::copy_file(test::camera_page_dir() / shots[i].first, dir / "stage" / name);
    fs::rename(dir / "stage" / name, watch / name);
  }
  listener.join();
  ASSERT_FALSE(events.empty());
  const json& pages = events.back()["activeBooklet"]["pages"];
  ASSERT_EQ(pages.size(), shots.size()) << events.back().dump();
  for (std::size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(pages[i]["warnings"], shots[i].second) << shots[i].first;
  }

  auto [closed, close_body] = station.invoke("force_close_booklet");
  ASSERT_EQ(closed, 200) << close_body;
  const json booklets = listed_booklets(station, batch_id);
  ASSERT_EQ(booklets.size(), 1u);
  const fs::path out = fs::path(booklets[0]["pdfPath"].get<std::string>()).parent_path();

  // What sha256sum says of the watch folder's files, by name.
  std::map<std::string, std::string> digests;
  const std::string command = "cd '" + watch.string() + "' && sha256sum p*.jpg";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string digest, name;
    fields >> digest >> name;
    digests[name] = digest;
  }
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_EQ(digests.size(), shots.size());

  std::istringstream manifest(test::read_bytes(out / "page-manifest.csv"));
  std::string row;
  std::getline(manifest, row);
  EXPECT_EQ(row, "BookletIdentifier,PageNumber,SourceFile,SHA256,CapturedAtIST");
  std::size_t n = 0;
  static const std::regex kRow(
      R"re(^"([^"]*)",(\d+),"(p\d\.jpg)","([0-9a-f]{64})","\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} [ap]m"$)re");
  while (std::getline(manifest, row)) {
    ++n;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(row, m, kRow)) << row;
    EXPECT_EQ(m[1], booklets[0]["identifier"].get<std::string>());
    EXPECT_EQ(m[2], std::to_string(n));
    EXPECT_EQ(m[3], "p" + std::to_string(n) + ".jpg");
    EXPECT_EQ(m[4], digests[m[3]]) << row;
  }
  EXPECT_EQ(n, shots.size());

  station.child().send(SIGTERM);
  EXPECT_EQ(station.child().wait(30s).exit_code, 0);
}

// A desktop without a session bus (a kiosk session, a station run headless from a browser):
// the pairing status answers at once, not paired, and says why; pairing and sync refuse with
// that reason; scanning a batch and listing its booklets work as anywhere.
TEST(StationEndToEnd, WithoutASessionBusPairingSaysWhyAndScanningWorks) {
  test::TempDir dir;
  fs::create_directories(dir / "runtime");
  RunningStation station(dir / "data", {},
                         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                          {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                          {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(station.running()) << station.first_line();
  const std::string reason =
      "Pairing needs a Secret Service such as GNOME Keyring or KWallet; none is running on "
      "this desktop";

  const auto asked = std::chrono::steady_clock::now();
  auto [status, body] = station.invoke("get_pairing_status");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(status, 200) << body;
  // Waiting on a bus that is not there would take the bus's 25 s time-out; a loaded two-core
  // machine answers well inside 10 s.
  EXPECT_LT(took, 10s) << "the pairing status waited on a bus that is not there";
  const json pairing = json::parse(body);
  EXPECT_EQ(pairing["paired"], false);
  EXPECT_EQ(pairing["keyStore"], "unavailable");
  EXPECT_EQ(pairing["keyStoreReason"], reason);

  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"pair_station", {{"apiBaseUrl", "http://127.0.0.1:9"}, {"apiKey", "qv_live_k"}}},
           {"trigger_sync_now", json::object()}}) {
    auto [refused, text] = station.invoke(name, args);
    EXPECT_NE(refused, 200) << name;
    EXPECT_EQ(text, reason) << name;
  }

  const std::string batch_id = start_batch(station, dir.path(), json::object());
  ASSERT_FALSE(batch_id.empty());
  fs::create_directories(dir / "stage");
  test::make_page_file(dir / "stage" / "p1.png", "HALL3-001");
  test::make_page_file(dir / "stage" / "p2.png", "");
  fs::rename(dir / "stage" / "p1.png", dir / "watch" / "p1.png");
  fs::rename(dir / "stage" / "p2.png", dir / "watch" / "p2.png");
  const json booklets = listed_booklets(station, batch_id);
  ASSERT_EQ(booklets.size(), 1u);
  EXPECT_EQ(booklets[0]["identifier"], "HALL3-001");
  EXPECT_TRUE(fs::exists(booklets[0]["pdfPath"].get<std::string>()));

  station.child().send(SIGTERM);
  EXPECT_EQ(station.child().wait(30s).exit_code, 0);
}

// The station's snapshot once `ready` says so, asked for again every 50 ms for up to 60 s;
// null when it never did.
json snapshot_when(RunningStation& station, const std::function<bool(const json&)>& ready) {
  for (int i = 0; i < 1200; ++i) {
    auto [status, body] = station.invoke("get_runtime_snapshot");
    if (status != 200) return nullptr;
    json snap = json::parse(body);
    if (ready(snap)) return snap;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// A batch named by roll number with the hall's candidate list, through the bridge: covers are
// named from the list, a cover two listed candidates could both be is held with them for the
// operator, a candidate's second booklet and a booklet of nobody on the list are told, and the
// roll call is in the snapshot, in get_roll_call and in roll-call.csv.
TEST(StationEndToEnd, ABatchWithACandidateListNamesHoldsAndReconciles) {
  test::TempDir dir;
  const fs::path list = dir / "hall-3.csv";
  {
    std::ofstream out(list);
    out << "Roll No,Name\nRA2011003010122,Ravi Kumar\nRA2011003010123,राहुल शर्मा\n"
           "RA2011003010124,Meera Iyer\nRA20I1003010123,Anita Devi\n2022BIO-1189,Vikram Singh\n"
           "2022BIO-1190,Asha Rao\n2022BIO-1191,अनीता देवी\n";
  }
  RunningStation station(dir / "data");
  ASSERT_TRUE(station.running()) << station.first_line();
  const std::string batch_id = start_batch(
      station, dir.path(), {{"namingMode", "roll_number"}, {"candidateListPath", list.string()}});
  ASSERT_FALSE(batch_id.empty());
  fs::create_directories(dir / "stage");
  int shots = 0;
  const auto shoot = [&](const fs::path& photograph) {
    const std::string name =
        "p" + std::to_string(++shots) + (photograph.empty() ? ".png" : ".jpg");
    if (photograph.empty()) {
      test::make_page_file(dir / "stage" / name, "");
    } else {
      fs::copy_file(photograph, dir / "stage" / name);
    }
    fs::rename(dir / "stage" / name, dir / "watch" / name);
    return name;
  };
  const auto shown = [&](const std::string& name) {
    return snapshot_when(station, [&](const json& snap) {
      return !snap["latestPreviewPage"].is_null() &&
             snap["latestPreviewPage"]["sourcePath"].get<std::string>().ends_with(name);
    });
  };
  const auto written = [&](std::size_t count) {
    return snapshot_when(station, [&](const json& snap) {
      return snap["rollCall"].is_object() && snap["rollCall"]["scanned"].get<int>() +
                                                     snap["rollCall"]["notOnList"].get<int>() +
                                                     snap["rollCall"]["scannedTwice"].get<int>() >=
                                                 static_cast<int>(count);
    });
  };
  const fs::path pages = test::camera_page_dir();

  // 2022BIO-1190, named from the list without a question, twice.
  for (const char* cover : {"cover_00.jpg", "cover_12.jpg"}) {
    SCOPED_TRACE(cover);
    const json opened = shown(shoot(pages / cover));
    ASSERT_FALSE(opened.is_null());
    EXPECT_TRUE(opened["driftAlert"].is_null()) << opened["driftAlert"].dump();
    EXPECT_EQ(opened["activeBooklet"]["identifier"], "2022BIO-1190");
    EXPECT_EQ(opened["latestPreviewPage"]["rollNumberCandidates"][0]["name"], "Asha Rao");
    ASSERT_FALSE(shown(shoot(fs::path())).is_null());
  }
  // RA2011003010123: its 1s are shaped like I, and RA20I1003010123 is on the list too.
  const json held = shown(shoot(pages / "cover_21.jpg"));
  ASSERT_FALSE(held.is_null());
  ASSERT_EQ(held["driftAlert"]["kind"], "uncertain_roll_number") << held["driftAlert"].dump();
  const json& offered = held["driftAlert"]["rollNumberCandidates"];
  ASSERT_GE(offered.size(), 2u) << offered.dump();
  EXPECT_EQ(offered[0], (json{{"rollNumber", "RA2011003010123"}, {"name", "राहुल शर्मा"}}));
  EXPECT_EQ(offered[1]["rollNumber"], "RA20I1003010123");
  auto [confirmed, confirm_body] =
      station.invoke("confirm_roll_number", {{"rollNumber", offered[0]["rollNumber"]}});
  ASSERT_EQ(confirmed, 200) << confirm_body;
  ASSERT_FALSE(shown(shoot(fs::path())).is_null());
  // 21BSC-8085 is nobody on the list: held, then named as the operator types it.
  const json stranger = shown(shoot(pages / "cover_05.jpg"));
  ASSERT_FALSE(stranger.is_null());
  ASSERT_EQ(stranger["driftAlert"]["kind"], "uncertain_roll_number");
  ASSERT_EQ(station.invoke("confirm_roll_number", {{"rollNumber", "21BSC-8085"}}).first, 200);
  ASSERT_FALSE(shown(shoot(fs::path())).is_null());

  const json done = written(4);
  ASSERT_FALSE(done.is_null()) << "the roll call never counted four booklets";
  EXPECT_EQ(done["rollCall"], (json{{"expected", 7},
                                    {"scanned", 2},
                                    {"notScanned", 5},
                                    {"scannedTwice", 1},
                                    {"notOnList", 1}}));
  auto [noticed, notices_body] = station.invoke("list_notices");
  ASSERT_EQ(noticed, 200);
  std::map<std::string, int> codes;
  for (const json& n : json::parse(notices_body)) ++codes[n["code"].get<std::string>()];
  EXPECT_EQ(codes["candidate_scanned_twice"], 1) << notices_body;
  EXPECT_EQ(codes["candidate_not_on_list"], 1) << notices_body;

  auto [called, rows_body] = station.invoke("get_roll_call", {{"batchId", batch_id}});
  ASSERT_EQ(called, 200) << rows_body;
  const json rows = json::parse(rows_body);
  ASSERT_EQ(rows.size(), 8u) << rows.dump();
  EXPECT_EQ(rows[5]["rollNumber"], "2022BIO-1190");
  EXPECT_EQ(rows[5]["status"], "scanned twice");
  EXPECT_EQ(rows[7]["rollNumber"], "21BSC-8085");
  EXPECT_EQ(rows[7]["status"], "not on list");
  const std::string csv = test::read_bytes(dir / "out" / "Hall 3" / "roll-call.csv");
  EXPECT_NE(csv.find("\"RA2011003010123\",\"राहुल शर्मा\",\"scanned\",\"RA2011003010123\""),
            std::string::npos)
      << csv;

  station.child().send(SIGTERM);
  EXPECT_EQ(station.child().wait(30s).exit_code, 0);
}

TEST(StationEndToEnd, ErrorsReachTheCallerAsTextWithTheirStatus) {
  test::TempDir dir;
  RunningStation station(dir / "data");
  ASSERT_TRUE(station.running()) << station.first_line();
  struct Case {
    std::string name;
    json args;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"set_supplementary_count", {{"count", -1}}, 400, "invalid args `count`"},
      {"no_such_command", json::object(), 404, "command no_such_command not found"},
      {"import_encryption_key_file", {{"filePath", (dir / "missing.qvkey").string()}}, 422, ""},
      {"get_runtime_snapshot", json::object(), 200, "{\"watching\":false"},
  };
  for (const auto& c : cases) {
    auto [status, body] = station.invoke(c.name, c.args);
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
    EXPECT_TRUE(body.starts_with(c.body_start)) << c.name << ": " << body;
  }
}

TEST(StationEndToEnd, AFixedPortInUseStopsStartUp) {
  test::TempDir dir;
  RunningStation first(dir / "a");
  ASSERT_TRUE(first.running());
  auto second =
      test::run(kStation,
                test::ProcessOptions({"--headless", "--data-dir", (dir / "b").string(), "--listen",
                                      "127.0.0.1:" + std::to_string(first.port())}),
                30s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with("error while running Quorvane Scan")) << second.err;
  EXPECT_FALSE(fs::exists(dir / "b" / "session.json"));
}

// Sets a form field the way typing does, so the page's own input handler sees it.
TEST(StationEndToEnd, TheWindowServesTheStationAndClosesCleanly) {
  test::Xvfb display;
  test::TempDir dir;
  test::Child child(kStation, test::ProcessOptions({"--data-dir", (dir / "data").string()},
                                                   {{"DISPLAY", display.display()},
                                                    {"WAYLAND_DISPLAY", std::nullopt}}));
  const fs::path session_file = dir / "data" / "session.json";
  for (int i = 0; i < 300 && !fs::exists(session_file); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(session_file));
  const json session = json::parse(test::read_bytes(session_file));
  const std::string url = session["url"];
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  // The bridge answers before the window is up; then the window's pickers are offered.
  httplib::Client cli("127.0.0.1", port);
  const httplib::Headers auth{{"Authorization", "Bearer " + session["token"].get<std::string>()}};
  bool window = false;
  for (int i = 0; i < 300 && !window; ++i) {
    auto info = cli.Post("/api/invoke/get_station_info", auth, "{}", "application/json");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200) << info->body;
    window = json::parse(info->body)["window"] == true;
    if (!window) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(window);

  child.send(SIGTERM);
  auto finished = child.wait(30s);
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_FALSE(fs::exists(session_file));
}

// Open in the window: the booklet's file goes to the desktop's viewer for its type, here a
// script registered as the default application for PDF files in the station's own XDG folders.
TEST(StationEndToEnd, TheWindowShowsABookletInTheDesktopsViewer) {
  test::Xvfb display;
  test::TempDir dir;
  const fs::path shown = dir / "shown.txt";
  const fs::path viewer = dir / "viewer.sh";
  test::write_bytes(viewer, "#!/bin/sh\nprintf '%s' \"$1\" > '" + shown.string() + "'\n");
  fs::permissions(viewer, fs::perms::owner_all);
  fs::create_directories(dir / "share" / "applications");
  fs::create_directories(dir / "config");
  test::write_bytes(dir / "share" / "applications" / "qv-test-viewer.desktop",
                    "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" +
                        viewer.string() + " %f\nMimeType=application/pdf;\n");
  test::write_bytes(dir / "config" / "mimeapps.list",
                    "[Default Applications]\napplication/pdf=qv-test-viewer.desktop\n");
  const fs::path data = dir / "data";
  const fs::path booklet = dir / "out" / "Hall 1" / "RC-001.pdf";
  fs::create_directories(booklet.parent_path());
  test::write_bytes(booklet, "%PDF-1.5\n%%EOF\n");

  test::Child child(kStation, test::ProcessOptions({"--data-dir", data.string()},
                                                   {{"DISPLAY", display.display()},
                                                    {"WAYLAND_DISPLAY", std::nullopt},
                                                    {"XDG_DATA_HOME", (dir / "share").string()},
                                                    {"XDG_CONFIG_HOME", (dir / "config").string()}}));
  const fs::path session_file = data / "session.json";
  for (int i = 0; i < 300 && !fs::exists(session_file); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(session_file));
  const json session = json::parse(test::read_bytes(session_file));
  const std::string url = session["url"];
  httplib::Client cli("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  const httplib::Headers auth{{"Authorization", "Bearer " + session["token"].get<std::string>()}};
  const auto invoke = [&](const std::string& name, const json& args) {
    auto res = cli.Post("/api/invoke/" + name, auth, args.dump(), "application/json");
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  bool window = false;
  for (int i = 0; i < 300 && !window; ++i) {
    const auto [status, body] = invoke("get_station_info", json::object());
    window = status == 200 && json::parse(body)["window"] == true;
    if (!window) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(window);
  const std::string db = (data / "scanner.db").string();
  (void)test::probe(db,
                    "INSERT INTO batches (id, name, watch_dir, output_dir, main_pages, "
                    "supplementary_pages, created_at) VALUES ('b-1', 'Hall 1', '/w', '" +
                        (dir / "out").string() + "', 2, 1, '2027-01-05T10:00:00Z')");
  (void)test::probe(db,
                    "INSERT INTO booklets (id, batch_id, identifier, main_pages, expected_pages, "
                    "status, pdf_path, created_at, updated_at) VALUES ('k-1', 'b-1', 'RC-001', 2, "
                    "2, 'ready', '" + booklet.string() +
                        "', '2027-01-05T10:00:00Z', '2027-01-05T10:00:00Z')");

  const auto [status, body] = invoke("open_booklet_file", {{"bookletId", "k-1"}});
  EXPECT_EQ(status, 200) << body;
  for (int i = 0; i < 300 && !fs::exists(shown); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fs::exists(shown) ? test::read_bytes(shown) : "", booklet.string());
  const auto unknown = invoke("open_booklet_file", {{"bookletId", "nope"}});
  EXPECT_EQ(unknown.first, 422);
  EXPECT_EQ(unknown.second, "booklet nope not found");

  child.send(SIGTERM);
  EXPECT_EQ(child.wait(30s).exit_code, 0);
}

}  // namespace
}  // namespace qv
