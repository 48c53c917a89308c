// A cover whose roll number was read with doubt, in roll-number naming: which pages the
// Splitter holds, the alert they raise, the pages that wait behind them, the operator's
// confirmation and the other booklet commands while one is held.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/recorded_state.h"
#include "splitter/booklet_commands.h"
#include "splitter/splitter.h"
#include "support/pages.h"

namespace qv {
namespace {

using test::doubtful_roll_page;
using test::kRollLineImage;
using test::plain_page;
using test::roll_page;
using ::testing::ElementsAre;

// With the default of three main pages a cover leaves its booklet two pages short, so tests can
// look at it while it is open. Passing 1 makes the cover a whole booklet by itself.
Splitter roll_named(std::uint32_t main_pages = 3, const char* scan_mode = "with_count") {
  return Splitter(scan_mode, "roll_number", "S-", 1, main_pages, 2);
}

// A roll-number splitter of 3 main pages holding a cover read as "2024O01" with doubt.
struct Held {
  // The splitter and the cover are ready before the constructor body runs on_page, so a Held
  // object starts with its cover already held. The cover stays here as the reference that tests
  // compare the held page with.
  Splitter s = roll_named();
  Page cover = doubtful_roll_page("2024O01");
  PageOutcome outcome;

  explicit Held(std::vector<Candidate> candidates = {}) {
    // Candidates must be on the cover before on_page, since the alert raised there carries them.
    cover.roll_number_candidates = std::move(candidates);
    outcome = s.on_page(cover);
  }
};

// In the drift case the result points into the outcome's own alert, so it is good just as long as
// that outcome lives. The tests compare it within the expression that produced it.
const char* kind_of(const PageOutcome& o) {
  if (std::holds_alternative<PageJoined>(o)) return "joined";
  if (std::holds_alternative<PageFinished>(o)) return "finished";
  if (std::holds_alternative<PageWaiting>(o)) return "waiting";
  // An outcome that is none of the three above must be a drift; std::get throws for anything else
  // instead of giving it a wrong name.
  return std::get<PageDrifted>(o).alert.kind.c_str();
}

// Pages are compared by id and in order, not as whole values, because placing a page in a booklet
// changes it: confirmation sets its page index and rewrites the cover's roll number.
std::vector<std::string> ids_of(const std::vector<Page>& pages) {
  std::vector<std::string> ids;
  for (const Page& p : pages) ids.push_back(p.id);
  return ids;
}

// ---- What is held -----------------------------------------------------------------------------

TEST(HeldRollNumber, OnlyACoverOpeningABookletInRollNamingIsHeldForItsDoubt) {
  using Setup = std::function<void(Splitter&)>;
  const Setup nothing = [](Splitter&) {};
  // With three main pages R1 is still open after this, so the next cover arrives inside a booklet:
  // R2 gives an early cover there, while a second R1 joins.
  const Setup open_r1 = [](Splitter& s) { s.on_page(roll_page("R1")); };
  const struct {
    const char* name;
    // A factory and not a ready splitter, so each row starts from its own fresh state with its own
    // naming and scan mode.
    std::function<Splitter()> make;
    Setup setup;
    Page incoming;
    const char* outcome;
  } cases[] = {
      {"doubtful cover opening a booklet", [] { return roll_named(); }, nothing,
       doubtful_roll_page("R1"), "uncertain_roll_number"},
      {"doubtful cover of a one-page booklet is held, not finished", [] { return roll_named(1); },
       nothing, doubtful_roll_page("R1"), "uncertain_roll_number"},
      {"doubtful cover without count", [] { return roll_named(3, "without_count"); }, nothing,
       doubtful_roll_page("R1"), "uncertain_roll_number"},
      {"certain cover opens its booklet", [] { return roll_named(); }, nothing, roll_page("R1"),
       "joined"},
      {"doubt without a read roll number", [] { return roll_named(); }, nothing,
       [] {
         Page p = plain_page();
         // The doubt flag alone does not hold a page; there must also be a read roll number to
         // confirm.
         p.roll_number_uncertain = true;
         return p;
       }(),
       "joined"},
      {"barcode naming only records the doubt",
       [] { return Splitter("with_count", "auto_barcode", "S-", 1, 3, 2); }, nothing,
       doubtful_roll_page("R1"), "joined"},
      {"typed naming only records the doubt",
       [] { return Splitter("with_count", "manual_roll", "S-", 1, 3, 2); }, nothing,
       doubtful_roll_page("R1"), "joined"},
      {"sequence naming only records the doubt",
       [] { return Splitter("without_count", "auto_sequence", "S-", 1, 3, 2); }, nothing,
       doubtful_roll_page("R1"), "joined"},
      {"doubtful new roll number inside an open booklet is an early cover",
       [] { return roll_named(); }, open_r1, doubtful_roll_page("R2"), "early_cover"},
      {"doubtful same roll number inside an open booklet joins", [] { return roll_named(); },
       open_r1, doubtful_roll_page("R1"), "joined"},
      {"while an early cover keeps the held place, a doubtful cover opens its booklet",
       [] { return roll_named(2); },
       [](Splitter& s) {
         // R1 opens a two-page booklet, R2 is held as an early cover, and the plain page completes
         // R1. Now no booklet is open but the held place is taken, so the doubtful R3 has to join
         // instead of being held.
         s.on_page(roll_page("R1"));
         s.on_page(roll_page("R2"));  // early cover, held
         s.on_page(plain_page());     // completes R1
       },
       doubtful_roll_page("R3"), "joined"},
  };
  for (const auto& c : cases) {
    Splitter s = c.make();
    c.setup(s);
    EXPECT_STREQ(kind_of(s.on_page(c.incoming)), c.outcome) << c.name;
  }
}

TEST(HeldRollNumber, TheAlertCarriesTheReadThePathAndTheLineImage) {
  Held h;
  // The values are matched to the alert's fields by position, so a reordered or inserted field
  // needs a change here too. The roll number as read travels in incoming_barcode, and the last
  // list is empty because this cover has no candidates.
  const DriftAlert expected{
      "uncertain_roll_number",
      "The roll number on this cover was read as '2024O01', but not with certainty. Compare it "
      "with the photographed line, correct it if needed and press Enter. Pages shot meanwhile "
      "wait behind this cover.",
      3,
      0,
      "2024O01",
      h.cover.source_path,
      kRollLineImage, {}};
  auto* held = std::get_if<PageDrifted>(&h.outcome);
  // get_if gives null for another kind of outcome, so the test must stop here before the pointer
  // is used.
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->alert, expected);
  EXPECT_EQ(held->page, h.cover);
  EXPECT_EQ(h.s.drift_alert(), expected);
  // The whole page is compared: while held, the cover keeps its doubtful reading and its flag, and
  // both change at the confirmation.
  EXPECT_EQ(h.s.held_page(), h.cover);
  EXPECT_TRUE(h.s.roll_number_held());
  EXPECT_FALSE(h.s.open_booklet());

