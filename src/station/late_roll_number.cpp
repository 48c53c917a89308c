/*
 * Finishes a roll number read that outlasts the placing of its page. The pending read is picked up
 * under the runtime lock, waited for and matched with the lock released, then applied under a
 * second lock.
 */
#include "station/late_roll_number.h"

#include <filesystem>

#include "station/candidates.h"

namespace qv {

bool roll_number_can_wait(const Splitter& splitter) {
  if (splitter.naming_mode() == "roll_number") return false;
  // In a counted mode, main_pages() of 1 gives false and 2 gives true.
  return splitter.scan_mode() == "without_count" || splitter.main_pages() > 1;
}

bool settle_roll_number(const AppState& app) {
  std::shared_ptr<PendingRollNumber> pending;
  std::shared_future<RollNumberRead> result;  // this thread's own handle on the read
  {
    auto state = app.runtime->lock();
    pending = state->pending_roll_number;
    if (pending) result = pending->read;
  }
  if (!pending) return false;
  RollNumberRead read;
  try {
    read = result.get();
  } catch (const std::future_error&) {
    // The analysis pool stopped before the read ran: the page keeps no roll number.
  }
  if (const RollMatcher match = running_matcher(*app.runtime); match && read.roll_number) {
    const RollDecision decision = match(read);
    read.roll_number = decision.roll_number;
    read.uncertain = decision.uncertain;
  }
  bool changed = false;
  {
    auto state = app.runtime->lock();
    // While the lock was free, another thread may have settled this read or a later page's read
    // may have replaced it. Comparing pointers lets one caller apply it, and returning here also
    // keeps the timeout notice from being sent twice.
    if (state->pending_roll_number != pending) return false;
    state->pending_roll_number.reset();
    if (read.roll_number && state->splitter) {
      changed = state->splitter->add_read_roll_number(pending->page_id, *read.roll_number,
                                                      read.uncertain);
      auto& preview = state->latest_preview_page;
      // The preview may show another page by now, which must not get this number.
      if (preview && preview->id == pending->page_id) {
        preview->detected_roll_number = read.roll_number;
        preview->roll_number_uncertain = read.uncertain;
      }
    }
  }
  // Sent outside the lock, even when the Splitter did not change.
  if (read.timed_out && pending->notice) pending->notice(ocr_timeout_notice(pending->source_path));
  return changed;
}

Notice ocr_timeout_notice(const std::string& source_path) {
  return make_notice("warning", "ocr_timeout",
                     "Reading the roll number on " +
                         std::filesystem::path(source_path).filename().string() +
                         " took too long and was stopped. The page was added without a roll "
                         "number; type the roll number if the booklet needs one.",
                     source_path);
}

}  // namespace qv
