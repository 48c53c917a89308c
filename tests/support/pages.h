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

}  // namespace qv::test
