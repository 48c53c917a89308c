// A batch's candidate list in the running station, through its command router: the list is
// attached at the start or later, refused whole with the file and line named, and every
// booklet written is checked against it: a candidate's second booklet and a booklet of nobody
// on the list are told at once, the snapshot counts the roll call, get_roll_call lists it and
// roll-call.csv holds it beside the other logs. Booklets here are named by hand (manual
// naming checks the typed name), so no OCR decides the verdicts.

#include <gtest/gtest.h>

#include <fstream>

#include "core/read_file.h"
#include "support/station_harness.h"

namespace qv {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(90);

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Names the open booklet by hand and shoots its two pages.
void booklet(test::StationHarness& h, const std::string& roll, const std::string& first,
             const std::string& second) {
  h.call("set_active_roll_number", {{"roll", roll}});
  h.drop_page(first, "");
  ASSERT_TRUE(h.wait_for_page(first, kWait));
  h.drop_page(second, "");
  ASSERT_TRUE(h.wait_for_page(second, kWait));
}

TEST(CandidateListStation, BookletsAreCheckedAgainstTheListAsTheyAreWritten) {
  test::StationHarness h;
  const fs::path list = h.dir() / "hall.csv";
  write(list, "Roll No,Name\n21BCE1001,Asha Rao\n21BCE1002,राहुल शर्मा\n21BCE1003,Meera\n");
  const json started = h.call(
      "start_batch_watch",
      {{"args", h.batch_args({{"namingMode", "manual_roll"}, {"candidateListPath", list}})}});
  const std::string batch_id = started["activeBatch"]["id"];
  EXPECT_EQ(started["rollCall"], (json{{"expected", 3},
                                       {"scanned", 0},
                                       {"notScanned", 3},
                                       {"scannedTwice", 0},
                                       {"notOnList", 0}}));

  booklet(h, "21bce1001", "p1.png", "p2.png");
  EXPECT_EQ(h.last_sent()["rollCall"]["scanned"], 1);
  booklet(h, "21BCE1001", "p3.png", "p4.png");
  const json twice = h.wait_for_notice("candidate_scanned_twice", kWait);
  ASSERT_FALSE(twice.is_null()) << "a second booklet of a candidate was not told";
  const std::string twice_text = twice["message"];
  EXPECT_NE(twice_text.find("Asha Rao"), std::string::npos) << twice_text;
  EXPECT_NE(twice_text.find(".pdf, "), std::string::npos) << "both files named: " << twice_text;
  booklet(h, "99XYZ0001", "p5.png", "p6.png");
  const json stranger = h.wait_for_notice("candidate_not_on_list", kWait);
  ASSERT_FALSE(stranger.is_null()) << "a booklet of nobody on the list was not told";
  EXPECT_NE(stranger["message"].get<std::string>().find("99XYZ0001"), std::string::npos);

  EXPECT_EQ(h.last_sent()["rollCall"], (json{{"expected", 3},
                                             {"scanned", 1},
                                             {"notScanned", 2},
                                             {"scannedTwice", 1},
                                             {"notOnList", 1}}));
  const json rows = h.call("get_roll_call", {{"batchId", batch_id}});
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0]["rollNumber"], "21BCE1001");
  EXPECT_EQ(rows[0]["status"], "scanned twice");
  EXPECT_EQ(rows[0]["booklets"].size(), 2u);
  EXPECT_EQ(rows[1]["name"], "राहुल शर्मा");
  EXPECT_EQ(rows[1]["status"], "not scanned");
  EXPECT_EQ(rows[3]["rollNumber"], "99XYZ0001");
  EXPECT_EQ(rows[3]["status"], "not on list");

  auto csv = read_whole_file(h.out_dir() / "Batch A" / "roll-call.csv");
  ASSERT_TRUE(csv.ok()) << "no roll-call.csv beside the other logs";
  EXPECT_EQ(csv->substr(0, csv->find('\n')), "RollNumber,Name,Status,Booklets");
  EXPECT_NE(csv->find("\"21BCE1003\",\"Meera\",\"not scanned\",\"\""), std::string::npos) << *csv;
  EXPECT_NE(csv->find("\"99XYZ0001\",\"\",\"not on list\""), std::string::npos) << *csv;
}

TEST(CandidateListStation, AListIsAttachedLaterOrRefusedWhole) {
  test::StationHarness h;
  const fs::path bad = h.dir() / "bad.csv";
  write(bad, "Roll No\n21BCE1001\n21BCE1001\n");
  // A start with a list that cannot be read starts nothing.
  const CommandReply refused = h.invoke(
      "start_batch_watch",
      {{"args", h.batch_args({{"namingMode", "manual_roll"}, {"candidateListPath", bad}})}});
  EXPECT_EQ(refused.status, CommandReply::Status::kFailed);
  EXPECT_NE(refused.body.find("bad.csv, line 3"), std::string::npos) << refused.body;
  EXPECT_TRUE(h.call("list_batches").empty()) << "a batch was recorded for a refused start";

  const json started =
      h.call("start_batch_watch", {{"args", h.batch_args({{"namingMode", "manual_roll"}})}});
  const std::string batch_id = started["activeBatch"]["id"];
  EXPECT_TRUE(started["rollCall"].is_null());
  booklet(h, "21BCE1002", "p1.png", "p2.png");
  EXPECT_TRUE(h.wait_for_notice("candidate_not_on_list", std::chrono::milliseconds(0)).is_null())
      << "a booklet was checked against no list";

  const fs::path good = h.dir() / "hall.csv";
  write(good, "21BCE1001\n21BCE1002\n");
  const struct {
    const char* name;
    json args;
    const char* says;
  } errors[] = {
      {"no such batch", {{"batchId", "nope"}, {"filePath", good}}, "batch nope not found"},
      {"twice on the list", {{"batchId", batch_id}, {"filePath", bad}}, "bad.csv, line 3"},
      {"no file",
       {{"batchId", batch_id}, {"filePath", (h.dir() / "gone.csv").string()}},
       "gone.csv"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    const CommandReply r = h.invoke("set_candidate_list", e.args);
    EXPECT_EQ(r.status, CommandReply::Status::kFailed);
    EXPECT_NE(r.body.find(e.says), std::string::npos) << r.body;
  }
  EXPECT_TRUE(h.call("get_runtime_snapshot")["rollCall"].is_null());

  // Attached to the running batch, the list counts the booklet written before it.
  const json counts = h.call("set_candidate_list", {{"batchId", batch_id}, {"filePath", good}});
  EXPECT_EQ(counts, (json{{"expected", 2},
                          {"scanned", 1},
                          {"notScanned", 1},
                          {"scannedTwice", 0},
                          {"notOnList", 0}}));
  EXPECT_EQ(h.call("get_runtime_snapshot")["rollCall"], counts);
  EXPECT_EQ(h.call("get_roll_call", {{"batchId", batch_id}}).size(), 2u);
  EXPECT_EQ(h.invoke("get_roll_call", {{"batchId", "nope"}}).status, CommandReply::Status::kFailed);
}

}  // namespace
}  // namespace qv
