// Booklet naming through the Splitter: provisional names, final names, placeholders,
// sequences and the operator's renaming commands.

#include <gtest/gtest.h>

#include "splitter/booklet_commands.h"
#include "splitter/splitter.h"
#include "support/pages.h"

namespace qv {
namespace {

using test::barcode_page;
using test::plain_page;
using test::roll_page;

// Main pages come before the sequence start here. A supplementary sheet is 2 pages, and with the
// default of 4 main pages a booklet finishes at its fourth page.
Splitter counted(const char* naming, std::uint32_t main_pages = 4,
                 std::uint32_t sequence_next = 1) {
  return Splitter("with_count", naming, "BOOKLET-", sequence_next, main_pages, 2);
}

// Closes the open booklet and returns it with its reason; fails the test when none is open.
BookletToCommit close(Splitter& s) {
  // A force close of a booklet short of its expected count replaces the naming reason, so tests
  // that check that reason fill the booklet instead of calling this.
  auto closed = force_close_booklet(s);
  EXPECT_TRUE(closed) << "no booklet was open";
  // EXPECT_TRUE does not stop the test, so an empty result is returned to keep the caller from
  // dereferencing a missing booklet.
  return closed ? std::move(*closed) : BookletToCommit{};
}

// Each row feeds one first page to a fresh splitter and reads the name after the booklet has
// finished by count. A name that cannot be read becomes a numbered placeholder with a reason; a
// readable one leaves the reason unset.
TEST(BookletNaming, FirstPageDecidesTheName) {
  const struct {
    const char* name;
    const char* naming;
    Page first;
    const char* identifier;
    const char* id_type;
    OptText reason;
  } cases[] = {
      {"qr code names an auto_barcode booklet", "auto_barcode", test::page_with("ABC123", "qr"),
       "ABC123", "barcode", std::nullopt},
      {"code of another type is not read", "auto_barcode", test::page_with("ABC123", "code39"),
       "UNREAD-0001", "barcode", "Barcode was not found on the first page."},
      {"roll number found", "roll_number", roll_page("2026-1234"), "2026-1234", "roll",
       std::nullopt},
      {"roll number with blanks is trimmed at close", "roll_number", roll_page(" R7 "), "R7",
       "roll", std::nullopt},
      {"roll number missing", "roll_number", barcode_page("B"), "UNREAD-0001", "roll",
       "Roll number was not found on the first page."},
      {"sequence", "auto_sequence", barcode_page("B"), "BOOKLET-001", "sequence", std::nullopt},
      {"manual without a typed name", "manual_roll", barcode_page("B"), "UNREAD-0001", "manual",
       "Type a file name for this booklet."},
  };
  for (const auto& c : cases) {
    Splitter s = counted(c.naming);
    s.on_page(c.first);
    // Force-closing a 1-of-4 booklet would replace the naming reason, so the booklet is
    // filled to its expected count instead.
    std::optional<BookletToCommit> done;
    // The first page is already in, so at most three plain pages bring the booklet to 4 of 4. The
    // bound turns a booklet that fails to finish into a test failure instead of an endless loop.
    for (int i = 0; i < 3 && !done; ++i) done = finished_booklet(s.on_page(plain_page()));
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->booklet.identifier, c.identifier) << c.name;
    EXPECT_EQ(done->booklet.id_type, c.id_type) << c.name;
    EXPECT_EQ(done->quarantine_reason, c.reason) << c.name;
    // The reason is held twice, beside the booklet and inside it, and both copies must agree.
    EXPECT_EQ(done->booklet.quarantine_reason, c.reason) << c.name;
  }
}

TEST(BookletNaming, PlaceholdersCountOpenedBookletsWithGapsForDiscardedOnes) {
  // With one main page, each page opens and finishes a booklet of its own, so three pages give
  // three placeholders.
  Splitter s = counted("auto_barcode", 1);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto done = finished_booklet(s.on_page(plain_page()));
    ASSERT_TRUE(done);
    names.push_back(done->booklet.identifier);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"UNREAD-0001", "UNREAD-0002", "UNREAD-0003"}));

  Splitter gap = counted("auto_barcode");
  gap.on_page(plain_page());
  EXPECT_EQ(gap.open_booklet()->identifier, "UNREAD-0001");
  // Undoing the sole page discards the booklet but does not give its placeholder number back, so
  // the next booklet is 0002.
  gap.undo_last_page();
  gap.on_page(plain_page());
  EXPECT_EQ(gap.open_booklet()->identifier, "UNREAD-0002");
}

