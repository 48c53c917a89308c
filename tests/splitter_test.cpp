// Booklet assembly: the state table, the worked example and the edge cases that can
// misfile a student's script.

#include "splitter/splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "splitter/booklet_commands.h"
#include "support/pages.h"

namespace qv {
namespace {

using test::barcode_page;
using test::plain_page;
using test::roll_page;
using ::testing::ElementsAre;

// Two independent facts give the four state names: whether an alert is pending and whether a
// booklet is open. "held" is an alert with no booklet open. The expectation runs on each call, so
// the table below also checks the alert and held page pairing after each event.
const char* state_of(const Splitter& s) {
  EXPECT_EQ(s.drift_alert().has_value(), s.held_page().has_value())
      << "an alert and a held page come and go together";
  if (s.drift_alert()) return s.open_booklet() ? "drifted" : "held";
  return s.open_booklet() ? "assembling" : "waiting";
}

// "drift" is the fallback, so an alternative added to PageOutcome would read as "drift" here until
// it gets its own branch.
const char* kind_of(const PageOutcome& o) {
  if (std::holds_alternative<PageJoined>(o)) return "joined";
  if (std::holds_alternative<PageFinished>(o)) return "finished";
  return "drift";
}

// With the defaults a booklet expects 4 pages, and each declared supplementary sheet adds 2. The 1
// is the first sequence number.
Splitter counted(std::uint32_t main_pages = 4, std::uint32_t supplementary_pages = 2,
                 const char* naming = "auto_barcode") {
  return Splitter("with_count", naming, "BOOKLET-", 1, main_pages, supplementary_pages);
}

// The 4 and 2 are passed but do not limit anything in this mode:
// WithoutCountAccumulatesUntilClosed sees both counts as 0 in the open booklet.
Splitter uncounted(const char* naming = "auto_barcode") {
  return Splitter("without_count", naming, "BOOKLET-", 1, 4, 2);
}

// Page indexes of the open booklet.
std::vector<std::uint32_t> open_indexes(const Splitter& s) {
  // Stays empty when no booklet is open, so a matcher on the indexes fails with a readable message
  // instead of dereferencing an empty optional.
  std::vector<std::uint32_t> out;
  if (s.open_booklet()) {
    for (const auto& p : s.open_booklet()->pages) out.push_back(p.page_index);
  }
  return out;
}

// ---- The state table ------------------------------------------------------------------------

// Setups that bring a 4-page, auto_barcode splitter (or the one given) into each state.
void to_assembling(Splitter& s) {
  s.on_page(barcode_page("A"));
}
// Leaves booklet A open with one page of four, and cover B held outside it.
void to_drifted(Splitter& s) {
  to_assembling(s);
  s.on_page(barcode_page("B"));
}
// Plain pages join A until it reaches its expected count, three more with the defaults, and the
// alert outlives the booklet. The loop needs a splitter that closes by count, or it would not end.
void to_held(Splitter& s) {
  to_drifted(s);
  while (s.open_booklet()) s.on_page(plain_page());
}

std::string page_event(Splitter& s, Page p) {
  return kind_of(s.on_page(std::move(p)));
}
// Reduces the commits to their number, so a table row can name the outcome of a resolution or a
// forced close in one short text.
std::string commits_event(std::vector<BookletToCommit> commits) {
  return "commits " + std::to_string(commits.size());
}

// Each row builds its own splitter, brings it into the start state, fires one event, and compares
// both the event's answer and the state that follows. Rows therefore do not depend on each other's
// order.
TEST(SplitterStates, EveryTransition) {
  using Setup = std::function<void(Splitter&)>;
  using Event = std::function<std::string(Splitter&)>;
  const Setup waiting = [](Splitter&) {};
  const Event page = [](Splitter& s) { return page_event(s, plain_page()); };
  // C differs from both A and B, so it drifts against open booklet A even when B is already held.
  const Event cover = [](Splitter& s) { return page_event(s, barcode_page("C")); };
  const Event split = [](Splitter& s) { return commits_event(resolve_drift(s, "split_here")); };
  const Event cont = [](Splitter& s) {
    return commits_event(resolve_drift(s, "continue_current"));
  };
  // A forced close yields at most one booklet as an optional, worded here like the vectors of
  // resolve_drift so the rows share one vocabulary.
  const Event force = [](Splitter& s) {
    return force_close_booklet(s) ? std::string("commits 1") : std::string("commits 0");
  };
  const Event undo = [](Splitter& s) {
    s.undo_last_page();
    return std::string("none");
  };
  // Returns the last outcome. From one page of four it is "joined", "joined", "finished". The
  // limit of 10 makes a booklet that never finishes fail its row rather than hang the test.
  const Event fill_up = [](Splitter& s) {  // pages until the open booklet finishes
    std::string last;
    for (int i = 0; i < 10 && last != "finished"; ++i) last = page_event(s, plain_page());
    return last;
  };

  const struct {
    const char* name;
    // A factory rather than a ready splitter, since the rows differ in page count and mode and the
    // loop needs a fresh object it can change.
    std::function<Splitter()> make;
    Setup setup;
    Event event;
    const char* state;
    const char* outcome;
  } rows[] = {
      {"waiting, page opens a booklet", [] { return counted(); }, waiting, page, "assembling",
       "joined"},
      {"waiting, any page in without_count", [] { return uncounted(); }, waiting, page,
       "assembling", "joined"},
      {"waiting, page of a one-page booklet", [] { return counted(1); }, waiting, page, "waiting",
       "finished"},
      {"assembling, page that does not complete", [] { return counted(); }, to_assembling, page,
       "assembling", "joined"},
      {"assembling, page that completes", [] { return counted(); }, to_assembling, fill_up,
       "waiting", "finished"},
      {"assembling, early cover", [] { return counted(); }, to_assembling, cover, "drifted",
       "drift"},
      {"assembling, force close", [] { return counted(); }, to_assembling, force, "waiting",
       "commits 1"},
      {"assembling, undo on a one-page booklet", [] { return counted(); }, to_assembling, undo,
       "waiting", "none"},
      {"drifted, split here", [] { return counted(); }, to_drifted, split, "assembling",
       "commits 1"},
      {"drifted, continue", [] { return counted(); }, to_drifted, cont, "assembling", "commits 0"},
      {"drifted, continue completes the booklet", [] { return counted(2); }, to_drifted, cont,
       "waiting", "commits 1"},
      {"drifted, other action text continues", [] { return counted(); }, to_drifted,
       [](Splitter& s) { return commits_event(resolve_drift(s, "whatever")); }, "assembling",
       "commits 0"},
      {"drifted, page that does not complete", [] { return counted(); }, to_drifted, page,
       "drifted", "joined"},
      {"drifted, second early cover", [] { return counted(); }, to_drifted, cover, "drifted",
       "drift"},
      {"drifted, page that completes", [] { return counted(); }, to_drifted, fill_up, "held",
       "finished"},
      {"drifted, force close", [] { return counted(); }, to_drifted, force, "held", "commits 1"},
      {"held, page opens a new booklet", [] { return counted(); }, to_held, page, "drifted",
       "joined"},
      {"held, split here has nothing to split", [] { return counted(); }, to_held, split, "held",
       "commits 0"},
      {"held, continue opens a booklet with the held page", [] { return counted(); }, to_held, cont,
       "assembling", "commits 0"},
  };
  for (const auto& row : rows) {
    Splitter s = row.make();
    row.setup(s);
    // The event must run before state_of is asked. It answers a std::string, so EXPECT_EQ compares
    // text; state_of returns a plain char pointer and needs EXPECT_STREQ.
    EXPECT_EQ(row.event(s), row.outcome) << row.name;
    EXPECT_STREQ(state_of(s), row.state) << row.name;
  }
}

// ---- The worked example ---------------------------------------------------------------------

// 4 main pages, 2 pages per supplementary sheet, auto_barcode: page 1 carries A, the operator
// declares one supplementary sheet, pages 2-4 are plain, page 5 carries B.
struct WorkedExample {
  // The booklet expects 4 + 1 x 2 = 6 pages once the sheet is declared, so a cover at page 5 is
  // still early. Without the sheet, the booklet would have closed at page 4.
  Splitter s = counted(4, 2);
  // Kept as a member so that tests can compare the held or moved page with the original by id,
  // source path or whole value.
  Page cover_b = barcode_page("B");
  PageOutcome at_page_5;

