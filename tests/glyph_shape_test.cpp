// Settling O against 0 and I against 1 by the shapes of their marks, on words that ImageMagick
// prints in the families covers use (DejaVu, Liberation, FreeFont; serif and sans; regular and
// bold), turned a little, blurred and noisy as a camera sees them. The text handed in is what
// an engine leaning on context reads: the shapes must put it right, or at least never make it
// wrong.

#include "barcode/glyph_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSerif.ttf",
};

// `text` printed dark on light paper at `points`, turned by `turn` degrees, blurred and noisy.
// Each piece of text starts at its own x (for characters drawn into each other).
DecodedPage printed(const fs::path& dir, const std::vector<std::pair<int, std::string>>& pieces,
                    const char* font, int points, double turn, double blur) {
  const fs::path file = dir / "word.png";
  std::vector<std::string> args = {"-size",  "520x90",     "xc:#e8e6e0",           "-font",
                                   font,     "-pointsize", std::to_string(points), "-fill",
                                   "#303030"};
  for (const auto& [x, text] : pieces) {
    args.insert(args.end(), {"-annotate", "+" + std::to_string(x) + "+60", text});
  }
  args.insert(args.end(), {"-background", "#e8e6e0", "-rotate", std::to_string(turn), "-blur",
                           "0x" + std::to_string(blur), "-seed", "7", "-attenuate", "0.3", "+noise",
                           "Gaussian", "-colorspace", "gray", file.string()});
  test::magick(args);
  return test::decode(file);
}

DecodedPage printed(const fs::path& dir, const std::string& text, const char* font, int points,
                    double turn, double blur) {
  return printed(dir, {{24, text}}, font, points, turn, blur);
}

struct Case {
  std::string printed;  // on the paper
  std::string read;     // what the engine made of it
};

// True when every character of `got` is what was read or what was printed: the shapes may
// leave a character as read, never make it something else.
bool only_put_right(const std::string& got, const std::string& read, const std::string& truth) {
  if (got.size() != read.size() || got.size() != truth.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != read[i] && got[i] != truth[i]) return false;
  }
  return true;
}

// O and 0 in every font and size: the widths tell them apart whichever way the engine leaned.
// A character is only ever changed to what was printed; the ink may run two characters
// together now and then, or a mark sit between the two widths (it is left as read then), but
// nearly every O and 0 comes out as printed.
TEST(GlyphShape, OAndZeroAreSettledByWidthInEveryFont) {
  const std::vector<Case> cases = {
      {"2022BIO-1190", "2022BI0-1190"},
      {"19ZOO-2051", "19Z00-2051"},
      {"22MEC0311", "22MECO311"},
      {"2023GEO-0616", "2023GE0-O616"},
  };
  test::TempDir dir;
  int twins = 0, settled = 0;
  for (const char* font : kFonts) {
    for (int points : {26, 34}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(font) + " " + std::to_string(points) + " " + c.printed);
        const DecodedPage page = printed(dir.path(), c.printed, font, points, 1.2, 0.8);
        const ShapeCheck check = check_look_alikes(page.grey(), c.read);
        EXPECT_TRUE(only_put_right(check.text, c.read, c.printed)) << check.text;
        for (std::size_t i = 0; i < c.printed.size(); ++i) {
          if (c.printed[i] != 'O' && c.printed[i] != '0') continue;
          ++twins;
          settled += check.text[i] == c.printed[i];
        }
      }
    }
  }
  EXPECT_GE(settled * 10, twins * 9) << settled << " of " << twins << " O and 0 as printed";
}

// Without another digit in the word, each O or 0 is judged against its own height, with a
// wide margin either way: what is settled is settled right.
TEST(GlyphShape, WithoutOtherDigitsOnlyClearMarksAreSettled) {
  test::TempDir dir;
  for (const char* font : kFonts) {
    SCOPED_TRACE(font);
    const DecodedPage page = printed(dir.path(), "OO1-0", font, 30, 1.2, 0.8);
    for (const std::string read : {"001-0", "OO1-O"}) {
      const ShapeCheck check = check_look_alikes(page.grey(), read);
      EXPECT_TRUE(only_put_right(check.text, read, "OO1-0")) << read << " became " << check.text;
    }
  }
}