TEST(BookletNaming, SequenceNumbersAreConsumedAtCloseOnly) {
  // Starting at 998 crosses the padding width: numbers below 1000 fill three digits, as in
  // BOOKLET-001, and 1000 simply grows to four instead of being cut.
  Splitter s = counted("auto_sequence", 1, 998);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i)
    names.push_back(finished_booklet(s.on_page(plain_page()))->booklet.identifier);
  EXPECT_EQ(names, (std::vector<std::string>{"BOOKLET-998", "BOOKLET-999", "BOOKLET-1000"}));
  EXPECT_EQ(s.sequence_next(), 1001u);

  // A booklet discarded by undo does not use its number.
  Splitter undone = counted("auto_sequence");
  undone.on_page(plain_page());
  // The name shown while a booklet is open is provisional. Unlike the placeholder counter, the
  // sequence moves on at close, so undo followed by a new page shows 001 again.
  EXPECT_EQ(undone.open_booklet()->identifier, "BOOKLET-001");
  undone.undo_last_page();
  undone.on_page(plain_page());
  EXPECT_EQ(undone.open_booklet()->identifier, "BOOKLET-001");
  EXPECT_EQ(close(undone).booklet.identifier, "BOOKLET-001");
  EXPECT_EQ(undone.sequence_next(), 2u);

  // At the top the number stays.
  Splitter top = counted("auto_sequence", 1, 4294967294u);
  // The start is one below the largest 32-bit value. The first close moves to the maximum, and the
  // second and third both use it, since wrapping to 0 would restart the numbering.
  for (const char* expected : {"BOOKLET-4294967294", "BOOKLET-4294967295", "BOOKLET-4294967295"}) {
    EXPECT_EQ(finished_booklet(top.on_page(plain_page()))->booklet.identifier, expected);
  }
  EXPECT_EQ(top.sequence_next(), 4294967295u);
}

TEST(BookletNaming, TypedNamesAreConsumedOnePerBooklet) {
  Splitter s = counted("manual_roll");
  // Booklets 1 to 4 pass without names.
  for (int i = 0; i < 4; ++i) {
    // Each unnamed booklet still takes a placeholder number when it opens, even though it is
    // closed after one page. That is why the fifth booklet below starts as UNREAD-0005.
    s.on_page(plain_page());
    close(s);
  }
  s.on_page(plain_page());
  EXPECT_EQ(s.open_booklet()->identifier, "UNREAD-0005");
  s.set_active_roll_number("  Asha Rao  ");
  EXPECT_EQ(s.open_booklet()->identifier, "Asha Rao");
  // The typed name is trimmed before it is stored, so the open booklet and the stored name show
  // the same text.
  EXPECT_EQ(s.manual_roll_number(), "Asha Rao");
  auto fifth = close(s);
  EXPECT_EQ(fifth.booklet.identifier, "Asha Rao");
  EXPECT_EQ(fifth.booklet.id_type, "manual");
  EXPECT_EQ(s.manual_roll_number(), std::nullopt) << "every booklet needs its own name";

  s.on_page(plain_page());
  EXPECT_EQ(s.open_booklet()->identifier, "UNREAD-0006");
  std::optional<BookletToCommit> sixth;
  // The sixth booklet is filled to 4 pages instead of force-closed, so that the reason about the
  // missing name survives to be checked.
  for (int i = 0; i < 3 && !sixth; ++i) sixth = finished_booklet(s.on_page(plain_page()));
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->booklet.identifier, "UNREAD-0006");
  EXPECT_EQ(sixth->quarantine_reason, "Type a file name for this booklet.");
}

