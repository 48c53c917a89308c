// The text forms of what must survive a crash: the booklet assembly state of the running batch
// with its open booklet, and a closed booklet on its way to its file (db/recovery_store.h
// keeps them).
//
// Both are JSON objects of their own, apart from the operator page's JSON: they hold what a
// restart needs (page digests, quarantine reasons, counters) and never the previews. Text
// that is not valid UTF-8 (a path is raw bytes from the file system) is kept as {"hex": ...},
// so every value comes back exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/result.h"

namespace qv {

std::string splitter_state_text(const SplitterState& state);
// Fails with "recorded state is damaged: {reason}" when the text is not one that
// splitter_state_text wrote.
Result<SplitterState> splitter_state_from_text(std::string_view text);

std::string closed_booklet_text(const ClosedBooklet& booklet);
Result<ClosedBooklet> closed_booklet_from_text(std::string_view text);

// The pages a restart would give back: those of the open booklet, a held cover and the pages
// waiting behind it.
std::uint32_t pages_waiting(const SplitterState& state);

}  // namespace qv
