// Splitter: groups the pages of the started batch into booklets.
//
// Pure in-memory state with no lock of its own: it lives in RuntimeState and every call runs
// with the `runtime` lock held by the caller. It holds the batch's scan and naming rules, the
// open booklet with its pages, a cover page held back by a drift alert, and the alert itself.
// No operation fails; one with nothing to act on changes nothing and returns nothing.
//
// In "with_count" mode a booklet closes by itself at its expected page count, and a cover
// page (a different barcode or roll number) turning up before that raises a drift alert and
// is held until the operator decides. In "without_count" mode a booklet closes only when the
// operator closes it. Every booklet that leaves has its final identity (naming.h) and an
// optional quarantine reason; nothing captured is thrown away here except by undo_last_page
// or by a second early cover that replaces a held one.
//
// In "roll_number" naming a cover that would open a booklet, whose roll number was read with
// doubt, is held back the same way (alert kind "uncertain_roll_number") until the operator
// confirms or corrects the roll number. Pages that arrive meanwhile wait behind it, in order,
// so nothing of that booklet is placed, closed or named before the confirmation; they follow
// the cover once it opens its booklet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/booklet_pages.h"
#include "core/records.h"

namespace qv {

// A booklet that has left the Splitter, with its final identity, ready to be committed.
using FinishedBooklet = ActiveBooklet;

// What became of a page given to on_page.
struct PageJoined {};  // joined the open booklet, or opened a new one that stays open
struct PageFinished {  // completed a booklet, which has left the Splitter
  FinishedBooklet booklet;
};
struct PageDrifted {  // a cover held back (early, or read with doubt), with its alert now pending
  DriftAlert alert;
  Page page;
};
struct PageWaiting {};  // waits behind a cover held for its roll number to be confirmed
using PageOutcome = std::variant<PageJoined, PageFinished, PageDrifted, PageWaiting>;

// The alert kind of a cover held because its roll number was read with doubt.
inline constexpr std::string_view kUncertainRollNumber = "uncertain_roll_number";

struct ForceClosed {
  FinishedBooklet booklet;
  bool complete = false;  // the captured count equals the expected count
};

struct SplitDone {
  FinishedBooklet closed;    // the booklet the held cover interrupted
  PageOutcome held_outcome;  // what the held cover did when it opened the next booklet
};


class Splitter {
 public:
  // Takes the batch's normalised rules; a sequence_next, main_pages or supplementary_pages
  // of 0 becomes 1.
  Splitter(std::string scan_mode, std::string naming_mode, std::string sequence_prefix,
           std::uint32_t sequence_next, std::uint32_t main_pages,
           std::uint32_t supplementary_pages);

  // A Splitter exactly as state() described it; counts of 0 become 1 as above. A drift
  // alert without its held page is dropped, and so are waiting pages without a cover held for
  // its roll number.
  explicit Splitter(SplitterState state);
  SplitterState state() const;

  // Places one analysed page: appends it, opens a booklet with it, completes a booklet, holds
  // it back as an early cover or as a cover whose roll number needs confirming (only while no
  // other alert is pending), or, while such a cover is held, keeps it waiting behind it.
  PageOutcome on_page(Page page);

  // Closes the open booklet whatever its page count. In "without_count" mode its counts are
  // rewritten to the pages it has, and it is always complete. Leaves any alert pending.
  std::optional<ForceClosed> force_close();

  // Resolves a pending alert by closing the open booklet and opening the next one with the
  // held cover. Nothing happens without a held page or without an open booklet, or while the
  // held cover waits for its roll number to be confirmed.
  std::optional<SplitDone> split_here();

  // Resolves a pending alert by appending the held page, stripped of its barcode and roll
  // number, to the open booklet (or opening one with it). Nothing happens while the held
  // cover waits for its roll number to be confirmed.
  std::optional<PageOutcome> continue_current();