  WorkedExample() {
    s.on_page(barcode_page("A"));
    // Has to follow the first page: a count set while no booklet is open is ignored.
    s.set_supplementary_count(1);
    for (int i = 0; i < 3; ++i) s.on_page(plain_page());
    at_page_5 = s.on_page(cover_b);
  }
};

TEST(SplitterExample, EarlyCoverRaisesTheAlert) {
  WorkedExample ex;
  // Points into ex.at_page_5, so it is valid as long as ex lives.
  auto* drift = std::get_if<PageDrifted>(&ex.at_page_5);
  ASSERT_NE(drift, nullptr);
  // The message speaks of page 5, the place the cover would have taken, while the alert's page
  // count is 4, the pages already in the booklet. Expected pages come first, then captured ones.
  const DriftAlert expected{
      "early_cover",
      "New cover barcode 'B' detected at page 5 of 6 for booklet 'A'. Possible stuck pages!",
      6,
      4,
      "B",
      ex.cover_b.source_path,
      std::nullopt, {}};
  EXPECT_EQ(drift->alert, expected);
  EXPECT_EQ(drift->page, ex.cover_b);
  EXPECT_EQ(ex.s.drift_alert(), expected);
  EXPECT_EQ(ex.s.held_page(), ex.cover_b);
  // The cover is not part of A while the alert waits; it is found only in held_page.
  EXPECT_THAT(open_indexes(ex.s), ElementsAre(1, 2, 3, 4));
}

TEST(SplitterExample, SplitHereCommitsAAndOpensBWithTheHeldCover) {
  WorkedExample ex;
  auto commits = resolve_drift(ex.s, "split_here");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].booklet.identifier, "A");
  EXPECT_EQ(commits[0].booklet.pages.size(), 4u);
  // The quarantine reason counts the pages A really has, 4 of 6, where the alert named the
  // incoming page 5.
  EXPECT_EQ(commits[0].quarantine_reason, "Early cover barcode detected at page 4 of 6");