  Splitter uncounted = roll_named(3, "without_count");
  uncounted.on_page(doubtful_roll_page("R1"));
  EXPECT_EQ(uncounted.drift_alert()->expected_pages, 0u) << "no count to expect";
}

// ---- Pages behind the held cover, and the confirmation ----------------------------------------

TEST(HeldRollNumber, PagesWaitBehindTheCoverAndFollowItOnceConfirmed) {
  Held h;
  // The third page is a doubtful cover itself. It still has to wait like the others, without an
  // alert of its own, until the pages before it are placed.
  const std::vector<Page> later = {plain_page(), plain_page(), doubtful_roll_page("2024O02"),
                                   plain_page()};
  for (const Page& p : later) EXPECT_STREQ(kind_of(h.s.on_page(p)), "waiting");
  EXPECT_FALSE(h.s.open_booklet()) << "nothing of the booklet is placed before the confirmation";
  EXPECT_EQ(ids_of(h.s.waiting_pages()), ids_of(later));

  // The typed text is trimmed and put in upper case but keeps its hyphen: "  2024-o01 " becomes
  // "2024-O01". It replaces the reading "2024O01" and does not have to match it.
  auto commits = confirm_roll_number(h.s, "  2024-o01 ");
  ASSERT_TRUE(commits.ok()) << commits.error().message;
  // The cover and the two pages after it make the 3-page booklet, named by the typed text.
  ASSERT_EQ(commits->size(), 1u);
  const FinishedBooklet& first = (*commits)[0].booklet;
  EXPECT_EQ(first.identifier, "2024-O01");
  EXPECT_EQ(first.id_type, "roll");
  EXPECT_EQ(first.roll_number, "2024-O01");
  EXPECT_EQ((*commits)[0].quarantine_reason, std::nullopt);
  EXPECT_THAT(ids_of(first.pages), ElementsAre(h.cover.id, later[0].id, later[1].id));
  // The confirmed text is written back to the cover page as well, and its doubt is cleared, so
  // page and booklet agree.
  EXPECT_EQ(first.pages[0].detected_roll_number, "2024-O01");
  EXPECT_FALSE(first.pages[0].roll_number_uncertain);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(first.pages[i].page_index, i + 1);

  // The next cover was read with doubt too: it is held in turn, its page waiting anew.
  ASSERT_TRUE(h.s.roll_number_held());
  // Placing the waiting pages stops at the next doubtful cover: the first two complete the
  // booklet, the third is held, and the fourth goes back to waiting. One confirmation therefore
  // settles one cover.
  EXPECT_EQ(h.s.held_page()->id, later[2].id);
  EXPECT_EQ(h.s.drift_alert()->incoming_barcode, "2024O02");
  EXPECT_EQ(ids_of(h.s.waiting_pages()), std::vector<std::string>{later[3].id});
  ASSERT_TRUE(confirm_roll_number(h.s, "2024O02").ok());
  ASSERT_TRUE(h.s.open_booklet());
  // This booklet has two of its three pages, so it stays open and is not committed.
  EXPECT_EQ(h.s.open_booklet()->identifier, "2024O02");
  EXPECT_THAT(ids_of(h.s.open_booklet()->pages), ElementsAre(later[2].id, later[3].id));
  EXPECT_FALSE(h.s.drift_alert());
}

TEST(HeldRollNumber, AOnePageBookletIsCommittedOnceConfirmed) {
  Splitter s = roll_named(1);
  s.on_page(doubtful_roll_page("R1"));
  // The cover fills the booklet, so the confirmation that opens it also finishes it and returns it
  // as a commit. The typed "r9" wins over the read "R1".
  auto commits = confirm_roll_number(s, "r9");
  ASSERT_TRUE(commits.ok());
  ASSERT_EQ(commits->size(), 1u);
  EXPECT_EQ((*commits)[0].booklet.identifier, "R9");
  EXPECT_FALSE(s.open_booklet());
  EXPECT_FALSE(s.drift_alert());
}

TEST(HeldRollNumber, TheConfirmationTakesOnlyARollNumber) {
  // Blank input counts as empty once trimmed, while a space inside the number is refused and not
  // removed. Letters and digits mean ASCII ones, and the message repeats the typed text so the
  // operator can see what to correct.
  const struct {
    const char* typed;
    const char* error;
  } refused[] = {
      {"", "Type the roll number shown on the cover, then press Enter."},
      {" \t ", "Type the roll number shown on the cover, then press Enter."},
      {"2024 001",
       "A roll number has only letters, digits and hyphens. Correct '2024 001' and press Enter "
       "again."},
      {"2024/001",
       "A roll number has only letters, digits and hyphens. Correct '2024/001' and press Enter "
       "again."},
      {"R_1",
       "A roll number has only letters, digits and hyphens. Correct 'R_1' and press Enter "
       "again."},
      {"\xe0\xa5\xa8\xe0\xa5\xa6",  // Devanagari digits
       "A roll number has only letters, digits and hyphens. Correct '\xe0\xa5\xa8\xe0\xa5\xa6' "
       "and press Enter again."},
  };
  for (const auto& c : refused) {
    Held h;
    // A page waits behind the cover so that the comparison below would also notice a refused text
    // that disturbed the queue.
    h.s.on_page(plain_page());
    const SplitterState before = h.s.state();
    auto result = confirm_roll_number(h.s, c.typed);
    ASSERT_FALSE(result.ok()) << c.typed;
    EXPECT_EQ(result.error().message, c.error) << c.typed;
    EXPECT_EQ(h.s.state(), before) << c.typed << ": nothing changes";
  }

  // Nothing held for its roll number: not at the start, not for an early cover.
  Splitter idle = roll_named();
  // This splitter does hold a page, but as an early cover: having something held is not enough for
  // the confirmation, it must be held for its roll number.
  Splitter drifted = roll_named();
  drifted.on_page(roll_page("R1"));
  drifted.on_page(roll_page("R2"));
  for (Splitter* s : {&idle, &drifted}) {
    const SplitterState before = s->state();
    auto result = confirm_roll_number(*s, "R7");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "No roll number is waiting to be confirmed.");
    EXPECT_EQ(s->state(), before);
  }
}

