/*
 * Feeds byte strings and files to the candidate list reader and checks what comes back: pairs of
 * roll number and name, or an error whose message points at the file and, where there is one, the
 * line. Accepted and refused inputs sit in tables, and each case carries a label that is printed
 * when it fails. The header label tests settle which cells count as roll or name headings, which
 * the column choices expected in the first table agree with. The tests share only a helper and
 * constants, so they can run in any order.
 */
#include "roster/candidate_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::roster {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;  // roll number, name

// Reduces candidates to pairs so that a whole result compares with a braced table in one step.
// Order and repeats are kept, so rows that come back in another order fail the test too.
Rows rows_of(const std::vector<Candidate>& candidates) {
  Rows rows;
  for (const auto& c : candidates) rows.emplace_back(c.roll_number, c.name);
  return rows;
}

// "आशा वर्मा" and "कुमार" in UTF-8.
const std::string kAsha =
    "\xe0\xa4\x86\xe0\xa4\xb6\xe0\xa4\xbe \xe0\xa4\xb5\xe0\xa4\xb0\xe0\xa5\x8d"
    "\xe0\xa4\xae\xe0\xa4\xbe";
const std::string kKumar = "\xe0\xa4\x95\xe0\xa5\x81\xe0\xa4\xae\xe0\xa4\xbe\xe0\xa4\xb0";

TEST(RosterCandidateList, ReadsTheShapesSpreadsheetsExport) {
  const struct {
    const char* what;
    // A hex escape takes in as many hex digits as follow it, so a literal must be split where the
    // next character is a digit or a letter from A to F. That is why "\xa0" and "21BCE1002" are
    // separate pieces below, while "\xBFRoll" can stay whole.
    std::string bytes;
    // An empty name stands for an empty cell as well as for no name column. In the case with the
    // heading "Name, as printed" the name is expected empty although the row holds "Verma, Asha",
    // because that heading is not taken as a name label. Its comma is inside quotes, so the
    // semicolon is the separator.
    Rows expected;
  } cases[] = {
      {"comma, LF, header",
       "Roll No,Name\n21BCE1001,Asha Verma\n21BCE1002,Kiran Rao\n",
       {{"21BCE1001", "Asha Verma"}, {"21BCE1002", "Kiran Rao"}}},
      {"byte order mark, CRLF, semicolons",
       "\xEF\xBB\xBFRoll Number;Candidate Name\r\n21BCE1001;Asha\r\n21BCE1002;Kiran\r\n",
       {{"21BCE1001", "Asha"}, {"21BCE1002", "Kiran"}}},
      {"tabs",
       "Enrolment Number\tStudent Name\n2023EE-001\tAsha\n2023EE-002\t\n",
       {{"2023EE-001", "Asha"}, {"2023EE-002", ""}}},
      {"no header: every row a candidate, no names, upper-cased and trimmed",
       "21bce1001,Asha\n  21BCE1002 ,Kiran\n",
       {{"21BCE1001", ""}, {"21BCE1002", ""}}},
      {"quoted separators, escaped quotes and a line break inside quotes",
       "Roll No,Name\n21BCE1001,\"Verma, Asha\"\n21BCE1002,\"Kiran \"\"KR\"\" Rao\"\n"
       "\"21BCE1003\",\"Ravi\nKumar\"\n",
       {{"21BCE1001", "Verma, Asha"},
        {"21BCE1002", "Kiran \"KR\" Rao"},
        {"21BCE1003", "Ravi\nKumar"}}},
      {"name column first", "Name,Reg. No\nAsha,22MEC0311\n", {{"22MEC0311", "Asha"}}},
      {"serial number column before the roll column",
       "S.No,Roll No.,Name,Hall\n1,21BCE1001,Asha,H3\n",
       {{"21BCE1001", "Asha"}}},
      {"a name header alone: roll numbers in the first other column",
       "Name,Number\nAsha,21BCE1001\n",
       {{"21BCE1001", "Asha"}}},
      {"a name header beside an unknown one: roll numbers in the first column",
       "Number,Name\n21BCE1001,Asha\n",
       {{"21BCE1001", "Asha"}}},
      {"Devanagari names kept as written",
       "Seat No,Name\n230041294," + kAsha + "\n230041298," + kKumar + "\n",
       {{"230041294", kAsha}, {"230041298", kKumar}}},
      {"blank lines, empty rows and white space (no-break space too) skipped",
       "\nRoll No,Name\n\n21BCE1001,Asha\n,,\n   \n\xc2\xa0"
       "21BCE1002\xc2\xa0, Kiran \n\n",
       {{"21BCE1001", "Asha"}, {"21BCE1002", "Kiran"}}},
      {"semicolons split the first line into more fields than commas",
       "Roll No;Name;Hall\n21BCE1001;Verma, Asha;H3\n",
       {{"21BCE1001", "Verma, Asha"}}},
      {"quotes respected when telling the separator",
       "\"Roll No\";\"Name, as printed\"\n\"21BCE1001\";\"Verma, Asha\"\n",
       {{"21BCE1001", ""}}},
      {"lone CR line ends and no line end at the end",
       "Roll No,Name\r21BCE1001,Asha\r21BCE1002,Kiran",
       {{"21BCE1001", "Asha"}, {"21BCE1002", "Kiran"}}},
      {"a single column", "2023EE-001\n2023EE-002\n", {{"2023EE-001", ""}, {"2023EE-002", ""}}},
      {"rows shorter than the header",
       "Name,Roll No\nAsha,21BCE1001\n,21BCE1002\n",
       {{"21BCE1001", "Asha"}, {"21BCE1002", ""}}},
  };
  // A refusal ends the test at once, because the rows may be read only from a successful result. A
  // wrong list is merely recorded, and the remaining cases still run.
  for (const auto& c : cases) {
    auto got = read_candidate_list(c.bytes, "hall.csv");
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().full_text();
    EXPECT_EQ(rows_of(*got), c.expected) << c.what;
  }
}