  ASSERT_TRUE(ex.s.open_booklet());
  EXPECT_EQ(ex.s.open_booklet()->identifier, "B");
  EXPECT_EQ(ex.s.open_booklet()->barcode_data, "B");
  // The sheet declared for A does not carry over: B starts with a count of 0 and so expects 4
  // pages.
  EXPECT_EQ(ex.s.open_booklet()->supplementary_count, 0u);
  ASSERT_EQ(ex.s.open_booklet()->pages.size(), 1u);
  EXPECT_EQ(ex.s.open_booklet()->pages[0].id, ex.cover_b.id);
  // The held cover is numbered afresh as page 1 of B, not as the fifth page it would have been in
  // A.
  EXPECT_EQ(ex.s.open_booklet()->pages[0].page_index, 1u);
  EXPECT_FALSE(ex.s.drift_alert());
  EXPECT_FALSE(ex.s.held_page());

  // A second click after the alert was resolved leaves the new booklet open.
  EXPECT_TRUE(resolve_drift(ex.s, "split_here").empty());
  EXPECT_EQ(ex.s.open_booklet()->identifier, "B");
}

TEST(SplitterExample, ContinueMakesTheHeldPageAsFifthPage) {
  WorkedExample ex;
  // Nothing is committed, because the held page only brings A to 5 of its 6 pages. In a booklet of
  // 2 the same action would complete it, as the state table shows.
  EXPECT_TRUE(resolve_drift(ex.s, "continue_current").empty());
  ASSERT_TRUE(ex.s.open_booklet());
  EXPECT_EQ(ex.s.open_booklet()->identifier, "A");
  EXPECT_THAT(open_indexes(ex.s), ElementsAre(1, 2, 3, 4, 5));
  const Page& fifth = ex.s.open_booklet()->pages[4];
  EXPECT_EQ(fifth.id, ex.cover_b.id);
  // Joining by "continue" clears the codes read from the page, so B is no longer recorded as a
  // cover inside booklet A. The page keeps its id.
  EXPECT_EQ(fifth.detected_barcode, std::nullopt);
  EXPECT_EQ(fifth.detected_roll_number, std::nullopt);
  EXPECT_FALSE(ex.s.drift_alert());

  // Page 6 completes booklet A with its own (empty) reason.
  auto done = finished_booklet(ex.s.on_page(plain_page()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->booklet.identifier, "A");
  EXPECT_EQ(done->booklet.pages.size(), 6u);
  // The drift that was waved through leaves no trace in the reason: A began with a readable
  // barcode and has its full 6 pages.
  EXPECT_EQ(done->quarantine_reason, std::nullopt);
}

// ---- Edge cases ------------------------------------------------------------------------------

TEST(SplitterEdges, BookletClosesAtItsExpectedCountAndTheNextPageOpensAnother) {
  Splitter s = counted(32, 4);
  // Pages 1 to 31 join; the 32nd, sent after the loop, is the one that must finish the booklet.
  for (int i = 1; i < 32; ++i) ASSERT_STREQ(kind_of(s.on_page(plain_page())), "joined") << i;
  auto done = finished_booklet(s.on_page(plain_page()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->booklet.pages.size(), 32u);
  // Page indexes start at 1, so vector position 0 holds index 1 and position 31 holds index 32.
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(done->booklet.pages[i].page_index, i + 1);
  EXPECT_STREQ(kind_of(s.on_page(plain_page())), "joined");
  EXPECT_THAT(open_indexes(s), ElementsAre(1));
}

// Each page finishes its booklet at once, so there is never an open one for the next barcode to
// differ from, and A, B, A raises no drift. The second A becomes a booklet of its own.
TEST(SplitterEdges, OneMainPageMakesEveryPageABooklet) {
  Splitter s = counted(1, 4);
  for (const char* code : {"A", "B", "A"}) {
    auto done = finished_booklet(s.on_page(barcode_page(code)));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->booklet.identifier, code);
    EXPECT_EQ(done->booklet.pages.size(), 1u);
    EXPECT_EQ(done->booklet.pages[0].page_index, 1u);
    EXPECT_FALSE(s.open_booklet());
  }
  EXPECT_EQ(s.booklet_counter(), 3u);
}

// The closing page is main pages plus count times 4: 32 + 1 x 4 = 36 and 32 + 2 x 4 = 40. The
// count is compared when a page arrives, so a booklet of 36 lowered to 32 closes at page 37.
TEST(SplitterEdges, SupplementaryCountMovesTheClosingPage) {
  const struct {
    const char* name;
    int pages_before;  // pages captured when the count is set
    std::uint32_t count;
    std::size_t closes_at;  // size of the booklet when it finishes
  } cases[] = {
      {"F2 before page 32 closes at 36", 10, 1, 36},
      {"two sheets", 31, 2, 40},
      {"count lowered to 0 below the captured count closes at the next page", 36, 0, 37},
  };
  for (const auto& c : cases) {
    Splitter s = counted(32, 4);
    for (int i = 0; i < c.pages_before; ++i) {
      s.on_page(plain_page());
      // Two sheets raise the limit to 40; without them the booklet would close at page 32, inside
      // this loop. It waits for the first page because the count needs an open booklet.
      if (i == 0 && c.pages_before > 32) s.set_supplementary_count(2);  // room for 36 pages
    }
    s.set_supplementary_count(c.count);
    ASSERT_TRUE(s.open_booklet()) << c.name << ": setting the count never closes the booklet";
    // Stays 0 when no page finishes the booklet within the 50 tries, which matches no row and so
    // fails it.
    std::size_t pages = 0;
    for (int i = 0; i < 50; ++i) {
      if (auto done = finished_booklet(s.on_page(plain_page()))) {
        pages = done->booklet.pages.size();
        break;
      }
    }
    EXPECT_EQ(pages, c.closes_at) << c.name;
  }
}

// Both ways of changing the count are tried in both situations. In the idle case the change is
// made before the first page, and the booklet opened afterwards must not inherit it.
TEST(SplitterEdges, SupplementaryCountIsIgnoredWithoutCountOrWithoutBooklet) {
  const std::function<void(Splitter&)> changes[] = {
      [](Splitter& s) { s.set_supplementary_count(3); },
      [](Splitter& s) { s.adjust_supplementary_count(1); },
  };
  for (const auto& change : changes) {
    Splitter no_count = uncounted();
    no_count.on_page(plain_page());
    change(no_count);
    EXPECT_EQ(no_count.open_booklet()->supplementary_count, 0u);

    Splitter idle = counted();
    change(idle);
    idle.on_page(plain_page());
    EXPECT_EQ(idle.open_booklet()->supplementary_count, 0u);
  }
}

// Setting the count takes the value as given, even above the largest, while adjusting limits the
// result to between 0 and the largest. The bound holds back increases only: 25 plus 1 stays 25,
// and 25 minus 1 is 24.
TEST(SplitterEdges, AdjustingTheCountStartsFromTheCountHeldAndStaysInBounds) {
  struct Case {
    const char* name;
    std::uint32_t start;
    // Applied one after another, each bounded before the next. From 5, INT32_MIN gives 0 and
    // INT32_MAX then gives the largest count; negating INT32_MIN in 32 bits would overflow.
    std::vector<std::int32_t> steps;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"two quick steps up count twice", 0, {1, 1}, 2},
      {"a step down from a count set by F-key", 3, {-1}, 2},
      {"never below zero", 1, {-1, -1, -5}, 0},
      {"a step up stops at the largest count", 19, {1, 1, 1}, Splitter::kMaxSupplementaryCount},
      {"a large step up is cut to the largest count", 2, {100}, Splitter::kMaxSupplementaryCount},
      {"a count set above the largest is kept by a step up", 25, {1}, 25},
      {"and lowered by a step down", 25, {-1}, 24},
      {"the extremes of the argument", 5, {INT32_MIN, INT32_MAX}, Splitter::kMaxSupplementaryCount},
  };
  for (const auto& c : cases) {
    Splitter s = counted(32, 4);
    s.on_page(plain_page());
    s.set_supplementary_count(c.start);
    for (std::int32_t step : c.steps) s.adjust_supplementary_count(step);
    ASSERT_TRUE(s.open_booklet()) << c.name;
    EXPECT_EQ(s.open_booklet()->supplementary_count, c.expected) << c.name;
  }
}

