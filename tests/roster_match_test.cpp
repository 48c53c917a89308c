#include "roster/match.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv::roster {
namespace {

// Halls shaped like real lists: a few hundred sequential roll numbers each.
std::vector<Candidate> halls() {
  std::vector<Candidate> list;
  char buf[32];
  const auto hall = [&](const char* format, int first, int last) {
    for (int i = first; i <= last; ++i) {
      std::snprintf(buf, sizeof buf, format, i);
      list.push_back({buf, ""});
    }
  };
  hall("21BCE%d", 1001, 1240);
  hall("2023EE-%03d", 1, 300);
  hall("2022BIO-%d", 1101, 1300);
  hall("22MEC%04d", 301, 400);
  hall("2300%d", 41201, 41400);
  return list;
}

const std::vector<Candidate>& list() {
  static const std::vector<Candidate> candidates = halls();
  return candidates;
}

const CandidateIndex& index() {
  static const CandidateIndex built(list());
  return built;
}

// A confident character with nothing else weighed, or with the given alternatives.
CharChoice sure(char c, std::vector<std::pair<char, float>> alternatives = {}) {
  return {c, 93.0F, std::move(alternatives)};
}

// Every character of `text` confident, but for the one at `place`.
std::vector<CharChoice> characters(std::string_view text, std::size_t place = std::string::npos,
                                   CharChoice at_place = {}) {
  std::vector<CharChoice> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(i == place ? at_place : sure(text[i], {{'#', 2.0F}}));
  }
  return out;
}

std::string roll_of(const Match& m, std::size_t rank) {
  return rank < m.ranked.size() ? list()[m.ranked[rank].index].roll_number : "";
}

bool ranks(const Match& m, std::string_view roll) {
  for (std::size_t r = 0; r < m.ranked.size(); ++r) {
    if (roll_of(m, r) == roll) return true;
  }
  return false;
}

TEST(RosterMatch, ReadsAgainstHallsOfSequentialNumbers) {
  const struct {
    const char* what;
    RollRead read;
    // The first ranked candidate; nullptr when none is close, "" when ties make it any of a
    // few (checked in the tests below).
    const char* best;
    bool certain;
  } cases[] = {
      {"exact read, nothing known of its characters", {"21BCE1043", {}, false}, "21BCE1043", true},
      {"exact confident read: the neighbours need a slip nothing weighed",
       {"21BCE1043", characters("21BCE1043"), false},
       "21BCE1043",
       true},
      {"exact read with hyphen", {"2023EE-017", {}, false}, "2023EE-017", true},
      {"lower case read", {"2022bio-1190", {}, false}, "2022BIO-1190", true},
      {"lost hyphen", {"2023EE017", {}, false}, "2023EE-017", true},
      {"B read as 8, by its twin alone", {"218CE1043", {}, false}, "21BCE1043", true},
      {"B read as 8, the engine weighed B",
       {"218CE1043", characters("218CE1043", 2, {'8', 71.0F, {{'B', 64.0F}}}), true},
       "21BCE1043",
       true},
      {"B read as 8, the reader in doubt without saying where",
       {"218CE1043", {}, true},
       "21BCE1043",
       false},
      {"1 read as I where the hall's numbers never differ",
       {"21BCEI043", {}, false},
       "21BCE1043",
       true},
      // The O is where the hall's numbers differ: 21BCE1143 needs a plain slip there, which is
      // only 0.65 of a slip more than the twin 21BCE1043 needs.
      {"0 read as O where the hall's numbers differ", {"21BCE1O43", {}, false}, "21BCE1043", false},
      {"B and I read as 8 and 1", {"202281O-1190", {}, false}, "2022BIO-1190", true},
      {"a figure weighed for a place matches a neighbour: not certain",
       {"21BCE1043", characters("21BCE1043", 8, sure('3', {{'8', 55.0F}})), false},
       "21BCE1043",
       false},
      {"an unsure figure could be any neighbour's",
       {"21BCE1043", characters("21BCE1043", 7, {'4', 31.0F, {}}), false},
       "21BCE1043",
       false},
      {"the reader in doubt about an exact read of a listed number",
       {"21BCE1043", {}, true},
       "21BCE1043",
       false},
      {"the reader in doubt, its characters showing no doubt",
       {"21BCE1043", characters("21BCE1043"), true},
       "21BCE1043",
       false},
      {"characters that do not line up with the text are not used",
       {"218CE1043", characters("218CE104"), false},
       "21BCE1043",
       true},
      {"a lost figure", {"22MEC031", {}, false}, "", false},
      {"an extra figure", {"21BCE10433", {}, false}, "21BCE1043", false},
      {"a wrong figure nothing weighed, no candidate exact", {"21BCE1943", {}, false}, "", false},
      {"garbage", {"-Q-3", {}, false}, nullptr, false},
      {"empty", {"", {}, false}, nullptr, false},
      {"far from every hall", {"99XYZ7777", {}, false}, nullptr, false},
  };
  for (const auto& c : cases) {
    const Match m = match(index(), c.read);
    if (c.best == nullptr) {
      EXPECT_TRUE(m.ranked.empty()) << c.what << ": " << roll_of(m, 0);
    } else if (*c.best) {
      ASSERT_FALSE(m.ranked.empty()) << c.what;
      EXPECT_EQ(roll_of(m, 0), c.best) << c.what;
    }
    EXPECT_EQ(m.certain, c.certain) << c.what << " (best " << roll_of(m, 0) << ")";
    EXPECT_LE(m.ranked.size(), 3u) << c.what;
    for (std::size_t r = 1; r < m.ranked.size(); ++r) {
      EXPECT_LE(m.ranked[r - 1].cost, m.ranked[r].cost) << c.what;
    }
  }
}

