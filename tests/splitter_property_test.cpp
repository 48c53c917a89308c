// Random page streams and operator commands against the Splitter: whatever happens, no page
// is lost or duplicated, and every booklet's pages are numbered 1..n.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "splitter/booklet_commands.h"
#include "splitter/splitter.h"
#include "support/pages.h"

namespace qv {
namespace {

// Where each page handed to the Splitter went, apart from the open booklet and the held page.
struct Ledger {
  // An entry is final: a page gets its fate once, and a second one is a duplicate. This relies on
  // page ids being distinct.
  std::map<std::string, std::string> fate;  // page id -> "committed", "undone", "discarded"
  std::vector<std::string> handed;

  void settle(const std::string& id, const char* how, const std::string& context) {
    // emplace leaves an existing entry untouched, so on a duplicate the message can show both the
    // earlier fate and the new one.
    auto [it, inserted] = fate.emplace(id, how);
    EXPECT_TRUE(inserted) << context << ": page " << id << " was already " << it->second << ", now "
                          << how;
  }

  // What a page's placing did: a cover that replaced the one held before discards it.
  void place(PageOutcome outcome, const OptText& held_before, const std::string& context) {
    // The splitter holds one cover at a time, so a new drift pushes out the page held before. The
    // caller must read held_before ahead of placing the page, as the splitter no longer knows it
    // afterwards.
    if (std::holds_alternative<PageDrifted>(outcome) && held_before) {
      settle(*held_before, "discarded", context);
    }
    // This moves from the outcome, so it has to follow the check for a drift.
    if (auto done = finished_booklet(std::move(outcome))) commit(done->booklet, context);
  }

  void commit(const FinishedBooklet& booklet, const std::string& context) {
    for (std::size_t i = 0; i < booklet.pages.size(); ++i) {
      EXPECT_EQ(booklet.pages[i].page_index, i + 1) << context << ": committed booklet";
      settle(booklet.pages[i].id, "committed", context);
    }
    EXPECT_FALSE(booklet.pages.empty()) << context;
    EXPECT_FALSE(booklet.identifier.empty()) << context;
  }
};

void check_conservation(const Splitter& s, const Ledger& ledger, const std::string& context) {
  // A multiset keeps repeated ids, so a page sitting both in the booklet and in the held slot
  // counts as two and fails the check below.
  std::multiset<std::string> live;
  if (s.open_booklet()) {
    const auto& pages = s.open_booklet()->pages;
    EXPECT_FALSE(pages.empty()) << context;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].page_index, i + 1) << context << ": open booklet";
      live.insert(pages[i].id);
    }
  }
  if (s.held_page()) live.insert(s.held_page()->id);
  EXPECT_EQ(s.held_page().has_value(), s.drift_alert().has_value()) << context;
  for (const Page& page : s.waiting_pages()) live.insert(page.id);
  // Pages may wait just while a roll number is held, and during that time no booklet may be open.
  EXPECT_TRUE(s.waiting_pages().empty() || s.roll_number_held()) << context;
  EXPECT_TRUE(!s.roll_number_held() || !s.open_booklet()) << context;

  for (const auto& id : ledger.handed) {
    // Live places and settled fates are added: 0 means the page was lost, 2 or more that it was
    // duplicated.
    const std::size_t places = live.count(id) + ledger.fate.count(id);
    ASSERT_EQ(places, 1u) << context << ": page " << id << " is in " << places << " places";
  }
  // The loop above looks at pages that were handed in. Equal totals also rule out a page that
  // appears from nowhere.
  EXPECT_EQ(live.size() + ledger.fate.size(), ledger.handed.size()) << context;
}

// The small sets of codes and rolls make repeats and clashes frequent, so booklets both continue
// and drift. A code type is set just when there is a code.
Page random_page(std::mt19937& rng) {
  static const OptText codes[] = {std::nullopt, "A", "B", "C"};
  static const OptText types[] = {"barcode", "qr", "code128"};
  static const OptText rolls[] = {std::nullopt, std::nullopt, "R1", "R2"};
  std::uniform_int_distribution<int> pick(0, 3);
  const OptText code = codes[pick(rng)];
  Page page = test::page_with(code, code ? types[pick(rng) % 3] : std::nullopt, rolls[pick(rng)]);
  page.roll_number_uncertain = pick(rng) == 0;
  return page;
}

TEST(SplitterProperty, NoPageIsEverLostOrDuplicated) {
  const char* scan_modes[] = {"with_count", "without_count"};
  const char* naming_modes[] = {"auto_barcode", "roll_number", "manual_roll", "auto_sequence"};
  // The fixed seed makes a failure repeatable with the same standard library: the run and step in
  // the message lead back to it.
  std::mt19937 rng(0x5eed);
  for (int run = 0; run < 400; ++run) {
    std::uniform_int_distribution<int> small(0, 4);
    // Dividing by 2 before the second modulo pairs both scan modes with all four naming modes,
    // each pair 50 times in 400 runs. Run 13, for instance, gives index 1 and 6 % 4 = 2:
    // without_count with manual_roll.
    Splitter s(scan_modes[run % 2], naming_modes[(run / 2) % 4], "S-", 1,
               static_cast<std::uint32_t>(1 + small(rng)),
               static_cast<std::uint32_t>(1 + small(rng) % 3));
    Ledger ledger;
    // Of the 21 values, 11 hand in a page, so booklets grow between commands. Values 18 and 19
    // fall to the last branch and rename.
    std::uniform_int_distribution<int> op(0, 20);
    for (int step = 0; step < 150; ++step) {
      const std::string context = "run " + std::to_string(run) + " step " + std::to_string(step);
      const int choice = op(rng);
      if (choice < 11) {
        Page page = random_page(rng);
        // The id is recorded before the page is moved into the splitter.
        ledger.handed.push_back(page.id);
        const OptText held_before = s.held_page() ? OptText(s.held_page()->id) : std::nullopt;
        ledger.place(s.on_page(std::move(page)), held_before, context);
      } else if (choice == 11) {
        s.set_supplementary_count(static_cast<std::uint32_t>(small(rng)));
      } else if (choice == 12) {
        if (auto undone = s.undo_last_page()) ledger.settle(*undone, "undone", context);
      } else if (choice == 13) {
        if (auto closed = force_close_booklet(s)) ledger.commit(closed->booklet, context);
      } else if (choice <= 16) {
        const char* actions[] = {"split_here", "continue_current", "other"};
        for (const auto& c : resolve_drift(s, actions[choice - 14])) {
          ledger.commit(c.booklet, context);
        }
      } else if (choice == 17) {
        s.set_active_roll_number(small(rng) ? "Name " + std::to_string(step) : " ");
      } else if (choice == 20) {
        // The held cover is placed first, then each page that waited, as they arrived.
        OptText held_before;
        for (PageOutcome& outcome : s.confirm_roll_number("R" + std::to_string(step))
                                        .value_or(std::vector<PageOutcome>{})) {
          const auto* drifted = std::get_if<PageDrifted>(&outcome);
          // The id is copied before the outcome is moved from, because drifted points into it. A
          // later drift in the same batch then discards this page.
          const OptText held_now = drifted ? OptText(drifted->page.id) : held_before;
          ledger.place(std::move(outcome), held_before, context);
          held_before = held_now;
        }
      } else {
        const char* types[] = {"barcode", "qr", "roll", "manual"};
        s.update_active_identifier("ID" + std::to_string(step), types[small(rng) % 4]);
      }
      check_conservation(s, ledger, context);
      // An ASSERT inside check_conservation returns from that helper alone, so the loop has to
      // stop here, or one broken step would repeat its failure on all later ones.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv
