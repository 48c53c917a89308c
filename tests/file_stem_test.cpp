// File stems made from booklet identifiers and batch names, and the choice of a booklet
// file's name next to files that already exist.

#include "output/file_stem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr std::int64_t kUnixTime = 1736951103;  // 2025-01-15 14:25:03 UTC

// Counts pieces, not bytes: 77 times a three-byte character gives 231 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The rows fix the order of the steps: replace, trim, then cut to 120 characters. In "  ../A:B*C?
// " the slash, colon, asterisk and question mark become underscores, giving "  .._A_B_C_  ", and
// trimming both ends leaves "A_B_C". Each byte of malformed UTF-8 becomes one underscore, so the
// three surrogate bytes give three. A name with nothing left falls back to BOOKLET- and the time
// passed in.
TEST(FileStem, SanitizeTable) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"example identifier", "  ../A:B*C?  ", "A_B_C"},
      {"only full stops", "...", "BOOKLET-1736951103"},
      {"empty", "", "BOOKLET-1736951103"},
      {"only white space", " \t\r\n\u3000", "BOOKLET-1736951103"},
      {"only underscores", "___", "BOOKLET-1736951103"},
      {"plain", "BK2024-00017", "BK2024-00017"},
      {"every replaced ASCII character", "a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"inner control characters", "A\001B\tC\037D\177E", "A_B_C_D_E"},
      {"controls at the ends are replaced, then trimmed", "\001A\002", "A"},
      {"C1 controls", "A\u0080B\u009fC", "A_B_C"},
      {"NEL inside is replaced", "A\u0085B", "A_B"},
      {"NEL at the ends is white space", "\u0085A\u0085", "A"},
      {"no-break space inside stays", "A\u00a0B", "A\u00a0B"},
      {"Unicode spaces at the ends", "\u2003A B\u202f", "A B"},
      {"zero-width space is no white space", "\u200bA", "\u200bA"},
      {"Latin-1 letters and signs stay", "\u00a9\u00e9", "\u00a9\u00e9"},
      {"non-Latin letters stay", "\u0930\u093e\u092e 17", "\u0930\u093e\u092e 17"},
      {"mixed edge trim", " . _ x _ . ", "x"},
      {"white space uncovered by the second trim stays", ".\u00a0A", "\u00a0A"},
      {"invalid byte", "A\377B", "A_B"},
      {"overlong slash", "A\300\257B", "A__B"},
      {"surrogate", "A\355\240\200B", "A___B"},
      {"cut sequence at the end", "AB\342\202", "AB"},
      {"200 ASCII characters", std::string(200, 'x'), std::string(120, 'x')},
      {"exactly 120", std::string(120, 'y'), std::string(120, 'y')},
      {"121 characters", std::string(121, 'z'), std::string(120, 'z')},
      {"120 characters, not bytes", repeat("\u00e9", 100) + std::string(30, 'x'),
       repeat("\u00e9", 100) + std::string(20, 'x')},
      {"cut after trimming", "__" + std::string(119, 'a') + "bc__", std::string(119, 'a') + "b"},
      {"no trim after the cut", std::string(119, 'a') + ". tail", std::string(119, 'a') + "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_stem(c.in, kUnixTime), c.out) << c.name;
  }
}

