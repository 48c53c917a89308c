// Faults at every step of a sync run, injected by stand-ins on 127.0.0.1: the organisation's
// server fails the bootstrap, the prepare or the commit, and the storage behind the signed URL
// fails the PUT, with 5xx replies, replies slower than the client's limit, connections closed
// before any reply, in the middle of the headers or of the body, JSON that does not parse or
// has the wrong shape, redirects and commit replies that do not confirm. Each case checks the
// booklet rows in the real database after the faulty run and after a healthy one: every
// outcome recorded with its text, nothing marked synced that the server has not stored and
// committed, nothing sent again once its commit was confirmed, and nothing left behind.
//
// QV_SYNC_FAULT_ROUNDS (default 1) repeats the random sweep that many times; scripts/soak.sh
// runs it long. Faults around a whole station's runs are in sync_station_faults_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/startup.h"
#include "support/closing_server.h"
#include "support/files.h"
#include "support/org_server.h"
#include "support/secret_service.h"
#include "support/sqlite_probe.h"
#include "support/station_process.h"
#include "support/sync_rows.h"
#include "support/temp_dir.h"
#include "support/upload_server.h"
#include "sync/credential_store.h"
#include "sync/pairing.h"
#include "sync/sync_run.h"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClosingServer;
using test::UploadServer;

constexpr const char* kKey = "qv_live_sync-faults-key";
using test::kFaultBody;
constexpr auto kLimit = test::kFaultLimit;
constexpr auto kSlow = test::kFaultSlow;

using test::add_booklet;
using test::expect_summary;
using test::file_bytes;
using test::hash_of;
using test::open_sync_station;
using test::summary;

enum class Step { kPrepare, kPut, kCommit };

const char* step_name(Step step) {
  switch (step) {
    case Step::kPrepare:
      return "prepare";
    case Step::kPut:
      return "put";
    case Step::kCommit:
      return "commit";
  }
  return "";
}

// What the stand-in does wrong with one booklet's request at one step.
struct Fault {
  Step step;
  std::string kind;
  // The stand-in's reply in place of the healthy one.
  std::optional<UploadServer::Reply> reply;
  // Instead: the request goes through a relay that has the stand-in handle it as usual, then
  // sends these raw bytes in place of the stand-in's reply and closes the connection.
  std::optional<std::string> raw;
  // Booklet 2's row after the faulty run: failed with this message, or synced when empty.
  std::string message;
  // The reply redirects to another server, which must receive nothing.
  bool redirect = false;
};

// The healthy reply, held back past the client's limit.
UploadServer::Reply slow(UploadServer::Reply reply) {
  reply.delay = kSlow;
  return reply;
}