TEST(RosterCandidateList, RefusalsNameTheFileAndTheLine) {
  std::string too_many = "Roll No\n";
  for (int i = 0; i <= 10'000; ++i) too_many += "R" + std::to_string(100000 + i) + "\n";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> said;  // each must be in the message
  } errors[] = {
      {"not UTF-8",
       "Roll No,Name\n21BCE1001,Asha\n21BCE1002,K\xffran\n",
       {"hall.csv, line 3:", "UTF-8"}},
      {"not UTF-8 after CRLF line ends and a byte order mark",
       "\xEF\xBB\xBFRoll No,Name\r\n21BCE1001,\xe0\xa4\r\n",
       {"hall.csv, line 2:", "UTF-8"}},
      {"a space inside a roll number",
       "Roll No,Name\n21BCE1001,Asha\n21BCE 1002,Kiran\n",
       {"hall.csv, line 3:", "21BCE 1002", "letters, digits and hyphens"}},
      {"a slash", "21BCE/1001\n", {"hall.csv, line 1:", "letters, digits and hyphens"}},
      {"Devanagari digits", "Roll No\n\xe0\xa5\xa8\xe0\xa5\xa7\n", {"hall.csv, line 2:"}},
      {"the same roll number twice, case and spaces aside",
       "Roll No,Name\n21BCE1001,Asha\n21BCE1002,Kiran\n 21bce1001 ,Ravi\n",
       {"hall.csv, line 4:", "21BCE1001", "line 2"}},
      {"lines counted across a line break inside quotes",
       "Roll No,Name\n21BCE1001,\"Asha\r\nVerma\"\r\n\r\n21BCE1001,Ravi\r\n",
       {"hall.csv, line 5:", "line 2"}},
      {"a row with a name but no roll number",
       "Roll No,Name\n21BCE1001,Asha\n,Kiran\n",
       {"hall.csv, line 3:", "no roll number"}},
      {"a quote never closed",
       "Roll No,Name\n21BCE1001,Asha\n21BCE1002,\"Kiran\n21BCE1003,Ravi\n",
       {"hall.csv, line 3:", "quote"}},
      {"a quote inside an unquoted field",
       "Roll No,Name\n21BCE1001,As\"ha\n",
       {"hall.csv, line 2:", "quote"}},
      {"an empty file", "", {"hall.csv", "no roll numbers"}},
      {"a byte order mark and blank lines only",
       "\xEF\xBB\xBF\r\n\r\n",
       {"hall.csv", "no roll numbers"}},
      {"a header only", "Roll No,Name\r\n", {"hall.csv", "no roll numbers"}},
      {"more than 10 000 candidates", too_many, {"hall.csv, line 10002:", "more than 10000"}},
  };
  for (const auto& e : errors) {
    auto got = read_candidate_list(e.bytes, "hall.csv");
    ASSERT_FALSE(got.ok()) << e.what;
    for (const auto& part : e.said) {
      EXPECT_NE(got.error().message.find(part), std::string::npos)
          << e.what << ": '" << got.error().message << "' lacks '" << part << "'";
    }
  }
}