TEST(SplitterEdges, HugeSupplementaryCountSaturatesInsteadOfWrapping) {
  // 4 + 2147483648 x 2 wraps to 4 in 32-bit arithmetic, which would close the booklet at
  // its fourth page; saturated, it stays open.
  Splitter s = counted(4, 2);
  s.on_page(plain_page());
  s.set_supplementary_count(2147483648u);
  // The exact sum is 4294967300, five more than this largest 32-bit value.
  EXPECT_EQ(expected_pages(*s.open_booklet()), 4294967295u);
  for (int i = 0; i < 10; ++i) ASSERT_STREQ(kind_of(s.on_page(plain_page())), "joined");
}

// A drift needs a first page whose code counts as a cover under the naming mode, and an incoming
// value that differs from it. A code39 value on the first page does not count, yet one on an
// incoming page does.
TEST(SplitterEdges, WhatCountsAsAnEarlyCover) {
  const struct {
    const char* name;
    const char* naming;
    Page first;
    Page incoming;
    const char* outcome;
  } cases[] = {
      {"same barcode is appended", "auto_barcode", barcode_page("A"), barcode_page("A"), "joined"},
      {"different barcode of any type", "auto_barcode", barcode_page("A"),
       test::page_with("Z", "code39"), "drift"},
      {"QR cover", "auto_barcode", barcode_page("A"), test::page_with("Q", "qr"), "drift"},
      {"no barcode on the first page", "auto_barcode", plain_page(), barcode_page("A"), "joined"},
      {"first page's code of another type is not a cover", "auto_barcode",
       test::page_with("A", "code39"), barcode_page("B"), "joined"},
      {"roll number differs", "roll_number", roll_page("R1"), roll_page("R2"), "drift"},
      {"roll numbers compared byte for byte", "roll_number", roll_page("R1"), roll_page("R1 "),
       "drift"},
      {"same roll number", "roll_number", roll_page("R1"), roll_page("R1"), "joined"},
      {"barcode in roll naming", "roll_number", roll_page("R1"), barcode_page("B"), "joined"},
      {"roll number in barcode naming", "auto_barcode", barcode_page("A"), roll_page("R2"),
       "joined"},
      {"manual naming never drifts", "manual_roll", barcode_page("A"), barcode_page("B"), "joined"},
      {"sequence naming never drifts", "auto_sequence", barcode_page("A"), barcode_page("B"),
       "joined"},
  };
  for (const auto& c : cases) {
    Splitter s = counted(4, 2, c.naming);
    // The booklet expects 4 pages, so the second page cannot finish it and the outcome is either
    // "joined" or "drift".
    s.on_page(c.first);
    EXPECT_STREQ(kind_of(s.on_page(c.incoming)), c.outcome) << c.name;
  }
}

