// PagePreparer: makes each page's booklet image (prepare_page_image: resized and encoded at
// its batch's dpi and quality, the bytes the booklet file will hold) while the booklet grows,
// so that a commit only assembles and writes.
//
// Preparing is the least urgent image work of the station: its one thread, "page_prep", starts
// a page only while nothing more urgent runs (no page analysis in flight and no commit: each
// holds a Busy token), one page at a time. A page taken back by the operator is dropped, and a
// commit takes the images of its booklet out. At most kMaxKept images are kept; the oldest go
// first, so pages of a booklet that is never committed (a batch given up) cannot pile up.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "output/pdf_writer.h"

namespace qv {

class PagePreparer {
 public:
  static constexpr std::size_t kMaxKept = 96;

  PagePreparer();
  PagePreparer(const PagePreparer&) = delete;
  PagePreparer& operator=(const PagePreparer&) = delete;
  ~PagePreparer();  // shutdown()

  // While one of these lives, no new page is started.
  class Busy {
   public:
    explicit Busy(PagePreparer& preparer);
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy();

   private:
    PagePreparer& preparer_;
  };

  // Queues the page with the id `page_id`, stored at `file`, for a batch writing at
  // `jpeg_dpi` and `jpeg_quality`. A page that cannot be prepared is simply encoded again by
  // its commit, which reports the failure.
  void prepare(std::string page_id, std::filesystem::path file, std::uint32_t jpeg_dpi,
               std::uint8_t jpeg_quality);

  // Forgets the page: its queued job, its image, or the image being made for it.
  void drop(const std::string& page_id);

  // The prepared images of `booklet`'s pages, by position (null where none is ready), taken
  // out of the preparer together with every queued job of those pages.
  PreparedPages take(const ActiveBooklet& booklet);

  // Images kept now; for tests.
  std::size_t kept() const;

  // Blocks until no job is queued or running; for tests.
  void wait_idle();

  // Ends the thread; queued jobs are dropped. Idempotent.
  void shutdown();

 private:
  struct Job {
    std::string page_id;
    std::filesystem::path file;
    std::uint32_t jpeg_dpi;
    std::uint8_t jpeg_quality;
  };

  void work();
  void keep_locked(const std::string& page_id, std::shared_ptr<const PreparedPageImage> image);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::unordered_map<std::string, std::shared_ptr<const PreparedPageImage>> images_;
  std::deque<std::string> kept_order_;  // ids of images_, oldest first
  std::string running_;                 // the page being made, or empty
  bool running_dropped_ = false;        // dropped or taken while it was being made
  int busy_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace qv
