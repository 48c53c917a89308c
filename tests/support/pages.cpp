/*
 * Builds Page records from a process-wide atomic counter, so the third page made is "page-3" with
 * source "/scans/raw/p3.jpg", and threads never draw the same number.
 */
#include "support/pages.h"

#include <atomic>

namespace qv::test {

Page page_with(OptText barcode, OptText barcode_type, OptText roll) {
  static std::atomic<int> counter{0};
  const int n = ++counter;
  Page p;
  p.id = "page-" + std::to_string(n);
  p.source_path = "/scans/raw/p" + std::to_string(n) + ".jpg";
  p.detected_barcode = std::move(barcode);
  p.detected_barcode_type = std::move(barcode_type);
  p.detected_roll_number = std::move(roll);
  p.captured_at = "2026-12-13T10:00:00+00:00";
  return p;
}

}  // namespace qv::test