// Stems are also cut to 231 bytes, on a character boundary: with "_HHMMSS", a clash counter
// of up to 10 digits and ".qvenc" the file name stays within Linux's 255 bytes.
TEST(FileStem, SanitizeKeepsFileNamesWithin255Bytes) {
  const std::string ka = "\u0915";        // Devanagari KA, 3 bytes
  const std::string e_acute = "\u00e9";   // 2 bytes
  const std::string page = "\U0001F4C4";  // emoji, 4 bytes
  // Both limits apply, and the tighter one wins. Two-byte characters stop at 115, or 230 bytes,
  // because a 116th would need 232. The mixed group is 1 + 2 + 3 + 4 = 10 bytes, so 23 groups make
  // 230 and one more "a" fills the last byte. Unlike the cut at 120 characters, the byte cut is
  // followed by another trim of the end.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"85 Devanagari characters (255 bytes)", repeat(ka, 85), repeat(ka, 77)},
      {"120 Devanagari characters", repeat(ka, 120), repeat(ka, 77)},
      {"77 Devanagari characters fit exactly", repeat(ka, 77), repeat(ka, 77)},
      {"two-byte characters", repeat(e_acute, 120), repeat(e_acute, 115)},
      {"four-byte characters stop short of the limit", repeat(page, 60), repeat(page, 57)},
      {"four-byte characters end exactly at the limit", "abc" + repeat(page, 60),
       "abc" + repeat(page, 57)},
      {"a character is never split", "ab" + repeat(ka, 80), "ab" + repeat(ka, 76)},
      {"mixed widths", repeat("a" + e_acute + ka + page, 30),
       repeat("a" + e_acute + ka + page, 23) + "a"},
      {"ASCII is cut by the 120 characters first", std::string(300, 'x'), std::string(120, 'x')},
      {"a space uncovered by the cut is trimmed", repeat(ka, 76) + " " + repeat(ka, 10),
       repeat(ka, 76)},
      {"full stops and underscores uncovered by the cut are trimmed", repeat(ka, 76) + " ._" + ka,
       repeat(ka, 76)},
      {"replaced characters count one byte each", repeat(ka, 76) + "a:b?" + ka,
       repeat(ka, 76) + "a_b"},
      {"long run of trimmed characters", std::string(300, '.') + std::string(300, '_'),
       "BOOKLET-1736951103"},
      {"long white space and dots", repeat("\u3000", 100) + " . . . ", "BOOKLET-1736951103"},
  };
  for (const auto& c : cases) {
    const std::string stem = sanitize_file_stem(c.in, kUnixTime);
    EXPECT_EQ(stem, c.out) << c.name;
    // The limit is what remains of 255 bytes after 7 for the time, 11 for the largest counter with
    // its underscore and 6 for the extension.
    EXPECT_LE(stem.size(), 231u) << c.name;
  }
}

// The worst case on a real file system: the longest stem (231 bytes of three-byte
// characters), "_HHMMSS", a clash counter and ".qvenc". Each name is created, not only chosen.
TEST(FileStem, LongestNamesCanBeCreated) {
  // 200 characters are first over the 120-character limit and then, at 360 bytes, over the byte
  // limit, which leaves 77 of them.
  const std::string stem = sanitize_file_stem(repeat("\u0915", 200), kUnixTime);
  ASSERT_EQ(stem.size(), 231u);
  test::TempDir dir;
  const auto create = [](const std::filesystem::path& path) {
    // O_EXCL refuses a name that already exists, so a chooser that returned a taken name would
    // fail here instead of opening the earlier file.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    return error;
  };
  // Fill the plain and the timed name so that the chooser has to count.
  for (int i = 0; i < 3; ++i) {
    // Each name must be created before the next choice, since choosing alone reserves nothing. The
    // three rounds give the plain name, the one with the time, and the one with the time and
    // counter 2.
    const auto path = choose_booklet_path(dir.path(), stem, ".qvenc", "235959");
    const int error = create(path);
    ASSERT_EQ(error, 0) << path.filename() << ": " << std::strerror(error);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / (stem + "_235959_2.qvenc")));
  // The counter's largest value, named by hand: the chooser would need 4 billion files.
  const std::string longest = stem + "_235959_4294967295.qvenc";
  EXPECT_EQ(longest.size(), 255u);
  const int error = create(dir / longest);
  EXPECT_EQ(error, 0) << std::strerror(error);
  // One byte more is refused, so the names above were tested against the real limit.
  EXPECT_EQ(create(dir / ("x" + longest)), ENAMETOOLONG);
}

