/*
 * Sorts a stream of pages into booklets as a small state machine. on_page looks first for a cover
 * held for its roll number, then for an open booklet, and from that lets the page wait, open a
 * booklet, be held, join or complete one. The commands that resolve a held cover clear the held
 * page and its alert, then send the page through on_page again, so it meets the same rules as a
 * new page. A booklet gets its final name just before it leaves, in open_with or
 * take_open_booklet.
 */
#include "splitter/splitter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/ids.h"
#include "splitter/naming.h"

namespace qv {

namespace {

// Ceiling of booklet_counter_, which stays there instead of wrapping to 0.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t at_least_one(std::uint32_t v) {
  return v == 0 ? 1 : v;
}

std::uint32_t captured_pages(const ActiveBooklet& booklet) {
  return static_cast<std::uint32_t>(booklet.pages.size());
}

// `at` is the place the cover would have taken: with 3 pages captured of 8 expected, the text says
// page 4 of 8.
std::string fill_drift_message(std::string_view what, std::string_view value, std::uint32_t at,
                               std::uint32_t expected, std::string_view identifier) {
  return "New cover " + std::string(what) + " '" + std::string(value) + "' detected at page " +
         std::to_string(at) + " of " + std::to_string(expected) + " for booklet '" +
         std::string(identifier) + "'. Possible stuck pages!";
}

std::string doubt_message(std::string_view read) {
  return "The roll number on this cover was read as '" + std::string(read) +
         "', but not with certainty. Compare it with the photographed line, correct it if "
         "needed and press Enter. Pages shot meanwhile wait behind this cover.";
}

}  // namespace

Splitter::Splitter(std::string scan_mode, std::string naming_mode, std::string sequence_prefix,
                   std::uint32_t sequence_next, std::uint32_t main_pages,
                   std::uint32_t supplementary_pages)
    : scan_mode_(std::move(scan_mode)),
      naming_mode_(std::move(naming_mode)),
      sequence_prefix_(std::move(sequence_prefix)),
      sequence_next_(at_least_one(sequence_next)),
      main_pages_(at_least_one(main_pages)),
      supplementary_pages_(at_least_one(supplementary_pages)) {}

Splitter::Splitter(SplitterState state)
    : Splitter(std::move(state.scan_mode), std::move(state.naming_mode),
               std::move(state.sequence_prefix), state.sequence_next, state.main_pages,
               state.supplementary_pages) {
  manual_roll_number_ = std::move(state.manual_roll_number);
  open_booklet_ = std::move(state.open_booklet);
  held_page_ = std::move(state.held_page);
  // roll_number_held() looks only at the alert, and confirm_roll_number then dereferences
  // held_page_ unchecked, so an alert may exist only together with its page. The alert is restored
  // before the waiting pages because the next test reads it.
  if (held_page_) drift_alert_ = std::move(state.drift_alert);
  if (roll_number_held()) waiting_pages_ = std::move(state.waiting_pages);
  booklet_counter_ = state.booklet_counter;
}

SplitterState Splitter::state() const {
  // Values are passed by position, so their order must match SplitterState.
  return SplitterState{scan_mode_,  naming_mode_,         sequence_prefix_,    sequence_next_,
                       main_pages_, supplementary_pages_, manual_roll_number_, open_booklet_,
                       held_page_,  drift_alert_,         booklet_counter_,    waiting_pages_};
}

PageOutcome Splitter::on_page(Page page) {
  if (roll_number_held()) {
    waiting_pages_.push_back(std::move(page));
    return PageWaiting{};
  }
  if (!open_booklet_) {
    // Doubt is tested only for a page that would open a booklet; within an open one, drift_for
    // merely compares the value read.
    if (auto alert = doubt_for(page)) return hold(std::move(*alert), std::move(page));
    return open_with(std::move(page));
  }
  ActiveBooklet& booklet = *open_booklet_;
  const std::uint32_t n = captured_pages(booklet);

  if (!with_count()) {
    page.page_index = n + 1;
    booklet.pages.push_back(std::move(page));
    return PageJoined{};
  }

  // Runs before the page is added, so a held cover does not count towards the open booklet.
  if (auto alert = drift_for(booklet, page)) return hold(std::move(*alert), std::move(page));

  page.page_index = n + 1;
  booklet.pages.push_back(std::move(page));
  // n is the count before this page: with 8 expected, the page arriving at n = 7 completes the
  // booklet.
  if (n + 1 < expected_pages(booklet)) return PageJoined{};
  return PageFinished{take_open_booklet()};
}