TEST(BookletNaming, ManualNameTypedBeforeTheBookletOpensIsUsedByIt) {
  Splitter s = counted("manual_roll");
  s.set_active_roll_number("Next One");
  s.on_page(plain_page());
  EXPECT_EQ(s.open_booklet()->identifier, "Next One");
  EXPECT_EQ(s.manual_roll_number(), "Next One") << "read at open, consumed only at close";
  std::optional<BookletToCommit> done;
  for (int i = 0; i < 3 && !done; ++i) done = finished_booklet(s.on_page(plain_page()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->booklet.identifier, "Next One");
  EXPECT_EQ(done->quarantine_reason, std::nullopt);
}

TEST(BookletNaming, ClearingTheTypedNameRestoresThePlaceholder) {
  // Text made up of blanks, tabs or newlines clears the name just as empty text does.
  for (const char* clear : {"", "   ", "\t\n"}) {
    Splitter s = counted("manual_roll");
    s.on_page(plain_page());
    s.on_page(plain_page());
    s.set_active_roll_number("Ravi");
    s.set_active_roll_number(clear);
    EXPECT_EQ(s.manual_roll_number(), std::nullopt);
    // The placeholder returns with the number this booklet took when it opened. Clearing the name
    // does not draw a new one, so it is 0001 and not 0002.
    EXPECT_EQ(s.open_booklet()->identifier, "UNREAD-0001");
    EXPECT_EQ(s.open_booklet()->id_type, "manual");
  }
}

// Outside manual_roll the close neither reads nor consumes the typed name, so it is still there
// after booklet A has gone.
TEST(BookletNaming, TypedNameInOtherModesIsStoredButNotUsed) {
  Splitter s = counted("auto_barcode");
  s.on_page(barcode_page("A"));
  s.set_active_roll_number("Typed");
  EXPECT_EQ(s.manual_roll_number(), "Typed");
  EXPECT_EQ(s.open_booklet()->identifier, "A");
  EXPECT_EQ(close(s).booklet.identifier, "A");
  EXPECT_EQ(s.manual_roll_number(), "Typed");
}

// Two names are checked per row because the close works the name out again from what the naming
// mode reads. A change that touches just the shown identifier, such as a roll type in
// auto_barcode, falls back to A.
TEST(BookletNaming, UpdateActiveIdentifierRenamesByType) {
  const struct {
    const char* name;
    const char* naming;
    const char* identifier;
    const char* id_type;
    const char* shown;
    const char* committed;
    const char* committed_type;
  } cases[] = {
      {"barcode with blanks: shown as typed, trimmed at close", "auto_barcode", "  XY-9 ",
       "barcode", "  XY-9 ", "XY-9", "barcode"},
      {"qr renames an auto_barcode booklet for good", "auto_barcode", "Q1", "qr", "Q1", "Q1",
       "barcode"},
      {"roll type in auto_barcode is lost at close", "auto_barcode", "R55", "roll", "R55", "A",
       "barcode"},
      {"roll type in roll_number renames for good", "roll_number", "R55", "roll", "R55", "R55",
       "roll"},
      {"manual type acts as the typed name", "manual_roll", " Meera ", "manual", "Meera", "Meera",
       "manual"},
  };
  for (const auto& c : cases) {
    Splitter s = counted(c.naming);
    // The page carries both a barcode and a roll number, so the barcode and roll modes each start
    // with a readable name for the rename to replace.
    s.on_page(test::page_with("A", "barcode", "R1"));
    s.update_active_identifier(c.identifier, c.id_type);
    EXPECT_EQ(s.open_booklet()->identifier, c.shown) << c.name;
    auto closed = close(s);
    EXPECT_EQ(closed.booklet.identifier, c.committed) << c.name;
    EXPECT_EQ(closed.booklet.id_type, c.committed_type) << c.name;
  }
}

// A rename of type barcode also replaces the code that later pages are compared with. After it, a
// page with B belongs to the booklet and one with the original A counts as a foreign cover.
TEST(BookletNaming, UpdatedBarcodeIsWhatTheDriftTestComparesWith) {
  Splitter s = counted("auto_barcode");
  s.on_page(barcode_page("A"));
  s.update_active_identifier("B", "barcode");
  EXPECT_TRUE(std::holds_alternative<PageJoined>(s.on_page(barcode_page("B"))));
  EXPECT_TRUE(std::holds_alternative<PageDrifted>(s.on_page(barcode_page("A"))));
}

TEST(BookletNaming, CommandsWithoutAnOpenBookletChangeNothingButTheTypedName) {
  Splitter s = counted("auto_barcode");
  s.update_active_identifier("X", "barcode");
  EXPECT_FALSE(s.open_booklet());
  EXPECT_EQ(s.manual_roll_number(), std::nullopt);
  // The manual type acts like typing a name, which needs no open booklet. The barcode type above
  // has nothing to rename and must not open one.
  s.update_active_identifier("Typed", "manual");
  EXPECT_EQ(s.manual_roll_number(), "Typed");
}

}  // namespace
}  // namespace qv