TEST(RosterMatch, LostOrWrongFiguresRankTheRightCandidateButStayUncertain) {
  const Match lost = match(index(), {"22MEC031", {}, false});
  EXPECT_TRUE(ranks(lost, "22MEC0311")) << roll_of(lost, 0) << " " << roll_of(lost, 1);
  EXPECT_FALSE(lost.certain);

  const Match wrong = match(index(), {"21BCE1943", {}, false});
  EXPECT_TRUE(ranks(wrong, "21BCE1043")) << roll_of(wrong, 0);
  EXPECT_FALSE(wrong.certain);
}

// 230041298's cover read as 230041294, which is also on the list. With any sign from the engine
// that the 4 was in doubt the read is not certain and another candidate is offered within a
// slip; when the engine weighed the 8, that one is 230041298.
TEST(RosterMatch, APlainSlipOntoANeighbourIsNotCertainlyTheNeighbour) {
  const struct {
    const char* what;
    RollRead read;
    const char* offered;  // must be ranked, or "" when any digit is as likely
  } cases[] = {
      {"the engine weighed an 8",
       {"230041294", characters("230041294", 8, sure('4', {{'8', 30.0F}})), false},
       "230041298"},
      {"the engine was unsure of the 4",
       {"230041294", characters("230041294", 8, {'4', 42.0F, {}}), false},
       ""},
      {"the reader was in doubt", {"230041294", {}, true}, ""},
  };
  for (const auto& c : cases) {
    const Match m = match(index(), c.read);
    EXPECT_FALSE(m.certain) << c.what;
    ASSERT_GE(m.ranked.size(), 2u) << c.what;
    EXPECT_EQ(roll_of(m, 0), "230041294") << c.what;
    EXPECT_LT(m.ranked[1].cost, 1.0F) << c.what;
    if (*c.offered) {
      EXPECT_EQ(roll_of(m, 1), c.offered) << c.what;
    }
  }
  // With no sign at all the read cannot be told from a good read of 230041294.
  EXPECT_TRUE(match(index(), {"230041294", characters("230041294"), false}).certain);
}

