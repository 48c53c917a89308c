// The page count a booklet is expected to have.
#pragma once

#include <cstdint>
#include <limits>

#include "core/records.h"

namespace qv {

// mainPages + supplementaryCount x supplementaryPages, saturating at 4294967295.
inline std::uint32_t expected_pages(const ActiveBooklet& booklet) {
  const std::uint64_t total =
      std::uint64_t{booklet.main_pages} +
      std::uint64_t{booklet.supplementary_count} * std::uint64_t{booklet.supplementary_pages};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(total > kMax ? kMax : total);
}

}  // namespace qv
