// The command set by name: argument decoding and its refusals, unknown names, the read
// commands and the station's own extras, through the real router and a real database.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "support/output_check.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"

namespace qv {
namespace {

using nlohmann::json;
using Status = CommandReply::Status;

// Each case must be refused while its arguments are decoded, with a message that starts with the
// offending key. A bad member inside the batch record is reported under `args`, the command's own
// argument, and not under the member's name.
TEST(CommandRouter, RefusesMalformedArgumentsBeforeAnyWork) {
  test::StationHarness h;
  const json before = h.call("get_runtime_snapshot");
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  auto without = [&](const char* member) { return json{{"args", h.batch_args({{member, nullptr}})}}; };
  auto with = [&](const char* member, json value) {
    return json{{"args", h.batch_args({{member, std::move(value)}})}};
  };
  // The large numbers sit just past the 32-bit limits: 4294967296 is 2^32, one more than an
  // unsigned integer of that size holds, and would become 0 if it were cut down to fit. 2147483648
  // and -2147483649 are one beyond either end of the signed range.
  const std::vector<Case> cases = {
      {"set_supplementary_count", {{"count", -1}}, "count"},
      {"set_supplementary_count", {{"count", 2.5}}, "count"},
      {"set_supplementary_count", {{"count", "3"}}, "count"},
      {"set_supplementary_count", {{"count", 4294967296}}, "count"},
      {"set_supplementary_count", json::object(), "count"},
      {"adjust_supplementary_count", {{"delta", 1.5}}, "delta"},
      {"adjust_supplementary_count", {{"delta", "1"}}, "delta"},
      {"adjust_supplementary_count", {{"delta", 2147483648}}, "delta"},
      {"adjust_supplementary_count", {{"delta", -2147483649}}, "delta"},
      {"adjust_supplementary_count", json::object(), "delta"},
      {"set_active_roll_number", {{"roll", 17}}, "roll"},
      {"update_active_identifier", {{"identifier", "X"}}, "idType"},
      {"resolve_drift", {{"action", nullptr}}, "action"},
      {"confirm_roll_number", json::object(), "rollNumber"},
      {"confirm_roll_number", {{"rollNumber", 2024001}}, "rollNumber"},
      {"list_booklets", json::object(), "batchId"},
      {"remove_encryption_key", {{"keyId", json::array()}}, "keyId"},
      {"pick_file", {{"title", "Key"}}, "extension"},
      {"pair_station", {{"apiBaseUrl", "http://127.0.0.1:9"}}, "apiKey"},
      {"pair_station", {{"apiBaseUrl", 5}, {"apiKey", "k"}}, "apiBaseUrl"},
      {"start_batch_watch", json::object(), "args"},
      {"start_batch_watch", {{"args", "not a record"}}, "args"},
      {"start_batch_watch", without("mainPages"), "args"},
      {"start_batch_watch", without("supplementaryPages"), "args"},
      {"start_batch_watch", without("jpegDpi"), "args"},
      {"start_batch_watch", without("jpegQuality"), "args"},
      {"start_batch_watch", without("name"), "args"},
      {"start_batch_watch", with("jpegQuality", 300), "args"},
      {"start_batch_watch", with("mainPages", -2), "args"},
      {"start_batch_watch", with("sequenceNext", 1.5), "args"},
      {"start_batch_watch", with("namingMode", 3), "args"},
      {"start_batch_watch", without("watchDir"), "args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    CommandReply reply = h.invoke(c.command, c.args);
    EXPECT_EQ(reply.status, Status::kInvalidArgs) << reply.body;
    // For a count of -1 the body starts with "invalid args `count` for command
    // `set_supplementary_count`". What follows differs from case to case and is checked in the
    // next test.
    EXPECT_TRUE(reply.body.starts_with("invalid args `" + c.key + "` for command `" +
                                       c.command + "`"))
        << reply.body;
  }
  // One check after the loop covers all the cases: if one of them changed the state, sent
  // something, recorded a batch or created the watch folder, it shows here.
  EXPECT_EQ(h.call("get_runtime_snapshot"), before);
  EXPECT_EQ(h.sent_count(), 0u);
  EXPECT_TRUE(test::probe(h.db_path().string(), "SELECT id FROM batches").empty());
  EXPECT_FALSE(std::filesystem::exists(h.watch_dir()));
}

TEST(CommandRouter, NamesTheRefusedValue) {
  test::StationHarness h;
  // The message gives the kind of the JSON value as well as the value, so the string "3" can be
  // told from the number 3.
  const std::map<json, std::string> cases = {
      {json{{"count", -1}}, "integer `-1`"},
      {json{{"count", 2.5}}, "floating point `2.5`"},
      {json{{"count", "3"}}, "string \"3\""},
  };
  for (const auto& [args, named] : cases) {
    CommandReply reply = h.invoke("set_supplementary_count", args);
    EXPECT_NE(reply.body.find(named), std::string::npos) << reply.body;
  }
  // For a batch record the key is only `args`, so the member at fault has to be named in the rest
  // of the message.
  CommandReply missing = h.invoke("start_batch_watch", {{"args", h.batch_args({{"jpegDpi", nullptr}})}});
  EXPECT_NE(missing.body.find("jpegDpi"), std::string::npos) << missing.body;
}

// Each step is applied to the count the station holds: two steps sent before either answer is
// seen count twice, and the answer is the snapshot with the new count.
TEST(CommandRouter, SupplementarySteps) {
  test::StationHarness h;
  // With 8 main pages, the single page dropped below leaves the booklet open, and its count can
  // still be changed.
  h.call("start_batch_watch", {{"args", h.batch_args({{"mainPages", 8}})}});
  h.drop_page("p1.png", "C1");
  ASSERT_TRUE(h.wait_for_sent(1, std::chrono::seconds(120)));
  h.call("set_supplementary_count", {{"count", 1}});
  // The count goes from 1 to 2 here and to 3 with the next step; the step of -2 then brings it
  // back to 1.
  h.call("adjust_supplementary_count", {{"delta", 1}});
  const json answered = h.call("adjust_supplementary_count", {{"delta", 1}});
  EXPECT_EQ(answered["activeBooklet"]["supplementaryCount"], 3);
  EXPECT_EQ(h.call("adjust_supplementary_count", {{"delta", -2}})["activeBooklet"]["supplementaryCount"], 1);
  // What was sent last must agree with what the caller was answered.
  EXPECT_EQ(h.last_sent()["activeBooklet"]["supplementaryCount"], 1);
}

TEST(CommandRouter, UnknownNamesAreNotFoundAndMatchedExactly) {
  test::StationHarness h;
  // Wrong case, a trailing space and an empty name: the lookup neither folds case nor trims.
  for (const char* name : {"no_such_command", "Get_Runtime_Snapshot", "get_runtime_snapshot ", ""}) {
    CommandReply reply = h.invoke(name, json::object());
    EXPECT_EQ(reply.status, Status::kNotFound) << name;
  }
}

TEST(CommandRouter, ReadCommandsChangeNothingAndSendNothing) {
  test::StationHarness h;
  const json first = h.call("get_runtime_snapshot");
  EXPECT_EQ(h.call("get_runtime_snapshot"), first);
  // These are the values of a station that has not started a batch: naming and sequence already
  // have defaults.
  EXPECT_EQ(first["watching"], false);
  EXPECT_EQ(first["namingMode"], "auto_barcode");
  EXPECT_EQ(first["sequencePrefix"], "BOOKLET-");
  EXPECT_EQ(first["sequenceNext"], 1);
  // An unknown batch gives an empty list here and not a failure, unlike get_roll_call.
  EXPECT_EQ(h.call("list_booklets", {{"batchId", "no-such-batch"}}), json::array());
  EXPECT_EQ(h.call("list_batches"), json::array());
  EXPECT_EQ(h.call("list_encryption_keys"), json::array());
  EXPECT_EQ(h.sent_count(), 0u);
}

TEST(CommandRouter, CommandsFromManyThreadsAreAllAnswered) {
  test::StationHarness h;
  std::vector<std::thread> callers;
  // All eight threads add to this, so a plain int would be a data race.
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (h.invoke("set_active_roll_number", {{"roll", "R" + std::to_string(j)}}).status ==
            Status::kOk) {
          ++answered;
        }
      }
    });
  }
  // After the joins the totals are final: 8 threads with 10 calls each make 80 answers, and 80
  // sent, so none is merged or dropped. The order of the calls does not matter.
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 80);
  EXPECT_EQ(h.sent_count(), 80u);
}

