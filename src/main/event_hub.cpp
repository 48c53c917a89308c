/*
 * Holds a queue for each listener in one block of state guarded by a single mutex. A publication
 * copies the event into each queue, trims any that outgrew the backlog, then wakes the readers,
 * and next() takes from the front of its own queue. Hub and subscriptions share ownership of the
 * block, and a subscription finds its queue by id, so closing the hub can clear the map while
 * readers still hold their ids.
 */
#include "main/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace qv {

struct EventHub::Shared {
  struct Pending {
    Event event;
    Importance importance;
  };
  struct Listener {
    std::deque<Pending> pending;
    std::uint64_t dropped = 0;
  };

  // A backlog of 0 is raised to 1; otherwise publish() would erase each event as soon as it queued
  // it.
  explicit Shared(std::size_t limit) : backlog(std::max<std::size_t>(limit, 1)) {}

  const std::size_t backlog;
  mutable std::mutex mu;
  // One condition for all listeners: a publication wakes every reader, each of which checks
  // its own queue. There are only a handful of streams.
  std::condition_variable changed;
  bool closed = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Listener> listeners;
};

EventHub::EventHub(std::size_t backlog) : shared_(std::make_shared<Shared>(backlog)) {}

EventHub::~EventHub() {
  close();
}

void EventHub::publish(const std::string& event, const std::string& data, Importance importance) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed || shared_->listeners.empty()) return;
    for (auto& [id, listener] : shared_->listeners) {
      auto& pending = listener.pending;
      pending.push_back(Shared::Pending{Event{event, data}, importance});
      // The new event is already in the queue, so it can be the one dropped. With a backlog of 2
      // holding two kept events, a droppable third is itself erased; a kept third pushes out the
      // front one instead.
      if (pending.size() > shared_->backlog) {
        auto victim = std::find_if(pending.begin(), pending.end(), [](const Shared::Pending& p) {
          return p.importance == Importance::kDroppable;
        });
        pending.erase(victim == pending.end() ? pending.begin() : victim);
        ++listener.dropped;
      }
    }
  }
  shared_->changed.notify_all();
}

std::unique_ptr<EventHub::Subscription> EventHub::subscribe() {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next_id++;
    // After close() no entry is made; the id then matches nothing, and next() returns on the
    // closed flag.
    if (!shared_->closed) shared_->listeners.emplace(id, Shared::Listener{});
  }
  return std::unique_ptr<Subscription>(new Subscription(shared_, id));
}

void EventHub::close() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->listeners.clear();
  }
  shared_->changed.notify_all();
}

bool EventHub::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->listeners.size();
}

EventHub::Subscription::Subscription(std::shared_ptr<Shared> shared, std::uint64_t id)
    : shared_(std::move(shared)), id_(id) {}

EventHub::Subscription::~Subscription() {
  std::lock_guard lock(shared_->mu);
  shared_->listeners.erase(id_);
}

std::optional<EventHub::Event> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // A missing entry also counts as ready, so a reader does not sit out its timeout for a queue
  // that no longer exists.
  auto ready = [&] {
    if (shared_->closed) return true;
    auto it = shared_->listeners.find(id_);
    return it == shared_->listeners.end() || !it->second.pending.empty();
  };
  shared_->changed.wait_for(lock, timeout, ready);
  // The wait may have ended by timeout, so each condition is checked again, closing first.
  if (shared_->closed) return std::nullopt;
  auto it = shared_->listeners.find(id_);
  if (it == shared_->listeners.end() || it->second.pending.empty()) return std::nullopt;
  Event event = std::move(it->second.pending.front().event);
  it->second.pending.pop_front();
  return event;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

std::uint64_t EventHub::Subscription::dropped() const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->listeners.find(id_);
  return it == shared_->listeners.end() ? 0 : it->second.dropped;
}

}  // namespace qv