// The accepting side of the limit: exactly 10,000 rows pass, where the table of refusals has one
// more. Numbering starts at 100000, so the last row is R109999.
TEST(RosterCandidateList, TenThousandCandidatesAreTheMost) {
  std::string list = "Roll No\r\n";
  for (int i = 0; i < 10'000; ++i) list += "R" + std::to_string(100000 + i) + "\r\n";
  auto got = read_candidate_list(list, "big.csv");
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  ASSERT_EQ(got->size(), 10'000u);
  EXPECT_EQ(got->back().roll_number, "R109999");
}

// Near misses matter as much as hits: "Reg" and "Candidate" alone are no labels, though "Reg. No"
// and "Candidate ID" are. "S.No" must be neither, or a serial number column could be taken for the
// roll numbers.
TEST(RosterCandidateList, HeaderLabels) {
  const struct {
    const char* cell;
    bool roll;
    bool name;
  } cases[] = {
      {"Roll No", true, false},
      {"Roll No.", true, false},
      {"ROLL NUMBER", true, false},
      {"roll", true, false},
      {"Roll #", true, false},
      {"Enrollment No", true, false},
      {"Enrolment Number", true, false},
      {"Registration No", true, false},
      {"Reg. No", true, false},
      {"Candidate ID", true, false},
      {"Seat No", true, false},
      {"Student Roll No", true, false},
      {"Hall Ticket No", true, false},
      {"Roll_No", true, false},
      {"Name", false, true},
      {"Candidate Name", false, true},
      {"student name", false, true},
      {"Name of the Candidate", false, true},
      {"S.No", false, false},
      {"Sr. No", false, false},
      {"Reg", false, false},
      {"Candidate", false, false},
      {"Hall", false, false},
      {"21BCE1001", false, false},
      {"Exam ID", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_roll_label(c.cell), c.roll) << "'" << c.cell << "'";
    EXPECT_EQ(is_name_label(c.cell), c.name) << "'" << c.cell << "'";
  }
}

TEST(RosterCandidateList, ReadsAFileAndNamesItWhenItCannot) {
  test::TempDir dir;
  const auto path = dir / "hall-3.csv";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. Binary mode keeps the CR LF pairs as written on platforms that
  // translate line ends.
  std::ofstream(path, std::ios::binary) << "Roll No,Name\r\n21BCE1001,Asha\r\n21BCE 2,Kiran\r\n";
  auto refused = read_candidate_list_file(path);
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can match only at the start, so the message must begin
  // with the bare file name, without its directory.
  EXPECT_EQ(refused.error().message.rfind("hall-3.csv, line 3:", 0), 0u) << refused.error().message;

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "Roll No,Name\n21BCE1001,Asha\n";
  auto read = read_candidate_list_file(path);
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(rows_of(*read), (Rows{{"21BCE1001", "Asha"}}));

  auto missing = read_candidate_list_file(dir / "absent.csv");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("absent.csv"), std::string::npos);
  // The underlying failure must travel with the error, besides the file name in the message.
  EXPECT_TRUE(missing.error().cause.has_value());
}

}  // namespace
}  // namespace qv::roster
