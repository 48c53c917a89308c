// Analysed pages for Splitter tests, each with a fresh id and its own file name.
#pragma once

#include <string>

#include "core/records.h"

namespace qv::test {

// A page as the analysis delivers it: page_index 0, optional code, type and roll number.
Page page_with(OptText barcode = {}, OptText barcode_type = {}, OptText roll = {});

inline Page plain_page() {
  return page_with();
}
inline Page barcode_page(const std::string& code) {
  return page_with(code, "barcode");
}
inline Page roll_page(const std::string& roll) {
  return page_with({}, {}, roll);
}

// A stand-in for the photographed roll line the OCR gives with a doubtful read.
inline constexpr const char* kRollLineImage = "data:image/jpeg;base64,/9j/2wBD";

// A page whose roll number was read with doubt, with its roll line.
inline Page doubtful_roll_page(const std::string& roll) {
  Page p = roll_page(roll);
  p.roll_number_uncertain = true;
  p.roll_line_image = kRollLineImage;
  return p;
}

}  // namespace qv::test