// I and 1: a 1 read as I is put right in most sans words, whose 1 has a flag or a foot that
// shows (a blurred one may be left as read); in the serif fonts a 1 may pass for an I
// (FreeSerif's does). In every font a character is only ever changed to what was printed,
// and a 1 is never made an I.
TEST(GlyphShape, AOneReadAsIIsPutRightAndNeverTheOtherWay) {
  test::TempDir dir;
  int sans_ones = 0, put_right = 0;
  for (const char* font : kFonts) {
    const bool sans = std::string(font).find("Serif") == std::string::npos;
    for (double turn : {1.8, -1.0}) {
      SCOPED_TRACE(std::string(font) + " turned " + std::to_string(turn));
      const DecodedPage page = printed(dir.path(), "2020ISL-1011", font, 28, turn, 0.7);
      const ShapeCheck ones = check_look_alikes(page.grey(), "2020ISL-I0II");
      EXPECT_TRUE(only_put_right(ones.text, "2020ISL-I0II", "2020ISL-1011")) << ones.text;
      if (sans && ones.matched) {
        sans_ones += 3;
        put_right += static_cast<int>(std::count(ones.text.begin() + 8, ones.text.end(), '1'));
      }
      const ShapeCheck letter = check_look_alikes(page.grey(), "20201SL-1011");
      EXPECT_EQ(letter.text, "20201SL-1011") << "a 1 was made an I";
    }
  }
  EXPECT_GE(put_right * 5, sans_ones * 4) << put_right << " of " << sans_ones << " put right";
}

// An I the engine read as 1 keeps its 1 (a 1 is never made an I), but where its mark has the
// shape of an I (a bar with even ends) the 1 is disputed, never taken as agreed or settled.
TEST(GlyphShape, AOneShapedLikeAnIIsDisputed) {
  test::TempDir dir;
  int disputed = 0;
  for (const char* font : kFonts) {
    SCOPED_TRACE(font);
    const DecodedPage page = printed(dir.path(), "2020ISL-1011", font, 28, 0.6, 0.7);
    const ShapeCheck check = check_look_alikes(page.grey(), "20201SL-1011");
    if (!check.matched) continue;
    EXPECT_EQ(check.text[4], '1');
    EXPECT_NE(check.verdicts[4], ShapeVerdict::agrees);
    EXPECT_NE(check.verdicts[4], ShapeVerdict::corrected);
    disputed += check.verdicts[4] == ShapeVerdict::disputed;
  }
  EXPECT_GE(disputed, 6) << "of " << std::size(kFonts) << " fonts";
}

// A roll number the engine split in two between two figures: one word when the figures keep
// the pitch of the others, two when a word space stands between them; too few pairs of
// figures, or a split beside a letter, tell nothing.
TEST(GlyphShape, FiguresAtOnePitchAreOneWord) {
  test::TempDir dir;
  int joined = 0;
  for (const char* font : kFonts) {
    SCOPED_TRACE(font);
    const DecodedPage one = printed(dir.path(), "RA2011003010123", font, 28, 0.6, 0.7);
    joined += one_word_across(one.grey(), "RA2011003010123", 5);
    const DecodedPage two = printed(dir.path(), "RA201 1003010123", font, 28, 0.6, 0.7);
    EXPECT_FALSE(one_word_across(two.grey(), "RA2011003010123", 5)) << "a word space joined";
  }
  // DejaVu Serif runs its figures' serifs together at this size: its marks do not match.
  EXPECT_GE(joined, 7) << "of " << std::size(kFonts) << " fonts";
  const DecodedPage few = printed(dir.path(), "AB12 3", kFonts[7], 28, 0.0, 0.7);
  EXPECT_FALSE(one_word_across(few.grey(), "AB123", 4)) << "one pair of figures";
  const DecodedPage letter = printed(dir.path(), "2024CS117", kFonts[7], 28, 0.0, 0.7);
  EXPECT_FALSE(one_word_across(letter.grey(), "2024CS117", 4)) << "split beside a letter";
  EXPECT_FALSE(one_word_across(letter.grey(), "2024CS117", 0));
  EXPECT_FALSE(one_word_across(letter.grey(), "2024CS117", 9));
}

// Z and 2 in every font: a Z read as 2 or a 2 read as Z is put right in nearly every word,
// and nothing is ever made wrong.
TEST(GlyphShape, ZAndTwoAreSettledByTheReachOfTheTop) {
  test::TempDir dir;
  int twins = 0, settled = 0;
  for (const char* font : kFonts) {
    for (double turn : {1.2, -1.8}) {
      SCOPED_TRACE(std::string(font) + " turned " + std::to_string(turn));
      const DecodedPage page = printed(dir.path(), "19ZOO-2Z52", font, 28, turn, 0.8);
      for (const std::string read : {"192OO-ZZ52", "19ZOO-2252"}) {
        const ShapeCheck check = check_look_alikes(page.grey(), read);
        EXPECT_TRUE(only_put_right(check.text, read, "19ZOO-2Z52")) << check.text;
        for (std::size_t i : {2u, 6u, 7u}) {
          ++twins;
          settled += check.text[i] == "19ZOO-2Z52"[i];
        }
      }
    }
  }
  EXPECT_GE(settled * 10, twins * 9) << settled << " of " << twins << " Z and 2 as printed";
}