TEST(SplitterEdges, RollNumberDriftUsesItsOwnMessage) {
  Splitter s = counted(4, 2, "roll_number");
  s.on_page(roll_page("R1"));
  // The page carries both a barcode X and a roll number R2. Under roll_number naming R2 is the
  // value compared and reported, and X plays no part.
  PageOutcome outcome = s.on_page(test::page_with("X", "barcode", "R2"));
  auto* drift = std::get_if<PageDrifted>(&outcome);
  ASSERT_NE(drift, nullptr);
  EXPECT_EQ(drift->alert.message,
            "New cover roll number 'R2' detected at page 2 of 4 for booklet 'R1'. Possible stuck "
            "pages!");
  // The field holds the incoming identifier of whichever naming mode is in use, here a roll
  // number.
  EXPECT_EQ(drift->alert.incoming_barcode, "R2");
}

// Five pages are captured with room for 4 + 2 x 2 = 8, then the limit drops to 4. Cover B is then
// no longer early: it joins as page 6 and finishes the booklet.
TEST(SplitterEdges, NoAlertAtOrBeyondTheExpectedCount) {
  Splitter s = counted(4, 2);
  s.on_page(barcode_page("A"));
  s.set_supplementary_count(2);  // expected 8
  for (int i = 0; i < 4; ++i) s.on_page(plain_page());
  s.set_supplementary_count(0);  // expected 4, five pages captured
  auto done = finished_booklet(s.on_page(barcode_page("B")));
  ASSERT_TRUE(done) << "a cover past the expected count is the booklet's last page";
  EXPECT_EQ(done->booklet.pages.size(), 6u);
  EXPECT_FALSE(s.drift_alert());
}

