/*
 * Table tests for the two identifier formatters and the white space trimmer: each row pairs an
 * input with the exact text it must give, and a mismatch does not stop the rows after it.
 */
#include "splitter/naming.h"

#include "core/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The width is a minimum, four digits for placeholders and three for sequences, so 7 is padded but
// 12345 is never cut. Placeholder 0 shares its text with 1.
TEST(Naming, PlaceholderAndSequenceFormats) {
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {placeholder_identifier(0), "UNREAD-0001"},
      {placeholder_identifier(1), "UNREAD-0001"},
      {placeholder_identifier(7), "UNREAD-0007"},
      {placeholder_identifier(9999), "UNREAD-9999"},
      {placeholder_identifier(12345), "UNREAD-12345"},
      {placeholder_identifier(4294967295u), "UNREAD-4294967295"},
      {sequence_identifier("BOOKLET-", 7), "BOOKLET-007"},
      {sequence_identifier("BOOKLET-", 999), "BOOKLET-999"},
      {sequence_identifier("BOOKLET-", 1000), "BOOKLET-1000"},
      {sequence_identifier("", 1), "001"},
      {sequence_identifier("S", 4294967295u), "S4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Trimming touches the ends alone: the space inside "R 17" stays, and input of nothing but spaces
// becomes empty.
TEST(Naming, TrimRemovesAsciiAndUnicodeWhiteSpaceOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  R-17 ", "R-17"},
      {"\t\r\nR 17\n", "R 17"},
      {"   ", ""},
      {"", ""},
      {"\xc2\xa0"
       "ABC"
       "\xe3\x80\x80",
       "ABC"},  // no-break space, ideographic space
      {"\xe2\x80\x83"
       "A B"
       "\xe2\x80\xaf",
       "A B"},
      {"\xe2\x80\x8b"
       "A",
       "\xe2\x80\x8b"
       "A"},  // zero-width space is not white space
      {"\xe0\xa4\xb0\xe0\xa5\x8b ", "\xe0\xa4\xb0\xe0\xa5\x8b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << "'" << c.in << "'";
}

}  // namespace
}  // namespace qv
