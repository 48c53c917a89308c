#include "splitter/splitter.h"

#include <utility>

namespace qv {

namespace {
std::uint32_t at_least_one(std::uint32_t v) {
  return v == 0 ? 1 : v;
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

}  // namespace qv