TEST(SplitterEdges, PagesKeepFlowingWhileAnAlertIsPending) {
  Splitter s = counted(4, 2);
  s.on_page(barcode_page("A"));
  Page first_cover = barcode_page("B");
  s.on_page(first_cover);
  // Joins A as page 2 although B is held; a pending alert does not stop the scan.
  s.on_page(plain_page());
  EXPECT_THAT(open_indexes(s), ElementsAre(1, 2));

  Page second_cover = barcode_page("C");
  PageOutcome outcome = s.on_page(second_cover);
  auto* drift = std::get_if<PageDrifted>(&outcome);
  ASSERT_NE(drift, nullptr);
  EXPECT_EQ(s.held_page()->id, second_cover.id) << "the second cover replaces the first";
  EXPECT_EQ(s.drift_alert()->incoming_barcode, "C");
  // The alert is built anew for C: A had one page when B came and has two now.
  EXPECT_EQ(s.drift_alert()->actual_pages, 2u);
  EXPECT_THAT(open_indexes(s), ElementsAre(1, 2));
}

// A wrong page count gives the "Force-closed" reason in place of the one from naming; a matching
// count leaves the naming reason, or none. Booklets in without_count have no expected count, so
// their naming reason stays.
TEST(SplitterEdges, ForceCloseCountsAndReasons) {
  auto add = [](Splitter& s, int pages) {
    for (int i = 0; i < pages; ++i) s.on_page(plain_page());
  };
  const struct {
    const char* name;
    std::function<Splitter()> make;
    std::function<void(Splitter&)> fill;
    std::size_t pages;
    // Values expected in the closed booklet. In without_count the main pages are 0 while it is
    // open and become the captured count, here 7, on closing.
    std::uint32_t main, supplementary_count, supplementary_pages;
    OptText reason;
  } cases[] = {
      {"without_count takes the page count as main pages", [] { return uncounted(); },
       [&](Splitter& s) { add(s, 7); }, 7, 7, 0, 0, "Barcode was not found on the first page."},
      {"20 of 32 is force-closed, replacing the naming reason", [] { return counted(32, 4); },
       [&](Splitter& s) { add(s, 20); }, 20, 32, 0, 4, "Force-closed with 20 of 32 expected pages"},
      {"one sheet too many is force-closed too", [] { return counted(32, 4); },
       [&](Splitter& s) {
         add(s, 1);
         // Raises the limit from 32 to 40 so that 36 pages fit without closing. Setting it back to
         // 0 leaves an open booklet with 36 pages of 32.
         s.set_supplementary_count(2);
         add(s, 35);
         s.set_supplementary_count(0);
       },
       36, 32, 0, 4, "Force-closed with 36 of 32 expected pages"},
      {"complete after lowering the count keeps the naming reason",
       [] { return counted(32, 4, "auto_sequence"); },
       [&](Splitter& s) {
         add(s, 1);
         // The limit is 36 while 32 pages are captured, then falls to 32. Lowering it does not
         // close the booklet, so there is still a complete one to force-close.
         s.set_supplementary_count(1);
         add(s, 31);
         s.set_supplementary_count(0);
       },
       32, 32, 0, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    Splitter s = c.make();
    c.fill(s);
    auto closed = force_close_booklet(s);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->booklet.pages.size(), c.pages) << c.name;
    EXPECT_EQ(closed->booklet.main_pages, c.main) << c.name;
    EXPECT_EQ(closed->booklet.supplementary_count, c.supplementary_count) << c.name;
    EXPECT_EQ(closed->booklet.supplementary_pages, c.supplementary_pages) << c.name;
    EXPECT_EQ(closed->quarantine_reason, c.reason) << c.name;
    EXPECT_FALSE(s.open_booklet()) << c.name;
  }
  Splitter idle = counted();
  EXPECT_FALSE(force_close_booklet(idle));
}