// S and 5: only the clear ends of the measure decide, so a character is never made wrong, and
// most 5s are told from an S.
TEST(GlyphShape, SAndFiveOnlyWhereTheHalfTurnIsClear) {
  test::TempDir dir;
  int fives = 0, settled = 0;
  for (const char* font : kFonts) {
    SCOPED_TRACE(font);
    const DecodedPage page = printed(dir.path(), "5S5-25S", font, 28, 1.2, 0.8);
    for (const std::string read : {"SS5-2SS", "555-255"}) {
      const ShapeCheck check = check_look_alikes(page.grey(), read);
      EXPECT_TRUE(only_put_right(check.text, read, "5S5-25S")) << read << " became " << check.text;
      for (std::size_t i : {0u, 2u, 5u}) {
        ++fives;
        settled += check.text[i] == '5';
      }
    }
  }
  EXPECT_GE(settled * 3, fives * 2) << settled << " of " << fives << " 5s told";
}

// An engine now and then reads one O or 0 twice ("O0" for one mark): with one such run in
// the word and one mark too few, the run loses a character and every one left is settled.
TEST(GlyphShape, AnOReadTwiceForOneMarkIsReadOnce) {
  test::TempDir dir;
  const DecodedPage page = printed(dir.path(), "19ZOO-2051", kFonts[0], 28, 0.6, 0.8);
  const ShapeCheck check = check_look_alikes(page.grey(), "19ZO00-2051");
  ASSERT_TRUE(check.matched);
  EXPECT_EQ(check.text, "19ZOO-2051");
  EXPECT_EQ(check.dropped, 5u);
  EXPECT_EQ(check.verdicts.size(), check.text.size());
  // Two such runs: which one holds the extra character is unknown, and nothing is settled.
  const ShapeCheck two_runs = check_look_alikes(page.grey(), "19ZO00-20051");
  EXPECT_FALSE(two_runs.matched);
  EXPECT_EQ(two_runs.text, "19ZO00-20051");
  EXPECT_FALSE(two_runs.dropped);
}

// Marks that do not line up with the text settle nothing; two characters run together are
// split when that makes the count right.
TEST(GlyphShape, MarksMatchTheTextOrNothingIsSettled) {
  test::TempDir dir;
  const char* font = kFonts[0];
  const DecodedPage word = printed(dir.path(), "20BIO5026", font, 28, 0.0, 0.6);

  const ShapeCheck shorter = check_look_alikes(word.grey(), "20BI05026X");
  EXPECT_FALSE(shorter.matched);
  EXPECT_EQ(shorter.text, "20BI05026X");
  EXPECT_FALSE(check_look_alikes(word.grey(), "0BI05026").matched);
  EXPECT_FALSE(check_look_alikes(word.grey(), "").matched);

  const DecodedPage blank = printed(dir.path(), " ", font, 28, 0.0, 0.6);
  EXPECT_FALSE(check_look_alikes(blank.grey(), "0O").matched);

  // A 5 drawn into the 0 after it, as blur runs them together: split, the O is settled and
  // the 0, cut too narrow for a whole one, is left as read and disputed; the same with a
  // character too many in the text is not matched.
  const DecodedPage run_together =
      printed(dir.path(), {{24, "2O5"}, {74, "0"}, {92, "26"}}, font, 28, 0.0, 0.8);
  const ShapeCheck split = check_look_alikes(run_together.grey(), "2050026");
  EXPECT_FALSE(split.matched);
  const ShapeCheck two = check_look_alikes(run_together.grey(), "205026");
  ASSERT_TRUE(two.matched);
  EXPECT_EQ(two.text, "2O5026");
  EXPECT_EQ(two.verdicts[1], ShapeVerdict::corrected);
  EXPECT_EQ(two.verdicts[3], ShapeVerdict::disputed);
}

TEST(GlyphShape, TheTwinsAreFourPairs) {
  EXPECT_TRUE(shape_twins('O', '0'));
  EXPECT_TRUE(shape_twins('0', 'O'));
  EXPECT_TRUE(shape_twins('1', 'I'));
  EXPECT_TRUE(shape_twins('Z', '2'));
  EXPECT_TRUE(shape_twins('5', 'S'));
  EXPECT_FALSE(shape_twins('O', 'O'));
  EXPECT_FALSE(shape_twins('B', '8'));
  EXPECT_FALSE(shape_twins('L', '1'));
}

}  // namespace
}  // namespace qv