std::vector<Fault> fault_table(const std::string& elsewhere_url) {
  const std::string net[] = {"network error during upload/prepare",
                             "network error uploading PDF to GCS signed URL",
                             "network error during upload/commit"};
  const std::string what[] = {"prepare failed", "GCS upload failed", "commit failed"};
  std::vector<Fault> faults;
  for (Step step : {Step::kPrepare, Step::kPut, Step::kCommit}) {
    const int i = static_cast<int>(step);
    for (int code : {500, 502, 503}) {
      faults.push_back({step, std::to_string(code), UploadServer::Reply{code, kFaultBody},
                        std::nullopt, what[i] + " (" + status_text(code) + "): " + kFaultBody});
    }
    // The healthy reply held back past the limit: the server has done its part.
    faults.push_back({step, "slow", std::nullopt, std::nullopt, net[i]});
    // Through the relay: the server has done its part, its reply is lost on the way.
    faults.push_back({step, "closed before any reply", std::nullopt, "", net[i]});
    faults.push_back({step, "closed in the status line", std::nullopt,
                      ClosingServer::status_line_cut(), net[i]});
    faults.push_back(
        {step, "closed mid-headers", std::nullopt, ClosingServer::headers_cut(), net[i]});
  }
  // Bodies cut off after the status: a 2xx body is read only from prepare.
  faults.push_back({Step::kPrepare, "200 closed mid-body",
                    UploadServer::Reply::dropped(200, R"({"results":[{"status":"UPL)"),
                    std::nullopt, "error decoding response body"});
  faults.push_back({Step::kPrepare, "503 closed mid-body",
                    UploadServer::Reply::dropped(503, "Servi"), std::nullopt,
                    "prepare failed (503 Service Unavailable): "});
  faults.push_back({Step::kPut, "200 closed mid-body", UploadServer::Reply::dropped(200, "<ok"),
                    std::nullopt, ""});
  faults.push_back({Step::kPut, "503 closed mid-body", UploadServer::Reply::dropped(503, "<Err"),
                    std::nullopt, "GCS upload failed (503 Service Unavailable): "});
  faults.push_back({Step::kCommit, "200 closed mid-body",
                    UploadServer::Reply::dropped(200, R"({"ok":)"), std::nullopt, ""});
  faults.push_back({Step::kCommit, "500 closed mid-body", UploadServer::Reply::dropped(500, "db d"),
                    std::nullopt, "commit failed (500 Internal Server Error): "});
  // Prepare replies that do not parse or have the wrong shape.
  const std::pair<const char*, const char*> prepare_bodies[] = {
      {"malformed JSON", R"({"results":[{"status":"UPLOAD",)"},
      {"HTML page", "<html>502 Bad Gateway</html>"},
      {"empty body", ""},
      {"results not an array", R"({"results":{"status":"UPLOAD"}})"},
      {"array at the top", R"([{"status":"UPLOAD"}])"},
      {"status a number", R"({"results":[{"status":200}]})"},
      {"sheetId a number", R"({"results":[{"status":"UPLOAD","sheetId":7}]})"},
  };
  for (const auto& [kind, body] : prepare_bodies) {
    faults.push_back({Step::kPrepare, kind, UploadServer::Reply{200, body}, std::nullopt,
                      "error decoding response body"});
  }
  faults.push_back({Step::kPrepare, "empty results", UploadServer::Reply{200, R"({"results":[]})"},
                    std::nullopt, "empty results from prepare"});
  faults.push_back({Step::kPrepare, "no signed URL",
                    UploadServer::Reply{200, UploadServer::prepare_reply("UPLOAD", "sheet-x")},
                    std::nullopt, "missing signedUploadUrl from prepare"});
  faults.push_back({Step::kPrepare, "unknown status",
                    UploadServer::Reply{200, UploadServer::prepare_reply("HOLD", "", "", "later")},
                    std::nullopt, "prepare rejected item (HOLD): later"});
  // A redirect is the reply of every step, never followed: the signed URL sending the file
  // elsewhere; prepare or commit sent on, where a 301 to 303 would turn the POST into a GET
  // whose 2xx would pass for a commit the server never saw.
  for (Step step : {Step::kPrepare, Step::kPut, Step::kCommit}) {
    for (int code : {301, 302, 303, 307, 308}) {
      UploadServer::Reply moved{code, "moved"};
      moved.headers = {{"Location", elsewhere_url}};
      Fault fault{step, std::to_string(code) + " redirect", moved, std::nullopt,
                  what[static_cast<int>(step)] + " (" + status_text(code) + "): moved"};
      fault.redirect = true;
      faults.push_back(fault);
    }
  }
  // Commit replies that do not confirm. A 2xx confirms whatever its body says: it is not read.
  faults.push_back({Step::kCommit, "409", UploadServer::Reply{409, "sheet not prepared"},
                    std::nullopt, "commit failed (409 Conflict): sheet not prepared"});
  faults.push_back({Step::kCommit, "404", UploadServer::Reply{404, ""}, std::nullopt,
                    "commit failed (404 Not Found): "});
  faults.push_back({Step::kCommit, "200 saying false", UploadServer::Reply{200, R"({"ok":false})"},
                    std::nullopt, ""});
  faults.push_back(
      {Step::kCommit, "204 without a body", UploadServer::Reply{204, ""}, std::nullopt, ""});
  return faults;
}

// The request as the relay received it: method, target, headers and body.
struct RawRequest {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
};

RawRequest parse_raw(const std::string& text) {
  RawRequest request;
  const std::size_t head_end = text.find("\r\n\r\n");
  std::istringstream head(text.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace(name, value);
  }
  if (head_end != std::string::npos) request.body = text.substr(head_end + 4);
  return request;
}