  // Gives the cover held for its roll number the confirmed `roll` (taken as given) as a
  // certain read; the cover then opens its booklet, and the pages that waited behind it are
  // placed after it, in order. The outcomes of the cover and of each of those pages, in
  // order; nothing when no cover is held for its roll number.
  std::optional<std::vector<PageOutcome>> confirm_roll_number(std::string roll);

  // Sets the open booklet's supplementary sheet count ("with_count" only). Never closes the
  // booklet: a count already reached closes it at the next page.
  void set_supplementary_count(std::uint32_t count);

  // Adds `delta` to the open booklet's supplementary count ("with_count" only): never below 0,
  // and a step up never past kMaxSupplementaryCount (a count already above it, set directly,
  // is kept). Never closes the booklet, like set_supplementary_count.
  void adjust_supplementary_count(std::int32_t delta);
  static constexpr std::uint32_t kMaxSupplementaryCount = 20;

  // Forgets the last page that waits behind a cover held for its roll number, else the open
  // booklet's last page, or the whole booklet when it has one page. The id of the page
  // forgotten; nothing when there was none.
  OptText undo_last_page();

  // Gives page `page_id` the roll number read on it after it was placed: the open booklet's
  // first page, whose booklet takes it as its roll number unless it has one, or the page held
  // by a drift alert, and whether it was read with doubt. False when neither is that page any
  // more.
  bool add_read_roll_number(std::string_view page_id, const std::string& roll,
                            bool uncertain = false);

  // Stores the typed file name (trimmed; blank clears it) and, in "manual_roll" naming,
  // renames the open booklet with it or back to its placeholder.
  void set_active_roll_number(std::string_view roll);

  // Renames the open booklet. Type "manual" acts as set_active_roll_number; any other type
  // sets the identifier untrimmed and the barcode ("barcode", "qr") or roll number it is
  // read from at close.
  void update_active_identifier(std::string_view identifier, std::string_view id_type);

  const std::string& scan_mode() const { return scan_mode_; }
  const std::string& naming_mode() const { return naming_mode_; }
  const std::string& sequence_prefix() const { return sequence_prefix_; }
  std::uint32_t sequence_next() const { return sequence_next_; }
  std::uint32_t main_pages() const { return main_pages_; }
  std::uint32_t supplementary_pages() const { return supplementary_pages_; }
  const OptText& manual_roll_number() const { return manual_roll_number_; }
  const std::optional<ActiveBooklet>& open_booklet() const { return open_booklet_; }
  const std::optional<Page>& held_page() const { return held_page_; }
  const std::optional<DriftAlert>& drift_alert() const { return drift_alert_; }
  const std::vector<Page>& waiting_pages() const { return waiting_pages_; }
  std::uint32_t booklet_counter() const { return booklet_counter_; }

  // True while a cover is held for its roll number to be confirmed.
  bool roll_number_held() const {
    return drift_alert_ && drift_alert_->kind == kUncertainRollNumber;
  }

 private:
  bool with_count() const { return scan_mode_ != "without_count"; }
  PageOutcome open_with(Page page);
  PageOutcome hold(DriftAlert alert, Page page);
  std::optional<DriftAlert> drift_for(const ActiveBooklet& booklet, const Page& page) const;
  std::optional<DriftAlert> doubt_for(const Page& page) const;
  void provisional_identity(ActiveBooklet& booklet) const;
  void finalize_identity(ActiveBooklet& booklet);
  FinishedBooklet take_open_booklet();

  std::string scan_mode_;
  std::string naming_mode_;
  std::string sequence_prefix_;
  std::uint32_t sequence_next_;
  std::uint32_t main_pages_;
  std::uint32_t supplementary_pages_;
  OptText manual_roll_number_;
  std::optional<ActiveBooklet> open_booklet_;
  std::optional<Page> held_page_;
  std::optional<DriftAlert> drift_alert_;
  std::vector<Page> waiting_pages_;  // only while roll_number_held()
  std::uint32_t booklet_counter_ = 0;
};

}  // namespace qv
