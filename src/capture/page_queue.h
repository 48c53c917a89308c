// PageQueue: the bounded first-in, first-out queue of ready page files between the
// "folder_watcher" thread (its one producer) and the page handler (its one consumer).
//
// Both ends hold the queue through a std::shared_ptr, so it lives as long as either side.
// Every operation is thread-safe: one mutex guards the entries and the two closed flags, and
// two condition variables wake a blocked push (room) or a blocked pop (an entry or the end).
// Each side closes only its own end: the producer when it will push nothing more, the
// consumer when it will pop nothing more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// A page file found ready in the watch folder.
struct CapturedFile {
  std::string source_path;  // the watch folder joined with the file's name
  std::string captured_at;  // now_rfc3339() when the file was found ready
};

class PageQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  // A capacity of 0 is taken as 1.
  explicit PageQueue(std::size_t capacity = kDefaultCapacity);
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Appends `file`, waiting while the queue is full. Returns false, dropping the entry, once
  // the consumer has closed its end (a push blocked at that moment returns false too) or after
  // the producer has closed its own end.
  bool push(CapturedFile file);

  // The oldest entry, waiting until there is one. nullopt once the producer has closed its end
  // and every entry has been taken, or once the consumer has closed its own end.
  std::optional<CapturedFile> pop();
  // As pop(), but gives nullopt also when nothing arrives within `timeout`.
  std::optional<CapturedFile> pop_for(std::chrono::milliseconds timeout);

  // The producer is done: entries already queued can still be popped, then pop() ends.
  void close_producer();
  // The consumer is gone: queued entries are discarded and every push returns false at once.
  void close_consumer();

  std::size_t capacity() const { return capacity_; }

 private:
  // Takes the front entry, or nullopt when the consumer may stop waiting. Needs `mutex_`.
  std::optional<CapturedFile> take_front_locked();
  bool pop_may_return_locked() const;

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable has_room_;
  std::condition_variable has_entry_;
  std::deque<CapturedFile> entries_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
};

}  // namespace qv
