// The in-memory side of the operator's booklet commands and of the page handler: each runs
// one Splitter operation and says which booklets must now be committed, in order, and with
// which quarantine reason. Callers hold the `runtime` lock only around these calls and
// commit afterwards, without it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "splitter/splitter.h"

namespace qv {

using BookletToCommit = ClosedBooklet;

// The booklet a page outcome finished, with its own quarantine reason; none otherwise.
std::optional<BookletToCommit> finished_booklet(PageOutcome outcome);

// Closes the open booklet. A complete one keeps its own reason; a short or overlong one is
// "Force-closed with {captured} of {expected} expected pages".
std::optional<BookletToCommit> force_close_booklet(Splitter& splitter);

// "split_here" closes the open booklet with "Early cover barcode detected at page
// {captured} of {expected}", then the held cover opens the next one (committed too if that
// finishes it at once). Any other action continues the current booklet with the held page.
std::vector<BookletToCommit> resolve_drift(Splitter& splitter, std::string_view action);

// What confirm_roll_number answers when no cover waits for its roll number.
inline constexpr const char* kNoRollNumberWaiting = "No roll number is waiting to be confirmed.";

// What resolve_drift answers, changing nothing, while a cover waits for its roll number.
inline constexpr const char* kConfirmRollNumberFirst =
    "This cover is held until its roll number is confirmed: check the roll number in the box "
    "beside the photographed line and press Enter.";

// Confirms the roll number of the cover held for it with the operator's text: trimmed,
// upper-cased, then letters, digits and hyphens only. The cover opens its booklet named by it,
// and the pages that waited behind it follow; the booklets they complete are returned. Fails,
// changing nothing, when no cover is held for its roll number or the text is empty or holds
// anything else.
Result<std::vector<BookletToCommit>> confirm_roll_number(Splitter& splitter,
                                                         std::string_view typed);

}  // namespace qv