// Answers with whatever the test put in folder or file, where an unset one means nothing was
// picked, and records the arguments so that the test can see what the router passed on.
class FakePickers : public Pickers {
 public:
  std::optional<std::string> pick_folder(const std::string& title) override {
    last_title = title;
    return folder;
  }
  std::optional<std::string> pick_file(const std::string& title,
                                       const std::string& extension) override {
    last_title = title;
    last_extension = extension;
    return file;
  }
  Result<void> show_file(const std::string& path) override {
    shown.push_back(path);
    return {};
  }
  std::optional<std::string> folder, file;
  std::vector<std::string> shown;
  std::string last_title, last_extension;
};

TEST(CommandRouter, StationInfoAndPickersFollowTheWindow) {
  test::StationHarness h;
  json info = h.call("get_station_info");
  EXPECT_EQ(info, (json{{"version", "1.0.0"},
                        {"window", false},
                        {"defaultWatchDir", "/home/operator/QuorvaneScan/RawWatch"},
                        {"defaultOutputDir", "/home/operator/QuorvaneScan/Output"}}));
  // With no pickers set, picking answers null and does not fail.
  EXPECT_EQ(h.call("pick_folder", {{"title", "Watch folder"}}), nullptr);
  EXPECT_EQ(h.call("pick_file", {{"title", "Profile"}, {"extension", "qvkey"}}), nullptr);

  FakePickers pickers;
  pickers.folder = "/srv/scans";
  h.router().set_pickers(&pickers);
  EXPECT_EQ(h.call("get_station_info")["window"], true);
  EXPECT_EQ(h.call("pick_folder", {{"title", "Watch folder"}}), "/srv/scans");
  EXPECT_EQ(pickers.last_title, "Watch folder");
  // Null again, but now from the picker, whose file is unset; last_extension proves that the call
  // reached it.
  EXPECT_EQ(h.call("pick_file", {{"title", "Profile"}, {"extension", "qvkey"}}), nullptr);
  EXPECT_EQ(pickers.last_extension, "qvkey");
  // pickers is declared after h and so destroyed before it; the router must let go of the pointer
  // while it is still valid.
  h.router().set_pickers(nullptr);
}