// ---- The other booklet commands while a cover is held -----------------------------------------

TEST(HeldRollNumber, DriftCommandsLeaveTheHeldCoverToTheConfirmation) {
  for (const char* action : {"split_here", "continue_current"}) {
    Held h;
    h.s.on_page(plain_page());
    const SplitterState before = h.s.state();
    // An empty result alone could hide a change, so the state is compared too: neither action may
    // release the cover or the page behind it.
    EXPECT_TRUE(resolve_drift(h.s, action).empty()) << action;
    EXPECT_EQ(h.s.state(), before) << action;
  }
  Held h;
  h.s.on_page(plain_page());
  const SplitterState before = h.s.state();
  EXPECT_FALSE(force_close_booklet(h.s)) << "no booklet is open while its cover is held";
  h.s.set_supplementary_count(2);
  EXPECT_EQ(h.s.state(), before);
}

TEST(HeldRollNumber, UndoTakesBackTheWaitingPagesButNotTheHeldCover) {
  Held h;
  const Page second = plain_page();
  const Page third = plain_page();
  h.s.on_page(second);
  h.s.on_page(third);
  // Undo goes from the newest waiting page backwards, then returns nullopt when just the cover is
  // left.
  EXPECT_EQ(h.s.undo_last_page(), third.id);
  EXPECT_EQ(h.s.undo_last_page(), second.id);
  EXPECT_EQ(h.s.undo_last_page(), std::nullopt);
  EXPECT_EQ(h.s.held_page(), h.cover);
  EXPECT_TRUE(h.s.roll_number_held());
  ASSERT_TRUE(confirm_roll_number(h.s, "2024O01").ok());
  // The confirmed booklet holds the cover alone, which shows that the undone pages really left the
  // queue and are not placed later.
  EXPECT_THAT(ids_of(h.s.open_booklet()->pages), ElementsAre(h.cover.id));
}

