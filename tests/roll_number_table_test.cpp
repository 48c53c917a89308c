// The roll-number reader on photographed covers (tests/fixtures/make_camera_pages.sh): every
// cover of every draw read as the station reads it, the reads printed with their tally of
// right, uncertain and wrong. A suite of its own: it reads 240 photographs, which the address
// sanitizer build leaves to the regular run.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "barcode/code_reader.h"
#include "barcode/roll_number.h"
#include "station/candidates.h"
#include "support/images.h"
#include "support/page_fixtures.h"

namespace qv {
namespace {

struct Tally {
  int right = 0, right_uncertain = 0, wrong_uncertain = 0, wrong = 0, none = 0, total = 0;

  void add(const Tally& t) {
    right += t.right, right_uncertain += t.right_uncertain, wrong_uncertain += t.wrong_uncertain;
    wrong += t.wrong, none += t.none, total += t.total;
  }
  void print(const char* what) const {
    std::printf(
        "%s: right %d, right but uncertain %d, wrong and uncertain %d, wrong %d, none %d "
        "of %d\n",
        what, right, right_uncertain, wrong_uncertain, wrong, none, total);
  }
};

// Every cover is photographed in several draws (tests/fixtures/make_camera_pages.sh: its own
// sensor noise, a turn and a blur a little off the shot's). The reader's thresholds were set
// on draws 0 to 2; draws 3 and 4 were kept apart and only checked. Both hold the same bar.
constexpr std::array<int, 3> kTuningDraws = {0, 1, 2};
constexpr std::array<int, 2> kHeldOutDraws = {3, 4};

// Reads every cover of `draws` listed in `list` (tests/fixtures/make_camera_pages.sh) as the
// station does, prints each read and the tally of each draw and of them all, and checks what
// holds for every cover: no code caption or date is taken for a roll number, and every
// uncertain read shows its line.
// The hall's candidate list of `list`: every roll number printed on its covers with the ones
// around it in the hall's sequence (its last run of digits counted 15 down and 15 up), so that
// each printed roll number has neighbours one digit away; names in Latin and Devanagari.
std::shared_ptr<const BatchCandidates> hall_list(const std::string& list) {
  std::set<std::string> printed;
  for (const auto& row : test::camera_page_rows(list)) printed.insert(row.at(1));
  const char* names[] = {"Asha Rao", "राहुल शर्मा", "Meera Iyer", "अनीता देवी", "Vikram Singh"};
  std::vector<Candidate> candidates;
  std::set<std::string> listed;
  for (const std::string& roll : printed) {
    const std::size_t end = roll.find_last_of("0123456789") + 1;
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(roll[start - 1]))) --start;
    const long number = std::stol(roll.substr(start, end - start));
    const std::size_t width = end - start;
    for (long n = std::max(0L, number - 15); n <= number + 15; ++n) {
      std::string digits = std::to_string(n);
      if (digits.size() > width) continue;
      digits.insert(0, width - digits.size(), '0');
      const std::string candidate = roll.substr(0, start) + digits + roll.substr(end);
      if (listed.insert(candidate).second) {
        candidates.push_back({candidate, names[candidates.size() % std::size(names)]});
      }
    }
  }
  return std::make_shared<const BatchCandidates>("hall", std::move(candidates));
}

template <std::size_t N>
Tally read_cover_table(const std::string& list, const std::array<int, N>& draws,
                       std::shared_ptr<const BatchCandidates> hall = nullptr) {
  const RollMatcher match = candidate_matcher(hall);
  std::map<int, Tally> by_draw;
  for (int d : draws) by_draw[d];
  for (const auto& row : test::camera_page_rows(list)) {
    EXPECT_EQ(row.size(), 6u);
    if (row.size() != 6) continue;
    const std::string& file = row[0];
    const std::string& expected = row[1];
    const int draw = std::stoi(row[5]);
    if (!by_draw.contains(draw)) continue;
    Tally& tally = by_draw[draw];
    const DecodedPage page = test::decode(test::camera_page_dir() / file);
    const auto code = detect_code(page.grey());
    RollNumberRead read =
        read_roll_number(page.grey(), code ? OptText(code->text) : std::nullopt, RollRegion{},
                         kRollLineTimeLimit, code ? std::optional(code->box) : std::nullopt);
    if (match && read.roll_number) {
      const RollDecision decision = match(read);
      read.roll_number = decision.roll_number;
      read.uncertain = decision.uncertain;
    }
    const std::string got = read.roll_number.value_or("");
    const char* verdict = nullptr;
    if (got.empty()) {
      ++tally.none;
      verdict = "none";
    } else if (got == expected) {
      ++(read.uncertain ? tally.right_uncertain : tally.right);
      verdict = read.uncertain ? "right, uncertain" : "right";
    } else {
      ++(read.uncertain ? tally.wrong_uncertain : tally.wrong);
      verdict = read.uncertain ? "wrong, uncertain" : "WRONG";
    }
    ++tally.total;
    std::printf("%-17s %-16s %-8s %-16s %-16s %s\n", file.c_str(), row[2].c_str(), row[3].c_str(),
                expected.c_str(), got.c_str(), verdict);
    const std::string code_text = code ? code->text : "";
    EXPECT_TRUE(got.empty() || (code_text.find(got) == std::string::npos && got != "12-03-2024"))
        << file << ": the code's caption or the date was taken for the roll number";
    if (read.uncertain && read.roll_number) {
      EXPECT_TRUE(read.line) << file << ": no line to show";
    }
  }
  Tally all;
  for (const auto& [draw, tally] : by_draw) {
    EXPECT_GT(tally.total, 0) << list << " has no cover of draw " << draw;
    tally.print(("draw " + std::to_string(draw)).c_str());
    all.add(tally);
  }
  all.print("all these draws");
  return all;
}

