/*
 * Blocks the producer while the deque is at capacity and the consumer while it is empty; closing
 * either end releases both waits. Each call changes the state under the mutex and notifies after
 * releasing it, so a woken thread does not run straight into a held lock. A push wakes a pop, and
 * a successful pop wakes a push.
 */
#include "capture/page_queue.h"

#include <algorithm>
#include <utility>

namespace qv {

PageQueue::PageQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool PageQueue::push(CapturedFile file) {
  std::unique_lock lock(mutex_);
  has_room_.wait(
      lock, [this] { return consumer_closed_ || producer_closed_ || entries_.size() < capacity_; });
  // Tested again because the wait also ends on a close, which wins even when there is room.
  if (consumer_closed_ || producer_closed_) return false;
  entries_.push_back(std::move(file));
  lock.unlock();
  has_entry_.notify_one();
  return true;
}

bool PageQueue::pop_may_return_locked() const {
  return consumer_closed_ || producer_closed_ || !entries_.empty();
}

std::optional<CapturedFile> PageQueue::take_front_locked() {
  // Empty here means the producer has closed or, from pop_for(), that the time ran out.
  if (consumer_closed_ || entries_.empty()) return std::nullopt;
  CapturedFile file = std::move(entries_.front());
  entries_.pop_front();
  return file;
}

std::optional<CapturedFile> PageQueue::pop() {
  std::unique_lock lock(mutex_);
  has_entry_.wait(lock, [this] { return pop_may_return_locked(); });
  std::optional<CapturedFile> file = take_front_locked();
  lock.unlock();
  if (file) has_room_.notify_one();
  return file;
}

std::optional<CapturedFile> PageQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  has_entry_.wait_for(lock, timeout, [this] { return pop_may_return_locked(); });
  std::optional<CapturedFile> file = take_front_locked();
  lock.unlock();
  if (file) has_room_.notify_one();
  return file;
}

void PageQueue::close_producer() {
  {
    std::lock_guard lock(mutex_);
    producer_closed_ = true;
  }
  has_entry_.notify_all();
  has_room_.notify_all();
}

void PageQueue::close_consumer() {
  // Outlives the lock's scope, so the discarded entries are destroyed without holding the mutex.
  std::deque<CapturedFile> discarded;
  {
    std::lock_guard lock(mutex_);
    consumer_closed_ = true;
    discarded.swap(entries_);
  }
  has_room_.notify_all();
  has_entry_.notify_all();
}

}  // namespace qv
