// Costs of a batch's candidate list: matching one roll-number read against a list of 10 000
// candidates (40 halls of 250 sequential numbers; the station matches every cover it reads,
// and must stay well under 5 ms a read), building the index once per list, and reading the
// list's CSV file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "roster/candidate_list.h"
#include "roster/match.h"

namespace {

using namespace qv::roster;

std::vector<Candidate> ten_thousand() {
  std::vector<Candidate> list;
  char buf[32];
  for (int hall = 0; hall < 40; ++hall) {
    for (int seat = 1; seat <= 250; ++seat) {
      if (hall % 2 == 0) {
        std::snprintf(buf, sizeof buf, "%02dBCE%04d", 20 + hall / 8, 1000 + hall * 250 + seat);
      } else {
        std::snprintf(buf, sizeof buf, "2023EE%c-%03d", 'A' + hall / 2, seat);
      }
      list.push_back({buf, "Candidate " + std::to_string(hall * 250 + seat)});
    }
  }
  return list;
}

std::vector<CharChoice> confident(std::string_view text) {
  std::vector<CharChoice> out;
  for (char c : text) out.push_back({c, 92.0F, {{'8', 4.0F}, {'B', 2.0F}}});
  return out;
}

// Reads of each kind the station meets: exact, look-alike, lost character, wrong figure,
// garbage, and a read with every place unsure (the widest search).
void BM_MatchRead(benchmark::State& state) {
  static const std::vector<Candidate> list = ten_thousand();
  static const CandidateIndex index(list);
  const RollRead reads[] = {
      {"20BCE1043", confident("20BCE1043"), false},
      {"208CE1O43", {}, false},
      {"2023EEC-01", {}, false},
      {"21BCE3977", {}, false},
      {"-Q-3", {}, false},
      {"2023EEK-117", {}, true},
  };
  const RollRead& read = reads[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(match(index, read));
  state.SetLabel(read.text);
}
BENCHMARK(BM_MatchRead)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_BuildIndex(benchmark::State& state) {
  const std::vector<Candidate> list = ten_thousand();
  for (auto _ : state) benchmark::DoNotOptimize(CandidateIndex(list));
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_ReadCandidateList(benchmark::State& state) {
  std::string csv = "\xEF\xBB\xBFRoll No,Name\r\n";
  for (const auto& c : ten_thousand()) csv += c.roll_number + ",\"" + c.name + "\"\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(read_candidate_list(csv, "hall.csv"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.size()));
}
BENCHMARK(BM_ReadCandidateList)->Unit(benchmark::kMillisecond);

}  // namespace