// A station database with booklets 1 to `booklets` waiting and one quarantined, paired with
// a healthy stand-in: prepare answers UPLOAD, or SKIPPED for a booklet it has already
// committed; storage keeps a PUT's bytes when it answers 2xx; commit counts every commit it
// confirms. Until heal(), each booklet named in `aims` meets its fault.
class FaultFixture {
 public:
  FaultFixture(std::map<int, Fault> aims, int booklets)
      : aims_(std::move(aims)), booklets_(booklets) {
    test::SecretService::instance().clear_api_key();
    auto key = store_api_key(kKey);
    if (!key) throw std::runtime_error(key.error().full_text());
    db_ = open_sync_station(dir_.path());
    for (int n = 1; n <= booklets_; ++n) add_booklet(*db_, dir_.path(), n, "ready");
    add_booklet(*db_, dir_.path(), booklets_ + 1, "quarantine");

    bool via_relay = false;
    for (const auto& [n, fault] : aims_) via_relay = via_relay || fault.raw.has_value();
    if (via_relay) relay_.emplace([this](const std::string& text) { return relay(text); });
    entry_ = via_relay ? relay_->url("") : server_.base_url();
    if (!db::set_setting(*db_, "api_base_url", entry_)) throw std::runtime_error("setting");

    server_.on_prepare([this](const UploadServer::Exchange& request) {
      const json item = request.json()["items"][0];
      const std::string hash = item["contentHash"];
      {
        std::lock_guard lock(mu_);
        if (committed_[hash] > 0) {
          return UploadServer::Reply{200, UploadServer::prepare_reply("SKIPPED", "sheet-" + hash)};
        }
      }
      const std::string signed_url = entry_ + UploadServer::kStoragePrefix +
                                     item["fileName"].get<std::string>() +
                                     "?X-Goog-Expires=900&X-Goog-Signature=" + hash;
      UploadServer::Reply healthy{
          200, UploadServer::prepare_reply("UPLOAD", "sheet-" + hash, signed_url)};
      return faulty_reply(Step::kPrepare, request.body, healthy);
    });
    server_.on_put([this](const UploadServer::Exchange& request) {
      const std::size_t at = request.target.find("X-Goog-Signature=");
      const std::string hash = at == std::string::npos ? "" : request.target.substr(at + 17);
      const UploadServer::Reply reply =
          faulty_reply(Step::kPut, request.target, UploadServer::Reply{200, ""});
      std::lock_guard lock(mu_);
      if (reply.status / 100 == 2) stored_[hash] = request.body;
      return reply;
    });
    server_.on_commit([this](const UploadServer::Exchange& request) {
      const std::string sheet = request.json()["sheetId"];
      const UploadServer::Reply reply =
          faulty_reply(Step::kCommit, request.body, UploadServer::Reply{200, "{}"});
      std::lock_guard lock(mu_);
      if (reply.status / 100 == 2) ++committed_[sheet.substr(6)];
      return reply;
    });
  }

  void heal() { healthy_ = true; }
  int booklets() const { return booklets_; }

  Result<SyncSummary> run() { return trigger_sync_now(*db_, {.total = kLimit}); }

  std::string row(int n) const {
    const auto lines = test::probe_lines(
        db_path(),
        "SELECT status, sync_attempts, last_sync_error, remote_sheet_id FROM booklets "
        "WHERE id = 'bk-" +
            std::to_string(n) + "'");
    return lines.empty() ? "" : lines.front();
  }
  std::vector<std::string> statuses() const {
    return test::probe_lines(db_path(), "SELECT id || ':' || status FROM booklets ORDER BY id");
  }
  std::string db_path() const { return (dir_ / "scanner.db").string(); }

  // PUTs of booklet n that reached the storage stand-in, answered or not.
  int puts_of(int n) const {
    int count = 0;
    for (const auto& put : server_.puts()) {
      if (put.target.find(hash_of(n)) != std::string::npos) ++count;
    }
    return count;
  }
  // The bytes storage kept for booklet n (the last PUT it answered 2xx), or none.
  std::optional<std::string> stored(int n) const {
    std::lock_guard lock(mu_);
    const auto it = stored_.find(hash_of(n));
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }
  int commits_confirmed(int n) const {
    std::lock_guard lock(mu_);
    const auto it = committed_.find(hash_of(n));
    return it == committed_.end() ? 0 : it->second;
  }
  std::size_t request_count() const { return server_.requests().size(); }