std::optional<DriftAlert> Splitter::drift_for(const ActiveBooklet& booklet,
                                              const Page& page) const {
  const std::uint32_t n = captured_pages(booklet);
  const std::uint32_t expected = expected_pages(booklet);
  // A booklet already at its expected count, as after the supplementary count was lowered, raises
  // no alert; on_page adds the page and closes it.
  if (n >= expected) return std::nullopt;

  const OptText* incoming = nullptr;
  const std::string* current = nullptr;
  std::string_view what;
  if (naming_mode_ == "roll_number") {
    incoming = &page.detected_roll_number;
    current = &booklet.roll_number;
    what = "roll number";
  } else if (naming_mode_ == "auto_barcode") {
    incoming = &page.detected_barcode;
    current = &booklet.barcode_data;
    what = "barcode";
  } else {
    // The other naming modes take no name from the page, so there is nothing to tell a new cover
    // by.
    return std::nullopt;
  }
  // An alert needs two known values that differ. A page with nothing read on it joins, as does any
  // page while the booklet has no value of its own.
  if (!*incoming || current->empty() || **incoming == *current) return std::nullopt;

  DriftAlert alert;
  alert.kind = "early_cover";
  alert.message = fill_drift_message(what, **incoming, n + 1, expected, booklet.identifier);
  alert.expected_pages = expected;
  alert.actual_pages = n;
  // In "roll_number" naming this field carries the roll number.
  alert.incoming_barcode = *incoming;
  alert.incoming_page_path = page.source_path;
  return alert;
}

// Alert and page are stored together, which keeps the rule that a pending alert has its held page.
// The Splitter keeps copies; the outcome takes the originals.
PageOutcome Splitter::hold(DriftAlert alert, Page page) {
  drift_alert_ = alert;
  held_page_ = page;
  return PageDrifted{std::move(alert), std::move(page)};
}

// A cover about to open a booklet in "roll_number" naming, with its roll number read with
// doubt, waits for the operator. Not while another alert is pending: its held page keeps the
// one place there is, and the cover opens its booklet as any cover would.
std::optional<DriftAlert> Splitter::doubt_for(const Page& page) const {
  if (naming_mode_ != "roll_number" || drift_alert_ || !page.roll_number_uncertain ||
      !page.detected_roll_number) {
    return std::nullopt;
  }
  DriftAlert alert;
  alert.kind = kUncertainRollNumber;
  alert.message = doubt_message(*page.detected_roll_number);
  alert.expected_pages = with_count() ? main_pages_ : 0;  // of the booklet it opens
  alert.actual_pages = 0;
  alert.incoming_barcode = page.detected_roll_number;
  alert.incoming_page_path = page.source_path;
  alert.roll_line_image = page.roll_line_image;
  alert.roll_number_candidates = page.roll_number_candidates;
  return alert;
}

PageOutcome Splitter::open_with(Page page) {
  booklet_counter_ = booklet_counter_ == kMaxCount ? kMaxCount : booklet_counter_ + 1;

  ActiveBooklet booklet;
  booklet.id = new_id();
  const bool code_type =
      page.detected_barcode_type == "barcode" || page.detected_barcode_type == "qr";
  if (page.detected_barcode && code_type) booklet.barcode_data = *page.detected_barcode;
  if (page.detected_roll_number) booklet.roll_number = *page.detected_roll_number;
  // Must follow the counter step and the values read above, since the identifier is built from
  // them.
  provisional_identity(booklet);
  booklet.main_pages = with_count() ? main_pages_ : 0;
  booklet.supplementary_count = 0;
  booklet.supplementary_pages = with_count() ? supplementary_pages_ : 0;
  page.page_index = 1;
  booklet.pages.push_back(std::move(page));
  booklet.created_at = now_rfc3339();

  // With one main page the booklet is complete at once: it is named and returned without ever
  // being stored as the open booklet.
  if (!with_count() || main_pages_ > 1) {
    open_booklet_ = std::move(booklet);
    return PageJoined{};
  }
  finalize_identity(booklet);
  return PageFinished{std::move(booklet)};
}

// Requires an open booklet; the callers check. The explicit reset is needed because an optional
// that was moved from still holds a value.
FinishedBooklet Splitter::take_open_booklet() {
  FinishedBooklet booklet = std::move(*open_booklet_);
  open_booklet_.reset();
  finalize_identity(booklet);
  return booklet;
}

std::optional<ForceClosed> Splitter::force_close() {
  if (!open_booklet_) return std::nullopt;
  ForceClosed result{take_open_booklet(), false};
  FinishedBooklet& booklet = result.booklet;
  if (!with_count()) {
    // Without an expected count, the pages present become the count: 7 pages leave as 7 main pages
    // and no supplementary ones.
    booklet.main_pages = captured_pages(booklet);
    booklet.supplementary_count = 0;
    booklet.supplementary_pages = 0;
    result.complete = true;
  } else {
    // Exact equality, so a booklet with too many pages is as incomplete as a short one.
    result.complete = captured_pages(booklet) == expected_pages(booklet);
  }
  return result;
}

