/*
 * Turns page photographs into PDF bytes and stores them under a free name with their SHA-256.
 * Pages are encoded first, in parallel, and ready-made images are taken where their settings
 * match; the serializer then gets the list in page order, and store_booklet_file picks the name,
 * informs the callback and writes. The threads share an index counter, the lowest failing index
 * and one result slot per page, all local to a single call.
 */
#include "output/pdf_writer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "core/cores.h"
#include "core/digest.h"
#include "imaging/page_jpeg.h"
#include "imaging/vips_start.h"
#include "output/atomic_file.h"
#include "output/file_stem.h"

namespace qv {

namespace {

// The first failing page in page order decides the error; pages after it are skipped.
void lower_to(std::atomic<std::size_t>& value, std::size_t candidate) {
  std::size_t current = value.load();
  // A failed exchange reloads `current`, so the loop ends either when the candidate is stored or
  // when another thread has stored a lower one. If 5 and 3 race, 3 remains in either order.
  while (candidate < current && !value.compare_exchange_weak(current, candidate)) {
  }
}

// The prepared image of page `i` when it was made at these settings.
const PreparedPageImage* prepared_at(const PreparedPages& prepared, std::size_t i,
                                     std::uint32_t long_edge, std::uint8_t quality) {
  if (i >= prepared.size() || !prepared[i]) return nullptr;
  const PreparedPageImage& image = *prepared[i];
  return image.long_edge == long_edge && image.quality == quality ? &image : nullptr;
}

// Needs at least one page, which build_booklet_pdf ensures: with n = 0 the helper count below
// would wrap around to a huge number.
Result<std::vector<EncodedPage>> encode_pages(const std::vector<std::filesystem::path>& pages,
                                              std::uint32_t long_edge, std::uint8_t quality,
                                              const PreparedPages& prepared) {
  const std::size_t n = pages.size();
  // Started before any worker exists: a worker that finds nothing to decode still shuts
  // down its share of vips on the way out.
  ensure_vips_started();
  // A slot is written only by the thread that claimed its index and read only after the pool has
  // joined, so the slots need no lock.
  std::vector<std::optional<Result<EncodedPage>>> results(n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{n};
  auto work = [&] {
    // Indexes are handed out in rising order and first_failure only falls, so a page before the
    // final first failure is never skipped. If page index 5 fails while 3 is still being encoded,
    // 3 is finished and may lower the limit to 3.
    for (std::size_t i = next.fetch_add(1); i < n && i < first_failure.load();
         i = next.fetch_add(1)) {
      if (const PreparedPageImage* ready = prepared_at(prepared, i, long_edge, quality)) {
        // Copies the image, because the prepared entry is const and may be shared with other
        // holders.
        results[i] = ready->page;
        continue;
      }
      results[i] = encode_page(pages[i], long_edge, quality);
      if (!results[i]->ok()) lower_to(first_failure, i);
    }
  };
  {
    const std::size_t cores = usable_cores();
    // The calling thread works too, hence the minus one: 3 pages on 8 cores start 2 helpers, 20
    // pages start 7.
    const std::size_t helpers = std::min(n, cores) - 1;
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    try {
      for (std::size_t t = 0; t < helpers; ++t) {
        pool.emplace_back([&work] {
          work();
          vips_thread_shutdown();  // frees what vips keeps per thread
        });
      }
    } catch (const std::system_error&) {
      // Fewer threads than hoped: the ones that started and this one do all the pages.
    }
    work();
  }  // the pool joins here
  std::vector<EncodedPage> encoded;
  encoded.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Pages are taken in order, so every page up to the first failure has its result.
    if (!results[i]) return Error("page " + std::to_string(i + 1) + " was never encoded");
    if (!results[i]->ok()) return results[i]->error();
    encoded.push_back(std::move(**results[i]));
  }
  return encoded;
}

}  // namespace

std::uint32_t target_long_edge(std::uint32_t jpeg_dpi) {
  const std::uint32_t dpi = std::clamp<std::uint32_t>(jpeg_dpi, 120, 300);
  const float edge = std::round(static_cast<float>(dpi) * 11.69f);
  std::uint32_t pixels = 0;
  // The float literal rounds up to 2^32, so any edge below it fits the integer; converting a
  // larger float would be undefined behaviour.
  if (edge >= 4294967295.0f) {
    pixels = 4294967295u;
  } else if (edge > 0.0f) {
    pixels = static_cast<std::uint32_t>(edge);
  }
  return std::max<std::uint32_t>(pixels, 1400);
}

std::uint8_t clamp_jpeg_quality(std::uint8_t jpeg_quality) {
  return std::clamp<std::uint8_t>(jpeg_quality, 55, 92);
}

Result<EncodedPage> encode_page(const std::filesystem::path& path, std::uint32_t long_edge,
                                std::uint8_t quality) {
  const std::string failed = "failed to open scan frame " + path.string();
  auto file = PageFile::open(path);
  if (!file) return Error(failed, file.error().message);
  // Checked before encoding, so an oversized image is refused without decoding its pixels.
  if (auto refusal = file->too_large()) return Error(failed, "image " + *refusal);
  auto encoded = encode_page_jpeg(*file, long_edge, quality);
  if (!encoded) return Error(failed, encoded.error().message);
  EncodedPage page;
  page.jpeg = std::move(encoded->jpeg);
  page.width = encoded->size.width;
  page.height = encoded->size.height;
  return page;
}

Result<PreparedPageImage> prepare_page_image(const std::filesystem::path& path,
                                             std::uint32_t jpeg_dpi, std::uint8_t jpeg_quality) {
  PreparedPageImage image;
  // Stores the derived values, not the raw settings, because prepared_at compares them with what
  // build_booklet_pdf derives. A quality of 95 is kept as 92, and a dpi of 100 gives the same edge
  // as 120, which is 1403.
  image.long_edge = target_long_edge(jpeg_dpi);
  image.quality = clamp_jpeg_quality(jpeg_quality);
  auto page = encode_page(path, image.long_edge, image.quality);
  if (!page) return page.error();
  image.page = std::move(*page);
  return image;
}

Result<std::string> build_booklet_pdf(const std::vector<std::filesystem::path>& pages,
                                      std::uint32_t jpeg_dpi, std::uint8_t jpeg_quality,
                                      const PreparedPages& prepared) {
  if (pages.empty()) return Error("cannot build PDF with 0 pages");
  auto encoded = encode_pages(pages, target_long_edge(jpeg_dpi), clamp_jpeg_quality(jpeg_quality),
                              prepared);
  if (!encoded) return encoded.error();
  return serialize_booklet_pdf(std::move(*encoded));
}

Result<BookletFile> write_booklet_pdf(const std::vector<std::filesystem::path>& pages,
                                      const std::filesystem::path& folder,
                                      std::string_view identifier, std::uint32_t jpeg_dpi,
                                      std::uint8_t jpeg_quality,
                                      std::chrono::system_clock::time_point now,
                                      const BeforeBookletWrite& before_write,
                                      const PreparedPages& prepared) {
  std::error_code ec;
  // Done before the encoding, so a folder that cannot be created fails at once. A folder that
  // already exists is no error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("failed to create output dir " + folder.string(), ec.message());

  auto document = build_booklet_pdf(pages, jpeg_dpi, jpeg_quality, prepared);
  if (!document) return document.error();

  return store_booklet_file(folder, booklet_file_stem(identifier, now), ".pdf", *document, now,
                            "failed to write PDF", before_write);
}

std::string booklet_file_stem(std::string_view identifier,
                              std::chrono::system_clock::time_point now) {
  // Rounds down, also for times before 1970: 1.9 s gives 1 and -0.5 s gives -1.
  const auto unix_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  return sanitize_file_stem(identifier, unix_seconds.count());
}

Result<BookletFile> store_booklet_file(const std::filesystem::path& folder, const std::string& stem,
                                       std::string_view extension, std::string_view bytes,
                                       std::chrono::system_clock::time_point now,
                                       std::string_view failure,
                                       const BeforeBookletWrite& before_write) {
  BookletFile file;
  // The path must be settled first, since both the callback and the error text use it. The digest
  // is taken from the bytes in memory, not read back from disk.
  file.path = choose_booklet_path(folder, stem, extension, utc_time_of_day(now));
  file.sha256 = sha256_hex(bytes);
  file.size = bytes.size();
  if (before_write) {
    // Success here does not mean the file exists, as the write below can still fail; whatever the
    // callback recorded must allow for that.
    if (auto ready = before_write(file); !ready) return ready.error();
  }
  if (auto written = write_file_atomically(file.path, bytes); !written) {
    return Error(std::string(failure) + " " + file.path.string(), written.error().full_text());
  }
  return file;
}

Result<BookletFile> write_booklet_pdf(const std::vector<std::filesystem::path>& pages,
                                      const std::filesystem::path& folder,
                                      std::string_view identifier, std::uint32_t jpeg_dpi,
                                      std::uint8_t jpeg_quality) {
  // The clock is read once, before encoding, so a time in the file name tells when the call began,
  // not when the file was written.
  return write_booklet_pdf(pages, folder, identifier, jpeg_dpi, jpeg_quality,
                           std::chrono::system_clock::now());
}

}  // namespace qv
