// Splitter: the booklet assembly state of the started batch.
//
// Pure in-memory state with no lock of its own: it lives in RuntimeState and every call runs
// with the `runtime` lock held by the caller. It holds the batch's scan and naming rules, the
// open booklet with its pages, a page held back by a drift alert, and the alert itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace qv {

class Splitter {
 public:
  // Takes the batch's normalised rules; a sequence_next, main_pages or supplementary_pages
  // of 0 becomes 1.
  Splitter(std::string scan_mode, std::string naming_mode, std::string sequence_prefix,
           std::uint32_t sequence_next, std::uint32_t main_pages,
           std::uint32_t supplementary_pages);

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
  std::uint32_t booklet_counter() const { return booklet_counter_; }

 private:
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
  std::uint32_t booklet_counter_ = 0;
};

}  // namespace qv