std::optional<SplitDone> Splitter::split_here() {
  if (!held_page_ || !open_booklet_ || roll_number_held()) return std::nullopt;
  // The open booklet must leave first, or on_page would compare the held cover with it again. The
  // alert is cleared before on_page too, because doubt_for ignores covers while one is pending; a
  // cover whose roll number is doubtful can thus be held a second time, now for confirmation.
  FinishedBooklet closed = take_open_booklet();
  Page held = std::move(*held_page_);
  held_page_.reset();
  drift_alert_.reset();
  return SplitDone{std::move(closed), on_page(std::move(held))};
}

std::optional<PageOutcome> Splitter::continue_current() {
  if (!held_page_ || roll_number_held()) return std::nullopt;
  Page held = std::move(*held_page_);
  held_page_.reset();
  drift_alert_.reset();
  // With neither value left, drift_for finds nothing to compare and the page cannot raise the same
  // alert again.
  held.detected_barcode.reset();
  held.detected_roll_number.reset();
  return on_page(std::move(held));
}

std::optional<std::vector<PageOutcome>> Splitter::confirm_roll_number(std::string roll) {
  if (!roll_number_held()) return std::nullopt;
  Page cover = std::move(*held_page_);
  held_page_.reset();
  drift_alert_.reset();
  cover.detected_roll_number = std::move(roll);
  cover.roll_number_uncertain = false;
  // The list is emptied before the replay because on_page may add to it again. With booklets of
  // two pages and A, B, C waiting, the cover opens a booklet and A completes it; if B is a
  // doubtful cover it is held, and C waits behind it.
  std::vector<Page> waiting = std::exchange(waiting_pages_, {});
  std::vector<PageOutcome> outcomes;
  outcomes.push_back(on_page(std::move(cover)));
  // Placed as they would have been had the cover been certain; a later cover read with doubt
  // is held again, with the pages after it waiting anew.
  for (Page& page : waiting) outcomes.push_back(on_page(std::move(page)));
  return outcomes;
}

void Splitter::set_supplementary_count(std::uint32_t count) {
  if (with_count() && open_booklet_) open_booklet_->supplementary_count = count;
}

void Splitter::adjust_supplementary_count(std::int32_t delta) {
  if (!with_count() || !open_booklet_) return;
  std::uint32_t& count = open_booklet_->supplementary_count;
  // Computed in 64 bits so that neither sign can wrap: 1 with delta -3 gives -2, stored as 0, and
  // 19 with delta 5 gives 24, stored as 20.
  const std::int64_t wanted = std::int64_t{count} + delta;
  if (delta < 0) {
    count = static_cast<std::uint32_t>(std::max<std::int64_t>(wanted, 0));
  } else if (count < kMaxSupplementaryCount) {
    count = static_cast<std::uint32_t>(std::min<std::int64_t>(wanted, kMaxSupplementaryCount));
  }
}

OptText Splitter::undo_last_page() {
  OptText forgotten;
  // Waiting pages arrived after the held cover, so they are the newest. The held cover itself is
  // not removed here.
  if (!waiting_pages_.empty()) {
    forgotten = waiting_pages_.back().id;
    waiting_pages_.pop_back();
    return forgotten;
  }
  if (!open_booklet_) return forgotten;
  if (!open_booklet_->pages.empty()) forgotten = open_booklet_->pages.back().id;
  if (open_booklet_->pages.size() > 1) {
    open_booklet_->pages.pop_back();
  } else {
    // Dropping the only page drops the booklet, so no open booklet is left without pages.
    // booklet_counter_ is not stepped back.
    open_booklet_.reset();
  }
  return forgotten;
}

bool Splitter::add_read_roll_number(std::string_view page_id, const std::string& roll,
                                    bool uncertain) {
  if (open_booklet_ && !open_booklet_->pages.empty() &&
      open_booklet_->pages.front().id == page_id) {
    open_booklet_->pages.front().detected_roll_number = roll;
    open_booklet_->pages.front().roll_number_uncertain = uncertain;
    // A roll number already set, for instance by update_active_identifier, wins over the late
    // read. The identifier shown is left as it is; in "roll_number" naming the close takes the
    // name from roll_number.
    if (open_booklet_->roll_number.empty()) open_booklet_->roll_number = roll;
    return true;
  }
  if (held_page_ && held_page_->id == page_id) {
    held_page_->detected_roll_number = roll;
    // The flag counts once split_here sends this page through on_page, where doubt_for reads it.
    held_page_->roll_number_uncertain = uncertain;
    return true;
  }
  return false;
}

}  // namespace qv