TEST(RosterMatch, CostsInPlainSlips) {
  const struct {
    const char* what;
    const char* candidate;
    RollRead read;
    float cost;
  } cases[] = {
      {"exact", "21BCE1043", {"21BCE1043", {}, false}, 0.0F},
      {"a wrong figure", "21BCE1043", {"21BCE1046", {}, false}, 1.0F},
      {"a lost figure", "21BCE1043", {"21BCE143", {}, false}, 1.0F},
      {"an extra figure", "21BCE1043", {"21BCE10473", {}, false}, 1.0F},
      {"a wrong figure and a lost one", "21BCE1043", {"21BCE106", {}, false}, 2.0F},
  };
  for (const auto& c : cases) {
    const CandidateIndex one(std::vector<Candidate>{{c.candidate, ""}});
    const Match m = match(one, c.read);
    ASSERT_EQ(m.ranked.size(), 1u) << c.what;
    EXPECT_FLOAT_EQ(m.ranked[0].cost, c.cost) << c.what;
  }
}

// The cheap steps, each against the one candidate, in the order their costs must keep.
TEST(RosterMatch, CheapStepsCostLessThanAPlainSlip) {
  const CandidateIndex one(std::vector<Candidate>{{"2022BIO-1190", ""}});
  const auto cost = [&](RollRead read) {
    const Match m = match(one, read);
    return m.ranked.empty() ? 99.0F : m.ranked[0].cost;
  };
  const float strongly_weighed =
      cost({"2022BIO-1180", characters("2022BIO-1180", 10, sure('8', {{'9', 90.0F}})), false});
  const float weakly_weighed =
      cost({"2022BIO-1180", characters("2022BIO-1180", 10, sure('8', {{'9', 20.0F}})), false});
  const float faintly_weighed =
      cost({"2022BIO-1180", characters("2022BIO-1180", 10, sure('8', {{'9', 5.0F}})), false});
  const float unsure =
      cost({"2022BIO-1180", characters("2022BIO-1180", 10, {'8', 20.0F, {}}), false});
  const float lost_hyphen = cost({"2022BIO1190", {}, false});
  const float extra_hyphen = cost({"2022-BIO-1190", {}, false});
  const float twin = cost({"20228IO-1190", {}, false});
  const float two_twins = cost({"202281O-1190", {}, false});
  const float lost_doubled = cost({"2022BIO-190", {}, false});

  EXPECT_LT(strongly_weighed, weakly_weighed);
  EXPECT_LT(weakly_weighed, 1.0F);
  EXPECT_FLOAT_EQ(faintly_weighed, 1.0F);  // a faint choice is no sign
  EXPECT_LT(unsure, 1.0F);
  EXPECT_LT(lost_hyphen, twin);
  EXPECT_FLOAT_EQ(lost_hyphen, extra_hyphen);
  EXPECT_LT(two_twins, 1.0F);
  EXPECT_LT(lost_doubled, 1.0F);
  EXPECT_GT(lost_doubled, two_twins);
}

TEST(RosterMatch, TiesAndEmptyLists) {
  const CandidateIndex empty(std::vector<Candidate>{});
  EXPECT_EQ(empty.size(), 0u);
  const Match none = match(empty, {"21BCE1043", {}, false});
  EXPECT_TRUE(none.ranked.empty());
  EXPECT_FALSE(none.certain);

  // The same number twice (a list put together by hand): both offered, neither certain.
  const CandidateIndex twice(
      std::vector<Candidate>{{"21BCE1043", "A"}, {"21BCE1001", "B"}, {"21BCE1043", "C"}});
  const Match both = match(twice, {"21BCE1043", {}, false});
  ASSERT_GE(both.ranked.size(), 2u);
  EXPECT_EQ(both.ranked[0].index, 0u);
  EXPECT_EQ(both.ranked[1].index, 2u);
  EXPECT_FALSE(both.certain);

  // One number that is a prefix of another.
  const CandidateIndex prefix(std::vector<Candidate>{{"2023EE-01", ""}, {"2023EE-017", ""}});
  const Match short_one = match(prefix, {"2023EE-01", {}, false});
  ASSERT_FALSE(short_one.ranked.empty());
  EXPECT_EQ(short_one.ranked[0].index, 0u);
  EXPECT_TRUE(short_one.certain);
}

}  // namespace
}  // namespace qv::roster