 private:
  // The fault aimed at this request (which names its booklet's digest), or none.
  const Fault* aimed(Step step, const std::string& text) const {
    if (healthy_) return nullptr;
    for (const auto& [n, fault] : aims_) {
      if (fault.step == step && text.find(hash_of(n)) != std::string::npos) return &fault;
    }
    return nullptr;
  }

  UploadServer::Reply faulty_reply(Step step, const std::string& text,
                                   UploadServer::Reply healthy) const {
    const Fault* fault = aimed(step, text);
    if (fault == nullptr || fault->raw) return healthy;
    if (fault->kind == "slow") return slow(healthy);
    return *fault->reply;
  }

  // Has the stand-in handle the request, then answers its reply, or the fault's raw bytes
  // when the request is the one aimed at.
  std::string relay(const std::string& text) {
    RawRequest request = parse_raw(text);
    for (const char* name : {"Host", "Content-Length", "Connection", "Expect"}) {
      request.headers.erase(name);
    }
    httplib::Client client(server_.base_url());
    httplib::Request forwarded;
    forwarded.method = request.method;
    forwarded.path = request.target;
    forwarded.headers = request.headers;
    forwarded.body = request.body;
    const auto answered = client.send(forwarded);
    const Step step = request.method == "PUT"                              ? Step::kPut
                      : request.target.find("commit") != std::string::npos ? Step::kCommit
                                                                           : Step::kPrepare;
    if (const Fault* fault = aimed(step, text); fault != nullptr && fault->raw) return *fault->raw;
    if (!answered) return "";
    return "HTTP/1.1 " + std::to_string(answered->status) +
           " Relayed\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(answered->body.size()) + "\r\nConnection: close\r\n\r\n" + answered->body;
  }

  const std::map<int, Fault> aims_;
  const int booklets_;
  std::atomic<bool> healthy_{false};
  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> stored_;
  std::map<std::string, int> committed_;
  std::string entry_;  // the base URL the station uses: the stand-in's or the relay's
  UploadServer server_;
  std::optional<ClosingServer> relay_;
};

// Every booklet that waited is synced or failed, the quarantined one untouched; each synced
// one has its bytes in storage and its commit confirmed once.
void expect_settled(const FaultFixture& station) {
  for (const std::string& line : station.statuses()) {
    const std::string status = line.substr(line.find(':') + 1);
    const int n = std::stoi(line.substr(3, line.find(':') - 3));
    if (n > station.booklets()) {
      EXPECT_EQ(status, "quarantine") << line;
      continue;
    }
    EXPECT_TRUE(status == "synced" || status == "failed") << line;
    if (status == "synced") {
      EXPECT_EQ(station.stored(n), file_bytes(n)) << line << ": synced, not in storage";
      EXPECT_EQ(station.commits_confirmed(n), 1) << line << ": synced, not committed once";
    }
  }
}

// A run that meets the faults in `aims` (booklet -> fault), a healthy run after it, and a
// last run that finds nothing to do. `elsewhere` is where redirects point.
void sweep(const std::map<int, Fault>& aims, int booklets, const UploadServer& elsewhere) {
  FaultFixture station(aims, booklets);
  const std::size_t elsewhere_before = elsewhere.requests().size();

  std::set<int> failing;
  for (const auto& [n, fault] : aims) {
    if (!fault.message.empty()) failing.insert(n);
  }
  const int failed = static_cast<int>(failing.size());
  expect_summary(station.run(), summary(booklets, booklets - failed, 0, failed));
  for (int n = 1; n <= booklets; ++n) {
    if (failing.count(n)) {
      EXPECT_EQ(station.row(n), "failed|1|" + aims.at(n).message + "|NULL") << n;
    } else {
      EXPECT_EQ(station.row(n), "synced|0|NULL|sheet-" + hash_of(n)) << n;
    }
  }
  expect_settled(station);
  EXPECT_EQ(elsewhere.requests().size(), elsewhere_before) << "a request followed a redirect";

  // The server may have done its part although its reply never arrived: a commit it
  // confirmed too late or on a connection that then broke is answered SKIPPED next time.
  std::map<int, int> puts_before;
  std::set<int> committed_unseen;
  for (int n : failing) {
    puts_before[n] = station.puts_of(n);
    if (station.commits_confirmed(n) > 0) committed_unseen.insert(n);
  }
  const int skipped = static_cast<int>(committed_unseen.size());
  station.heal();
  if (failed > 0) {
    expect_summary(station.run(), summary(failed, failed - skipped, skipped, 0));
    for (int n : failing) {
      EXPECT_EQ(station.row(n), "synced|1|NULL|sheet-" + hash_of(n)) << n;
      // Sent again exactly when the server had not committed it.
      EXPECT_EQ(station.puts_of(n), puts_before[n] + (committed_unseen.count(n) ? 0 : 1)) << n;
    }
  }
  const std::size_t requests = station.request_count();
  expect_summary(station.run(), summary(0, 0, 0, 0));
  EXPECT_EQ(station.request_count(), requests);
  expect_settled(station);
  for (int n = 1; n <= booklets; ++n) {
    EXPECT_EQ(station.commits_confirmed(n), 1) << n;
    if (!failing.count(n)) {
      EXPECT_EQ(station.puts_of(n), 1) << n;
    }
  }
}

class SyncFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::SecretService::instance(); }
  static void TearDownTestSuite() { test::SecretService::instance().clear_api_key(); }
};

TEST_F(SyncFaultsTest, EveryFaultAtEveryStepIsRecordedAndHealsOnTheNextRun) {
  UploadServer elsewhere;
  std::map<std::string, int> injected;
  for (const Fault& fault : fault_table(elsewhere.storage_url("elsewhere.pdf"))) {
    SCOPED_TRACE(std::string(step_name(fault.step)) + ": " + fault.kind);
    // Booklet 2 of 3, so that the run has work before and after the fault.
    sweep({{2, fault}}, 3, elsewhere);
    ++injected[step_name(fault.step)];
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  for (const auto& [step, count] : injected) {
    std::printf("sync faults injected at %s: %d\n", step.c_str(), count);
  }
}

// Several faults in one run, at random booklets and steps. One round by default;
// QV_SYNC_FAULT_ROUNDS asks for more (scripts/soak.sh). QV_SYNC_FAULT_SEED repeats a sweep.
TEST_F(SyncFaultsTest, RandomFaultsInOneRunAllHeal) {
  const char* rounds_text = std::getenv("QV_SYNC_FAULT_ROUNDS");
  const int rounds = std::clamp(rounds_text ? std::atoi(rounds_text) : 1, 1, 100000);
  const char* seed_text = std::getenv("QV_SYNC_FAULT_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                  : std::random_device{}();
  std::printf("QV_SYNC_FAULT_SEED=%u rounds=%d\n", seed, rounds);
  std::mt19937 random(seed);

  UploadServer elsewhere;
  const auto table = fault_table(elsewhere.storage_url("elsewhere.pdf"));
  int injected = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    // A round's requests go through the relay (raw faults) or straight to the stand-in.
    // Behind the relay, which answers one connection at a time and passes on only a reply's
    // status and body, a slow reply would hold up the requests after it, and a cut-off body
    // or a redirect would not arrive as such.
    const bool relayed = random() % 2 == 0;
    std::vector<const Fault*> usable;
    for (const Fault& fault : table) {
      const bool relays =
          fault.kind != "slow" && !fault.redirect && !(fault.reply && fault.reply->drop);
      if (relayed ? relays : !fault.raw) usable.push_back(&fault);
    }
    const int booklets = 2 + static_cast<int>(random() % 5);
    std::map<int, Fault> aims;
    for (int n = 1; n <= booklets; ++n) {
      if (random() % 3 != 0) aims.emplace(n, *usable[random() % usable.size()]);
    }
    std::string plan;
    for (const auto& [n, fault] : aims) {
      plan += " " + std::to_string(n) + ":" + step_name(fault.step) + "/" + fault.kind;
    }
    SCOPED_TRACE(std::to_string(booklets) + " booklets," + plan);
    sweep(aims, booklets, elsewhere);
    injected += static_cast<int>(aims.size());
    if (HasFailure()) return;
  }
  std::printf("random sync faults injected: %d in %d rounds\n", injected, rounds);
}

}  // namespace
}  // namespace qv::sync