// ---- Across a restart -------------------------------------------------------------------------

TEST(HeldRollNumber, TheHeldCoverItsImageAndTheWaitingPagesSurviveTheRecord) {
  // The second candidate's name is outside ASCII, so the trip through text must keep UTF-8 intact
  // as well.
  Held h({{"2024001", "Asha Rao"}, {"2024007", "राहुल शर्मा"}});
  EXPECT_EQ(h.s.drift_alert()->roll_number_candidates, h.cover.roll_number_candidates);
  const Page waiting = plain_page();
  h.s.on_page(waiting);
  auto recorded = splitter_state_from_text(splitter_state_text(h.s.state()));
  ASSERT_TRUE(recorded.ok()) << recorded.error().full_text();
  // The held cover counts as waiting along with the page behind it, hence two and not one.
  EXPECT_EQ(pages_waiting(*recorded), 2u);
  // The new splitter gets nothing but the record, so whatever the later confirmation needs has to
  // be in it.
  Splitter restored(*recorded);
  EXPECT_EQ(restored.drift_alert(), h.s.drift_alert()) << "the line image and candidates included";
  EXPECT_EQ(restored.held_page()->roll_number_candidates, h.cover.roll_number_candidates);
  EXPECT_EQ(restored.held_page()->id, h.cover.id);
  EXPECT_EQ(ids_of(restored.waiting_pages()), std::vector<std::string>{waiting.id});
  ASSERT_TRUE(confirm_roll_number(restored, "2024O01").ok());
  EXPECT_THAT(ids_of(restored.open_booklet()->pages), ElementsAre(h.cover.id, waiting.id));
}

}  // namespace
}  // namespace qv