// Printed covers photographed as a camera does (six fonts, serif and sans; turned, blurred,
// unevenly lit, dim), roll numbers mixing letters and digits with every look-alike pair, a
// code on every third cover (interleaved 2 of 5 with its digits printed under the bars, or
// Code 128), a date beside the roll number. In no draw is a wrong read left unmarked, and over
// the draws at least 80 % are read right and certain: 61 of 72 (85 %) on the tuning draws, 39
// of 48 (81 %) on the held-out ones. Most of the rest are FreeSerif covers, whose 1 is a bar
// with ends as even as an I's at these 20-pixel capitals: a 1 shaped like an I is left in
// doubt, as an I read for a 1 is shaped the same.
constexpr int kLeastRightAndCertainPercent = 80;

void expect_covers_hold(const Tally& tally) {
  EXPECT_EQ(tally.wrong, 0) << "wrong reads with full confidence";
  EXPECT_GE(tally.right * 100, tally.total * kLeastRightAndCertainPercent)
      << "fewer than " << kLeastRightAndCertainPercent << " % read right and certain";
}

TEST(RollNumberTable, CameraCoversOnTheTuningDraws) {
  expect_covers_hold(read_cover_table("covers.tsv", kTuningDraws));
}

TEST(RollNumberTable, CameraCoversOnTheHeldOutDraws) {
  expect_covers_hold(read_cover_table("covers.tsv", kHeldOutDraws));
}

// With the hall's list, a read has to be closer to one listed roll number than to any other,
// not right character by character: no cover is named wrongly with confidence in any draw,
// and at least 95 % are named right and certain. The matcher's costs were set on lists alone
// (tests/roster_match_test.cpp), so every draw here is new to it.
TEST(RollNumberTable, CameraCoversWithTheHallList) {
  const Tally tuning = read_cover_table("covers.tsv", kTuningDraws, hall_list("covers.tsv"));
  const Tally held_out = read_cover_table("covers.tsv", kHeldOutDraws, hall_list("covers.tsv"));
  Tally all = tuning;
  all.add(held_out);
  EXPECT_EQ(all.wrong, 0) << "wrong names with full confidence";
  EXPECT_GE(all.right * 100, all.total * 95) << "fewer than 95 % named right and certain";
}

TEST(RollNumberTable, TwinsSideBySideWithTheHallList) {
  const Tally tuning = read_cover_table("twins.tsv", kTuningDraws, hall_list("twins.tsv"));
  const Tally held_out = read_cover_table("twins.tsv", kHeldOutDraws, hall_list("twins.tsv"));
  Tally all = tuning;
  all.add(held_out);
  EXPECT_EQ(all.wrong, 0) << "wrong names with full confidence";
}

// The same covers with harder roll numbers: look-alikes side by side (O0I1, 1I1, 5S), a 1
// among letters and an O or an I among digits, where the engine's sense of what follows what
// misleads it most. Many are left uncertain, as they should be; in no draw is one read wrong
// with confidence.
void expect_twins_hold(const Tally& tally) {
  EXPECT_EQ(tally.wrong, 0) << "wrong reads with full confidence";
  EXPECT_GT(tally.right, 0);
}

TEST(RollNumberTable, TwinsSideBySideOnTheTuningDraws) {
  expect_twins_hold(read_cover_table("twins.tsv", kTuningDraws));
}

TEST(RollNumberTable, TwinsSideBySideOnTheHeldOutDraws) {
  expect_twins_hold(read_cover_table("twins.tsv", kHeldOutDraws));
}

}  // namespace
}  // namespace qv