TEST(FileStem, FallbackUsesTheCurrentUnixTime) {
  // The clock is read on both sides of the call, so the test still holds when a second passes in
  // between.
  const std::int64_t before = std::time(nullptr);
  const std::string stem = sanitize_file_stem(". _");
  const std::int64_t after = std::time(nullptr);
  // Searching backwards from position 0 matches at the start alone. The test must stop here on a
  // mismatch, as the parsing below skips these 8 characters and expects digits.
  ASSERT_EQ(stem.rfind("BOOKLET-", 0), 0u) << stem;
  const std::int64_t seconds = std::stoll(stem.substr(8));
  EXPECT_GE(seconds, before) << stem;
  EXPECT_LE(seconds, after) << stem;
}

TEST(FileStem, UtcTimeOfDayTable) {
  const struct {
    std::int64_t unix_seconds;
    const char* text;
  } cases[] = {
      {0, "000000"},  {kUnixTime, "142503"},  {86399, "235959"}, {86400 + 3661, "010101"},
      {-1, "235959"}, {4102444799, "235959"},
  };
  for (const auto& c : cases) {
    // The added 999 ms must not reach the next second. For -1 the time is 1 ms before the epoch,
    // which has to round down to 23:59:59 of the day before; rounding towards zero would give
    // 000000.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(c.unix_seconds)) +
                   std::chrono::milliseconds(999);
    EXPECT_EQ(utc_time_of_day(t), c.text) << c.unix_seconds;
  }
}

// What already occupies a name in the folder. The dangling link matters because
// std::filesystem::exists() follows links and reports one without a target as absent, although its
// name is taken.
enum class Entry { kFile, kFolder, kDanglingLink };

TEST(FileStem, ChooseBookletPathTable) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Entry>> existing;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"free name", {}, ".pdf", "BK 7.pdf"},
      {"clash", {{"BK 7.pdf", Entry::kFile}}, ".pdf", "BK 7_142503.pdf"},
      {"second clash in the same second",
       {{"BK 7.pdf", Entry::kFile}, {"BK 7_142503.pdf", Entry::kFile}},
       ".pdf",
       "BK 7_142503_2.pdf"},
      {"third clash",
       {{"BK 7.pdf", Entry::kFile},
        {"BK 7_142503.pdf", Entry::kFile},
        {"BK 7_142503_2.pdf", Entry::kFile}},
       ".pdf",
       "BK 7_142503_3.pdf"},
      {"a gap in the counter is filled",
       {{"BK 7.pdf", Entry::kFile},
        {"BK 7_142503.pdf", Entry::kFile},
        {"BK 7_142503_3.pdf", Entry::kFile}},
       ".pdf",
       "BK 7_142503_2.pdf"},
      {"only the timed name exists", {{"BK 7_142503.pdf", Entry::kFile}}, ".pdf", "BK 7.pdf"},
      {"other extension does not clash", {{"BK 7.qvenc", Entry::kFile}}, ".pdf", "BK 7.pdf"},
      {"encrypted extension", {{"BK 7.qvenc", Entry::kFile}}, ".qvenc", "BK 7_142503.qvenc"},
      {"a folder clashes", {{"BK 7.pdf", Entry::kFolder}}, ".pdf", "BK 7_142503.pdf"},
      {"a dangling link clashes", {{"BK 7.pdf", Entry::kDanglingLink}}, ".pdf", "BK 7_142503.pdf"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row keeps one row's entries from clashing with the next one's.
    test::TempDir dir;
    for (const auto& [name, kind] : c.existing) {
      const auto path = dir / name;
      // The temporary stream closes at the end of the statement, so the file is there before the
      // chooser looks.
      if (kind == Entry::kFile) std::ofstream(path) << "old";
      if (kind == Entry::kFolder) std::filesystem::create_directory(path);
      if (kind == Entry::kDanglingLink) {
        // The target is not created, which leaves the link dangling.
        std::filesystem::create_symlink(dir / "nowhere", path);
      }
    }
    EXPECT_EQ(choose_booklet_path(dir.path(), "BK 7", c.extension, "142503"), dir / c.expected)
        << c.name;
    // Choosing creates nothing.
    std::size_t entries = 0;
    // The iterator leaves out "." and ".." but lists folders and dangling links, so the total can
    // be compared directly with the row's entries.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, c.existing.size()) << c.name;
  }
}

}  // namespace
}  // namespace qv
