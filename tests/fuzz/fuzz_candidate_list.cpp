// Candidate lists as an operator may pick them: any bytes through the CSV reader; an accepted
// list is indexed and matched against a read made of the input's first bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "roster/candidate_list.h"
#include "roster/match.h"

namespace {

bool roll_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = qv::roster::read_candidate_list(bytes, "fuzz.csv");
  if (!list) {
    // Every refusal names the file.
    if (list.error().message.rfind("fuzz.csv", 0) != 0) std::abort();
    return 0;
  }
  if (list->empty() || list->size() > qv::roster::kMostCandidates) std::abort();
  for (const auto& c : *list) {
    if (c.roll_number.empty()) std::abort();
    for (char ch : c.roll_number) {
      if (!roll_char(ch)) std::abort();
    }
  }
  const qv::roster::CandidateIndex index(*list);
  // Each accepted roll number matches itself at no cost.
  const auto& first = list->front();
  const auto exact = qv::roster::match(index, {first.roll_number, {}, false});
  if (first.roll_number.size() <= 64 && (exact.ranked.empty() || exact.ranked[0].cost != 0.0F)) {
    std::abort();
  }
  (void)qv::roster::match(index, {std::string(bytes.substr(0, 24)), {}, true});
  return 0;
}