// A rename chooses its file's name in the batch folder as the commit worker does: renamed
// again and again while the worker writes the next booklets under the same names, no file is
// written over or lost, and every row names its own whole file.
TEST(CommandRouter, RenamesAndCommitsOfOneFolderTakeTurns) {
  test::StationHarness h;
  // One main page per booklet turns each dropped page into a file of its own, so four pages must
  // end as four rows and four files.
  h.call("start_batch_watch",
         {{"args", h.batch_args({{"mainPages", 1},
                                 {"namingMode", "auto_sequence"},
                                 {"sequencePrefix", "S-"}})}});
  h.drop_page("p1.png", "C1");
  // The first booklet must be written before the renamer starts, because its id is read from the
  // list.
  ASSERT_TRUE(h.wait_for_page("p1.png", std::chrono::seconds(120)));
  const json batch_id = h.call("get_runtime_snapshot")["activeBatch"]["id"];
  const json first = h.call("list_booklets", {{"batchId", batch_id}});
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0]["id"];

  std::thread renamer([&] {
    for (int i = 0; i < 6; ++i) {
      // i % 3 runs 0, 1, 2, 0, 1, 2, so the names asked for are S-002, S-003 and S-004, twice
      // over, which the worker wants for the next booklets.
      const std::string name = "S-00" + std::to_string(2 + i % 3);
      // A name that is already taken must not make the rename fail: all six have to succeed.
      const auto answer = h.invoke("rename_booklet", {{"bookletId", id}, {"identifier", name}});
      EXPECT_EQ(answer.status, Status::kOk) << answer.body;
    }
  });
  for (int i = 2; i <= 4; ++i) h.drop_page("p" + std::to_string(i) + ".png", "C" + std::to_string(i));
  // Both sides have to finish before the rows are compared with the folder; a rename still under
  // way could move a file between the two readings.
  renamer.join();
  ASSERT_TRUE(h.wait_for_page("p4.png", std::chrono::seconds(120)));

  const json listed = h.call("list_booklets", {{"batchId", batch_id}});
  ASSERT_EQ(listed.size(), 4u);
  std::set<std::string> paths;
  for (const json& booklet : listed) {
    const std::string path = booklet["pdfPath"];
    EXPECT_TRUE(paths.insert(path).second) << "two rows name " << path;
    // A file written over by another booklet would still exist under its path, but its hash would
    // no longer match the row.
    EXPECT_EQ(test::file_sha256(path), booklet["sha256"]) << path;
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(h.out_dir() / "Batch A")) {
    // The comparison adds 1 for a PDF and 0 for anything else, since logs lie in the same folder.
    // Counting from the folder's side finds a file that no row names, which the loop above cannot
    // see.
    files += entry.path().extension() == ".pdf";
  }
  EXPECT_EQ(files, 4u) << "a file too many, or one written over";
}

// A null home and an empty one are treated alike: the folders become relative to the working
// directory.
TEST(StationInfo, DefaultFoldersWithoutHome) {
  EXPECT_EQ(default_station_info(nullptr).default_watch_dir, "./QuorvaneScan/RawWatch");
  EXPECT_EQ(default_station_info("").default_output_dir, "./QuorvaneScan/Output");
}

}  // namespace
}  // namespace qv