TEST(SplitterEdges, ForceCloseLeavesAPendingAlert) {
  Splitter s = counted(4, 2);
  to_drifted(s);
  auto closed = force_close_booklet(s);
  ASSERT_TRUE(closed);
  // Cover B is held, not captured, so A is counted with one page.
  EXPECT_EQ(closed->quarantine_reason, "Force-closed with 1 of 4 expected pages");
  EXPECT_TRUE(s.drift_alert());
  EXPECT_TRUE(s.held_page());
}

TEST(SplitterEdges, UndoForgetsTheLastPageOrTheWholeBooklet) {
  Splitter s = counted(4, 2);
  s.on_page(barcode_page("A"));
  s.on_page(plain_page());
  s.on_page(plain_page());
  s.undo_last_page();
  EXPECT_THAT(open_indexes(s), ElementsAre(1, 2));
  s.on_page(plain_page());
  EXPECT_THAT(open_indexes(s), ElementsAre(1, 2, 3)) << "the next page takes the freed index";
  s.undo_last_page();
  s.undo_last_page();
  // The third undo removes page 1, and the booklet goes with it.
  s.undo_last_page();
  EXPECT_FALSE(s.open_booklet());
  s.undo_last_page();  // nothing open: nothing changes
  // The counter moves when a booklet opens and is not taken back by the undo.
  EXPECT_EQ(s.booklet_counter(), 1u);

  // The undo leaves a pending alert and its held page alone.
  Splitter drifted = counted(4, 2);
  to_drifted(drifted);
  drifted.undo_last_page();
  EXPECT_FALSE(drifted.open_booklet());
  EXPECT_TRUE(drifted.held_page());
  EXPECT_STREQ(state_of(drifted), "held");
}

// With no expected count there is no closing page and no early cover, so 60 pages stay in one
// booklet.
TEST(SplitterEdges, WithoutCountAccumulatesUntilClosed) {
  Splitter s = uncounted();
  for (int i = 0; i < 60; ++i) ASSERT_STREQ(kind_of(s.on_page(barcode_page("X"))), "joined");
  EXPECT_EQ(s.open_booklet()->pages.size(), 60u);
  EXPECT_EQ(s.open_booklet()->main_pages, 0u);
  EXPECT_EQ(s.open_booklet()->supplementary_pages, 0u);
  EXPECT_FALSE(s.drift_alert());
}

// The three zeros are the first sequence number, the main pages and the supplementary pages. A
// main page count of 0 becomes 1, which makes each page a booklet.
TEST(SplitterEdges, ConstructorRaisesZeroCountsToOne) {
  Splitter s("with_count", "auto_sequence", "S-", 0, 0, 0);
  EXPECT_EQ(s.sequence_next(), 1u);
  EXPECT_EQ(s.main_pages(), 1u);
  EXPECT_EQ(s.supplementary_pages(), 1u);
}

}  // namespace
}  // namespace qv
