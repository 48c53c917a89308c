// A booklet's first page placed before its roll number is read.
//
// Outside "roll_number" naming, the roll number read on a booklet's first page is only kept
// with the booklet: neither its name nor the drift test looks at it. Such a page is placed and
// shown as soon as its code is known, and its roll number is read on (PendingRollNumber in
// RuntimeState). The read joins the page and its booklet before anything else changes the
// Splitter: the page handler settles it before placing the next page, or as soon as it is
// done when no page follows, and every operator command before its change.
#pragma once

#include "splitter/splitter.h"
#include "station/app_state.h"

namespace qv {

// Whether the roll number of a page that opens a booklet may be read after the page is
// placed: not when booklets are named by roll number (the read names the booklet, or holds
// its cover for the operator when read with doubt), and not when a booklet of one page closes
// with its first page.
bool roll_number_can_wait(const Splitter& splitter);

// Waits for the pending read, if any (never under the `runtime` lock), decides it against the
// running batch's candidate list when it has one, and adds its roll number to its page and
// booklet; a read stopped at its time limit is told as "ocr_timeout".
// True when the Splitter changed, which the caller records. A read settled by another thread
// meanwhile is not added twice.
bool settle_roll_number(const AppState& app);

// The notice for a roll number read stopped at its time limit.
Notice ocr_timeout_notice(const std::string& source_path);

}  // namespace qv
