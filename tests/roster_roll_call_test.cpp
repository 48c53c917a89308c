/*
 * Checks how a candidate list and the finished booklets are joined into a roll call, and how that
 * is written as CSV. The tests follow the data backwards: first the joined rows and counts, then
 * their text, then how a booklet gets its roll number, and last how stored booklets become the
 * input of the join. Roll numbers are compared without regard to case or surrounding spaces, while
 * booklet identifiers are shown as they were given. The only shared state is a constant list.
 */
#include "roster/roll_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::roster {
namespace {

// Listed candidates appear in the roll call in this order. The quotes and the comma in the names
// are there for the CSV test, which must escape the former and not split at the latter.
const std::vector<Candidate> kList = {
    {"21BCE1001", "Asha \"Ash\" Verma"},
    {"21BCE1002", "Kiran Rao"},
    {"21BCE1003", ""},
    {"21BCE1004", "Ravi, Kumar"},
};

TEST(RosterRollCall, RowsAndCounts) {
  const std::vector<FinishedBooklet> booklets = {
      {"21BCE1002", "21BCE1002", "21BCE1002.pdf"},
      {"21BCE1001", " 21bce1001 ", "21BCE1001.pdf"},
      {"BOOKLET-003", std::nullopt, "BOOKLET-003.pdf"},
      {"21BCE9999", "21BCE9999", "21BCE9999.pdf"},
      {"21BCE1002-2", "21BCE1002", "21BCE1002-2.pdf"},
      {"Meera Iyer", "Meera Iyer", "Meera Iyer.pdf"},
      {"21BCE9999-2", "21bce9999", "21BCE9999-2.pdf"},
      {"BOOKLET-008", "  ", "BOOKLET-008.pdf"},
  };
  const RollCall call = roll_call(kList, booklets);

  // Listed candidates come first, then the rows not on the list in the order their first booklet
  // appears. Both 21BCE9999 booklets share one row although they differ in case. The booklets with
  // a missing or blank roll number each keep a row of their own and are not gathered under an
  // empty number.
  const struct {
    const char* roll;
    const char* name;
    RollStatus status;
    std::vector<std::string> booklets;
  } expected[] = {
      {"21BCE1001", "Asha \"Ash\" Verma", RollStatus::scanned, {"21BCE1001"}},
      {"21BCE1002", "Kiran Rao", RollStatus::scanned_twice, {"21BCE1002", "21BCE1002-2"}},
      {"21BCE1003", "", RollStatus::not_scanned, {}},
      {"21BCE1004", "Ravi, Kumar", RollStatus::not_scanned, {}},
      {"", "", RollStatus::not_on_list, {"BOOKLET-003"}},
      {"21BCE9999", "", RollStatus::not_on_list, {"21BCE9999", "21BCE9999-2"}},
      {"MEERA IYER", "", RollStatus::not_on_list, {"Meera Iyer"}},
      {"", "", RollStatus::not_on_list, {"BOOKLET-008"}},
  };
  // Must stop the test on a mismatch, since the loop indexes the expected table by the number of
  // actual rows.
  ASSERT_EQ(call.rows.size(), std::size(expected));
  for (std::size_t i = 0; i < call.rows.size(); ++i) {
    const auto& row = call.rows[i];
    EXPECT_EQ(row.roll_number, expected[i].roll) << "row " << i;
    EXPECT_EQ(row.name, expected[i].name) << "row " << i;
    EXPECT_EQ(row.status, expected[i].status) << "row " << i;
    EXPECT_EQ(row.booklets, expected[i].booklets) << "row " << i;
  }
  // Counts are of rows, not booklets. A candidate scanned twice is also one of the scanned, so
  // scanned and not scanned add up to expected: 2 + 2 = 4. Five booklets lie behind the four rows
  // not on the list.
  EXPECT_EQ(call.counts.expected, 4u);
  EXPECT_EQ(call.counts.scanned, 2u);
  EXPECT_EQ(call.counts.not_scanned, 2u);
  EXPECT_EQ(call.counts.scanned_twice, 1u);
  EXPECT_EQ(call.counts.not_on_list, 4u);
}

TEST(RosterRollCall, EmptyListOrNoBooklets) {
  const RollCall nothing_scanned = roll_call(kList, {});
  EXPECT_EQ(nothing_scanned.counts.expected, 4u);
  EXPECT_EQ(nothing_scanned.counts.not_scanned, 4u);
  EXPECT_EQ(nothing_scanned.counts.scanned, 0u);
  for (const auto& row : nothing_scanned.rows) EXPECT_EQ(row.status, RollStatus::not_scanned);

  // With no list to check against, a booklet is still reported and not dropped.
  const RollCall no_list = roll_call({}, {{"21BCE1001", "21BCE1001", "a.pdf"}});
  ASSERT_EQ(no_list.rows.size(), 1u);
  EXPECT_EQ(no_list.rows[0].status, RollStatus::not_on_list);
  EXPECT_EQ(no_list.counts.expected, 0u);
  EXPECT_EQ(no_list.counts.not_on_list, 1u);
}

TEST(RosterRollCall, CsvText) {
  const RollCall call = roll_call(kList, {{"21BCE1002", "21BCE1002", "x.pdf"},
                                          {"21BCE1002-2", "21BCE1002", "y.pdf"},
                                          {"21BCE1004", "21BCE1004", "z.pdf"},
                                          {"x\"1", "x\"1", "w.pdf"}});
  // Data fields are quoted even when empty, inner quotes are doubled, and several booklets share
  // one field, joined by semicolons. In the last row the roll number is upper-cased while the
  // identifier keeps its small x.
  EXPECT_EQ(roll_call_csv(call),
            "RollNumber,Name,Status,Booklets\n"
            "\"21BCE1001\",\"Asha \"\"Ash\"\" Verma\",\"not scanned\",\"\"\n"
            "\"21BCE1002\",\"Kiran Rao\",\"scanned twice\",\"21BCE1002;21BCE1002-2\"\n"
            "\"21BCE1003\",\"\",\"not scanned\",\"\"\n"
            "\"21BCE1004\",\"Ravi, Kumar\",\"scanned\",\"21BCE1004\"\n"
            "\"X\"\"1\",\"\",\"not on list\",\"x\"\"1\"\n");
  EXPECT_EQ(roll_call_csv(roll_call({}, {})), "RollNumber,Name,Status,Booklets\n");
}

// A roll number that is not blank wins over the identifier, as in the second 21BCE case. Without
// one, only the manual type falls back to its identifier, so a barcode or sequence label is never
// mistaken for a roll number.
TEST(RosterRollCall, TheRollNumberABookletWasNamedWith) {
  const struct {
    const char* id_type;
    const char* identifier;
    const char* roll_number;
    OptText roll;
  } cases[] = {
      {"roll", "21BCE1001", " 21bce1001 ", "21BCE1001"},
      {"manual", "meera iyer ", "", "MEERA IYER"},
      {"manual", "21BCE1002", "21BCE1003", "21BCE1003"},
      {"barcode", "QV-77", "", std::nullopt},
      {"sequence", "BOOKLET-004", "  ", std::nullopt},
      {"manual", "  ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(booklet_roll(c.id_type, c.identifier, c.roll_number), c.roll) << c.identifier;
  }
  EXPECT_TRUE(booklet_roll_matches({"B", " 21bce1001", "b.pdf"}, "21BCE1001"));
  // A booklet without a roll number matches nothing, not even an empty number.
  EXPECT_FALSE(booklet_roll_matches({"B", std::nullopt, "b.pdf"}, ""));
  EXPECT_FALSE(booklet_roll_matches({"B", "21BCE1002", "b.pdf"}, "21BCE1001"));
}

TEST(RosterRollCall, FinishedBookletsOfTheStore) {
  const auto booklet = [](const char* identifier, const char* id_type, const char* roll,
                          const char* status, OptText path) {
    Booklet b;
    b.identifier = identifier;
    b.id_type = id_type;
    b.roll_number = roll;
    b.status = status;
    b.pdf_path = std::move(path);
    return b;
  };
  // The two rows without a path are the ones expected to drop out. The failed booklet has a path
  // and stays.
  const std::vector<Booklet> rows = {
      booklet("21BCE1001", "roll", "21BCE1001", "ready", "/out/B1/21BCE1001.pdf"),
      booklet("UNREAD-0002", "roll", "", "quarantine", std::nullopt),
      booklet("Meera Iyer", "manual", "", "synced", "/out/B1/Meera Iyer.qvenc"),
      booklet("BOOKLET-004", "sequence", "", "failed", "/out/B1/BOOKLET-004.pdf"),
      booklet("QV-77", "barcode", "21BCE1003", "ready", "/out/B1/QV-77.pdf"),
      booklet("21BCE1004", "roll", "21BCE1004", "scanning", std::nullopt),
  };
  const auto finished = finished_booklets(rows);
  // The typed name keeps its case here; upper-casing is left to the roll call. File names lose
  // their directory but keep their extension.
  const struct {
    const char* identifier;
    OptText roll;
    const char* file;
  } expected[] = {
      {"21BCE1001", "21BCE1001", "21BCE1001.pdf"},
      {"Meera Iyer", "Meera Iyer", "Meera Iyer.qvenc"},
      {"BOOKLET-004", std::nullopt, "BOOKLET-004.pdf"},
      {"QV-77", "21BCE1003", "QV-77.pdf"},
  };
  ASSERT_EQ(finished.size(), std::size(expected));
  for (std::size_t i = 0; i < finished.size(); ++i) {
    EXPECT_EQ(finished[i].identifier, expected[i].identifier) << i;
    EXPECT_EQ(finished[i].roll_number, expected[i].roll) << i;
    EXPECT_EQ(finished[i].file_name, expected[i].file) << i;
  }
  // The store lists booklets newest first; the roll call takes them in the order they were made.
  Booklet older = booklet("21BCE1001", "roll", "21BCE1001", "ready", "/out/B1/21BCE1001.pdf");
  older.created_at = "2027-01-05T10:00:00+00:00";
  Booklet newer = booklet("21BCE1001-2", "roll", "21BCE1001", "ready", "/out/B1/21BCE1001-2.pdf");
  newer.created_at = "2027-01-05T10:05:00+00:00";
  // Passed newest first, expected oldest first. The rows of the table above carry no creation time
  // and must keep their given order, so simply reversing the input would not satisfy both checks.
  const auto ordered = finished_booklets({newer, older});
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].identifier, "21BCE1001");
  EXPECT_EQ(ordered[1].identifier, "21BCE1001-2");
}

}  // namespace
}  // namespace qv::roster
