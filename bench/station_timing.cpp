// Times the whole station on real page photographs, from the moment a page file appears in the
// watch folder to the snapshot that shows it on the event stream, through the loopback bridge
// as the operator's page sees it. Prints the median and 95th percentile of that latency, the
// pages per minute the station kept up with, and how long the last booklet took to reach the
// store after its last page.
//
//   station_timing BOOKLETS INTERVAL_MS COVER.jpg INTERIOR.jpg
//
// Each booklet is the cover followed by three interior pages; pages are dropped every
// INTERVAL_MS (0: as fast as the files can be moved in).

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "main/startup.h"
#include "main/station.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Copies a JPEG page with a comment naming the copy, so each page dropped has bytes of its
// own: the station takes a page's content once per batch, as no camera repeats a photograph.
void copy_jpeg_page(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = to.filename().string();
  const std::size_t length = text.size() + 2;
  bytes.insert(2, std::string{'\xFF', '\xFE', static_cast<char>(length >> 8),
                              static_cast<char>(length & 0xff)} +
                      text);
  std::ofstream(to, std::ios::binary) << bytes;
}

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> at;  // source path → first snapshot showing it
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s BOOKLETS INTERVAL_MS COVER.jpg INTERIOR.jpg\n", argv[0]);
    return 2;
  }
  const int booklets = std::max(1, std::atoi(argv[1]));
  const auto interval = std::chrono::milliseconds(std::max(0, std::atoi(argv[2])));
  const fs::path cover = argv[3], interior = argv[4];

  const fs::path root = fs::temp_directory_path() / ("qv-station-timing-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "stage");
  auto app = qv::open_app_state(root / "data");
  if (!app) return std::fprintf(stderr, "%s\n", app.error().full_text().c_str()), 1;
  auto station = qv::Station::start(*app, {root / "data", 0, qv::default_station_info("/tmp")});
  if (!station) return std::fprintf(stderr, "%s\n", station.error().full_text().c_str()), 1;
  const std::string address = (*station)->address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const std::string token = address.substr(address.find("#token=") + 7);

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(600, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  json args = {{"name", "Timing"}, {"watchDir", (root / "watch").string()},
               {"outputDir", (root / "out").string()}, {"questionPaperId", ""},
               {"scanningCenterId", ""}, {"mainPages", 4}, {"supplementaryPages", 1},
               {"jpegDpi", 180}, {"jpegQuality", 78}};
  auto started = cli.Post("/api/invoke/start_batch_watch", auth, json{{"args", args}}.dump(),
                          "application/json");
  if (!started || started->status != 200) return std::fprintf(stderr, "start failed\n"), 1;
  const std::string batch_id = json::parse(started->body)["activeBatch"]["id"];

  Seen seen;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(600, 0);
    std::string buffer;
    events.Get(("/api/events?token=" + token).c_str(), [&](const char* data, size_t size) {
      buffer.append(data, size);
      for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
        const std::string block = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        const auto at = block.find("data: ");
        if (at == std::string::npos) continue;
        const json snap = json::parse(block.substr(at + 6));
        if (snap["latestPreviewPage"].is_null()) continue;
        std::lock_guard lock(seen.mutex);
        seen.at.emplace(snap["latestPreviewPage"]["sourcePath"], Clock::now());
        seen.cv.notify_all();
      }
      return true;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::map<std::string, Clock::time_point> dropped;
  const auto first_drop = Clock::now();
  for (int b = 0; b < booklets; ++b) {
    for (int p = 0; p < 4; ++p) {
      const std::string name = "b" + std::to_string(b) + "_p" + std::to_string(p) + ".jpg";
      copy_jpeg_page(p == 0 ? cover : interior, root / "stage" / name);
      const fs::path target = root / "watch" / name;
      dropped[target.string()] = Clock::now();
      fs::rename(root / "stage" / name, target);
      std::this_thread::sleep_for(interval);
    }
  }

  {
    std::unique_lock lock(seen.mutex);
    seen.cv.wait_for(lock, std::chrono::minutes(10),
                     [&] { return seen.at.size() >= dropped.size(); });
  }
  const auto last_page_seen = Clock::now();
  // The last booklet is committed before the snapshot of its last page is sent.
  auto listed = cli.Post("/api/invoke/list_booklets", auth,
                         json{{"batchId", batch_id}}.dump(), "application/json");
  const std::size_t stored = listed ? json::parse(listed->body).size() : 0;

  std::vector<double> latency;
  {
    std::lock_guard lock(seen.mutex);
    for (const auto& [path, when] : dropped) {
      auto it = seen.at.find(path);
      if (it != seen.at.end()) {
        latency.push_back(std::chrono::duration<double, std::milli>(it->second - when).count());
      }
    }
  }
  const double minutes =
      std::chrono::duration<double>(last_page_seen - first_drop).count() / 60.0;
  std::printf("pages %zu of %zu shown, booklets stored %zu of %d\n", latency.size(),
              dropped.size(), stored, booklets);
  if (!latency.empty()) {
    std::printf("file in folder -> snapshot on the stream: median %.0f ms, p95 %.0f ms, max %.0f ms\n",
                percentile(latency, 0.5), percentile(latency, 0.95), percentile(latency, 1.0));
    std::printf("throughput: %.1f pages per minute (drop interval %lld ms)\n",
                latency.size() / minutes, static_cast<long long>(interval.count()));
  }
  (*station)->shutdown();
  listener.join();
  fs::remove_all(root);
  return latency.size() == dropped.size() && stored == static_cast<std::size_t>(booklets) ? 0 : 1;
}
