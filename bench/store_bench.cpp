// Costs of the store and the snapshot on the paths every page and booklet takes:
// recording the open booklet after a page joins it, writing one committed booklet's rows,
// listing a batch's booklets, and encoding the live snapshot with a full open booklet.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/ids.h"
#include "core/recorded_state.h"
#include "core/records_json.h"
#include "db/recovery_store.h"
#include "db/schema.h"
#include "db/store.h"

namespace {

using namespace qv;

struct BenchDb {
  BenchDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = std::make_unique<db::Database>(
        std::move(*db::open_station_database((dir / "scanner.db").string())));
    Batch b;
    b.id = "batch";
    b.created_at = now_rfc3339();
    (void)db::insert_batch(*db, b);
  }
  ~BenchDb() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::unique_ptr<db::Database> db;
};

Booklet make_booklet() {
  Booklet k;
  k.id = new_id();
  k.batch_id = "batch";
  k.identifier = "BOOKLET-001";
  k.main_pages = 32;
  k.expected_pages = 32;
  k.actual_pages = 32;
  k.status = "ready";
  k.pdf_path = "/o/BOOKLET-001.pdf";
  k.sha256 = std::string(64, 'a');
  k.file_size_bytes = 4'000'000;
  k.created_at = now_rfc3339();
  k.updated_at = k.created_at;
  return k;
}

// What every page costs the page path to make the open booklet survive a crash: the state
// of a booklet that has just taken its Nth page turned into text and written in one
// transaction, as the page handler does before the page is shown.
void BM_RecordOpenBooklet(benchmark::State& state) {
  BenchDb bench;
  SplitterState recorded;
  recorded.scan_mode = "with_count";
  recorded.naming_mode = "roll_number";
  recorded.main_pages = 40;
  recorded.open_booklet = ActiveBooklet{};
  recorded.open_booklet->id = new_id();
  recorded.open_booklet->identifier = "2024123456";
  for (int i = 0; i < state.range(0); ++i) {
    Page p;
    p.id = new_id();
    p.page_index = static_cast<std::uint32_t>(i + 1);
    p.source_path = "/home/operator/QuorvaneScan/RawWatch/IMG_" + std::to_string(4000 + i) + ".jpg";
    p.detected_roll_number = "2024123456";
    p.captured_at = now_rfc3339();
    p.content_sha256 = std::string(64, 'c');
    recorded.open_booklet->pages.push_back(p);
  }
  std::uint64_t version = 0;
  for (auto _ : state) {
    const db::OpenState open{"batch", ++version, splitter_state_text(recorded),
                             pages_waiting(recorded), now_rfc3339()};
    (void)db::record_open_state(*bench.db, &open, {});
  }
}
BENCHMARK(BM_RecordOpenBooklet)->Arg(1)->Arg(40)->Unit(benchmark::kMicrosecond);

// One booklet row and its 32 page rows, each statement under its own lock, as at commit.
void BM_CommitRows32Pages(benchmark::State& state) {
  BenchDb bench;
  for (auto _ : state) {
    Booklet k = make_booklet();
    (void)db::upsert_booklet(*bench.db, k);
    for (std::uint32_t i = 1; i <= 32; ++i) {
      db::PageRow row{new_id(), k.id, i, "/w/page.jpg", {}, {}, false, 0, k.created_at, {}, {}};
      (void)db::insert_page(*bench.db, row);
    }
  }
}
BENCHMARK(BM_CommitRows32Pages)->Unit(benchmark::kMillisecond);

void BM_ListBooklets(benchmark::State& state) {
  BenchDb bench;
  for (int i = 0; i < state.range(0); ++i) (void)db::upsert_booklet(*bench.db, make_booklet());
  for (auto _ : state) {
    auto listed = db::list_booklets(*bench.db, "batch");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListBooklets)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A snapshot whose open booklet holds N pages, each with a ~12 KB preview data URL.
void BM_EncodeSnapshot(benchmark::State& state) {
  RuntimeSnapshot snap;
  snap.active_booklet = ActiveBooklet{};
  for (int i = 0; i < state.range(0); ++i) {
    Page p;
    p.id = new_id();
    p.page_index = static_cast<std::uint32_t>(i + 1);
    p.source_path = "/scans/raw/p" + std::to_string(i) + ".jpg";
    p.preview_data_url = "data:image/jpeg;base64," + std::string(12'000, 'A');
    p.captured_at = now_rfc3339();
    snap.active_booklet->pages.push_back(p);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = to_json_text(snap);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSnapshot)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
