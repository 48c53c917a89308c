/*
 * Prepares page images ahead of their booklet's commit, on one worker thread that starts a job
 * only while no Busy exists. Finished images are kept by page id until taken, dropped or pushed
 * out by newer ones. `mutex_` guards the shared state but is released during encoding, so a page
 * being encoded is marked as dropped rather than waited for.
 */
#include "station/page_preparer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace qv {

PagePreparer::PagePreparer() {
  thread_ = std::thread([this] { work(); });
  pthread_setname_np(thread_.native_handle(), "page_prep");
}

PagePreparer::~PagePreparer() { shutdown(); }

PagePreparer::Busy::Busy(PagePreparer& preparer) : preparer_(preparer) {
  std::lock_guard lock(preparer_.mutex_);
  ++preparer_.busy_;
}

// The worker waits for `busy_` to reach 0, so without this wake-up queued jobs could sit until the
// next prepare. A job already running is not interrupted by a new Busy.
PagePreparer::Busy::~Busy() {
  {
    std::lock_guard lock(preparer_.mutex_);
    --preparer_.busy_;
  }
  preparer_.wake_.notify_all();
}

void PagePreparer::prepare(std::string page_id, std::filesystem::path file,
                           std::uint32_t jpeg_dpi, std::uint8_t jpeg_quality) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    jobs_.push_back(Job{std::move(page_id), std::move(file), jpeg_dpi, jpeg_quality});
  }
  wake_.notify_all();
}

void PagePreparer::drop(const std::string& page_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&](const Job& job) { return job.page_id == page_id; });
  if (images_.erase(page_id) > 0) std::erase(kept_order_, page_id);
  if (running_ == page_id) running_dropped_ = true;
}

// The result matches the booklet's pages by index, with an empty entry where no image is ready: if
// only the second of three pages is missing, entries 0 and 2 are filled. Jobs for these pages are
// cancelled, since their images would no longer be collected.
PreparedPages PagePreparer::take(const ActiveBooklet& booklet) {
  PreparedPages prepared(booklet.pages.size());
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < booklet.pages.size(); ++i) {
    const std::string& id = booklet.pages[i].id;
    std::erase_if(jobs_, [&](const Job& job) { return job.page_id == id; });
    if (running_ == id) running_dropped_ = true;
    auto it = images_.find(id);
    if (it == images_.end()) continue;
    prepared[i] = std::move(it->second);
    images_.erase(it);
    std::erase(kept_order_, id);
  }
  return prepared;
}

std::size_t PagePreparer::kept() const {
  std::lock_guard lock(mutex_);
  return images_.size();
}

void PagePreparer::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return closing_ || (jobs_.empty() && running_.empty()); });
}

void PagePreparer::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  idle_.notify_all();
  // A thread cannot join itself, hence the id test.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PagePreparer::keep_locked(const std::string& page_id,
                               std::shared_ptr<const PreparedPageImage> image) {
  // Only a new id joins `kept_order_`; a page prepared again replaces its image and keeps its
  // place, so the order has no duplicates.
  if (images_.insert_or_assign(page_id, std::move(image)).second) kept_order_.push_back(page_id);
  while (kept_order_.size() > kMaxKept) {
    images_.erase(kept_order_.front());
    kept_order_.pop_front();
  }
}

void PagePreparer::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || (!jobs_.empty() && busy_ == 0); });
    if (closing_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the lock that removes the job, so drop and take find the page either queued or
    // running.
    running_ = job.page_id;
    running_dropped_ = false;
    lock.unlock();
    auto image = prepare_page_image(job.file, job.jpeg_dpi, job.jpeg_quality);
    lock.lock();
    if (image && !running_dropped_ && !closing_) {
      keep_locked(job.page_id, std::make_shared<const PreparedPageImage>(std::move(*image)));
    }
    running_.clear();
    if (jobs_.empty()) idle_.notify_all();
  }
  running_.clear();
  idle_.notify_all();
}

}  // namespace qv
