// A batch's candidate list in a real database file: kept in the list's order, replaced whole,
// refused whole (the old list staying) when a roll number is listed twice or the batch is
// unknown, and still there when the database is opened again.

#include "db/candidate_store.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

// Each test works on a database file in its own temporary directory, through the one connection in
// db_. SetUp opens it, add_batch writes the rows that lists belong to, and listed reads a list
// back, so the tests compare what the database holds. Calling open again in the middle of a test
// shows what has reached the file.
class CandidateStore : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    // The old connection is closed first, so what is read afterwards comes through a new one
    // alone.
    db_.reset();
    auto conn = open_station_database(path_);
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_ = std::make_unique<Database>(std::move(*conn));
  }

  void add_batch(const std::string& id) {
    Batch b;
    b.id = id;
    b.name = "Hall " + id;
    b.watch_dir = "/w";
    b.output_dir = "/o";
    b.created_at = "2027-01-05T10:00:00+00:00";
    ASSERT_TRUE(insert_batch(*db_, b).ok());
  }

  std::vector<Candidate> listed(const std::string& batch_id) {
    auto list = list_candidates(*db_, batch_id);
    EXPECT_TRUE(list.ok()) << list.error().full_text();
    // A failed read has already failed the test; the empty list lets the caller go on without
    // dereferencing an error.
    return list.ok() ? *list : std::vector<Candidate>{};
  }

  // The order matters: path_ is built from dir_, and destruction runs backwards, so the database
  // closes before dir_ goes.
  test::TempDir dir_;
  std::string path_ = dir_ / "scanner.db";
  std::unique_ptr<Database> db_;
};

TEST_F(CandidateStore, KeptInOrderReplacedWholeAndKeptAcrossOpening) {
  add_batch("b1");
  add_batch("b2");
  EXPECT_TRUE(listed("b1").empty());
  EXPECT_EQ(*get_candidate_list_source(*db_, "b1"), std::nullopt);

  // Sorted neither by roll number nor by name, so a list read back in key order would differ.
  const std::vector<Candidate> first = {
      {"21BCE1003", "Asha Rao"}, {"21BCE1001", "राहुल शर्मा"}, {"21BCE1002", ""}};
  ASSERT_TRUE(
      replace_candidates(*db_, {"b1", "/lists/hall-1.csv", "2027-01-05T10:01:00+00:00"}, first)
          .ok());
  ASSERT_TRUE(replace_candidates(*db_, {"b2", "/lists/hall-2.csv", "2027-01-05T10:02:00+00:00"},
                                 {{"2023EE-001", "Meera"}})
                  .ok());
  EXPECT_EQ(listed("b1"), first) << "not in the list's order";

  const std::vector<Candidate> second = {{"21BCE1240", "Vikram"}};
  ASSERT_TRUE(
      replace_candidates(*db_, {"b1", "/lists/hall-1b.csv", "2027-01-05T10:03:00+00:00"}, second)
          .ok());
  open();
  EXPECT_EQ(listed("b1"), second);
  EXPECT_EQ(listed("b2"), (std::vector<Candidate>{{"2023EE-001", "Meera"}}));
  const auto source = get_candidate_list_source(*db_, "b1");
  ASSERT_TRUE(source.ok() && *source);
  EXPECT_EQ((*source)->file_path, "/lists/hall-1b.csv");
  EXPECT_EQ((*source)->attached_at, "2027-01-05T10:03:00+00:00");
}

TEST_F(CandidateStore, ARefusedListLeavesTheOldOne) {
  add_batch("b1");
  const std::vector<Candidate> kept = {{"21BCE1001", "Asha"}};
  ASSERT_TRUE(replace_candidates(*db_, {"b1", "/a.csv", "t1"}, kept).ok());

  // The first of the two equal rows is valid by itself; the checks below show that it does not
  // stay and that the old list is not lost.
  const auto twice =
      replace_candidates(*db_, {"b1", "/b.csv", "t2"}, {{"21BCE1005", "A"}, {"21BCE1005", "B"}});
  EXPECT_FALSE(twice.ok()) << "a roll number listed twice was stored";
  const auto unknown = replace_candidates(*db_, {"nope", "/c.csv", "t3"}, {{"X12345", ""}});
  EXPECT_FALSE(unknown.ok()) << "a list stored for no batch";

  EXPECT_EQ(listed("b1"), kept);
  EXPECT_EQ((*get_candidate_list_source(*db_, "b1"))->file_path, "/a.csv");
  EXPECT_TRUE(listed("nope").empty());
}

}  // namespace
}  // namespace qv::db
