// EventHub: fans the station's pushed events out to every open event stream.
//
// Whoever changes the live state publishes an event (a name and its JSON text); every
// subscription made before that moment receives it, in publication order. Publishing never
// waits for a listener: each subscription keeps a bounded backlog and, when a listener falls
// behind, the oldest pending droppable event goes first. Snapshots are droppable: each carries
// the whole state, so the newest one is the one that must not be lost. An event published as
// kKept (a notice, told once) is dropped only when the backlog holds nothing else.
//
// Thread safety: every member of EventHub and of Subscription may be called from any thread.
// A Subscription is used by one reader at a time (its stream). Subscriptions keep the hub's
// shared state alive, so they may outlive the EventHub object itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class EventHub {
 public:
  struct Event {
    std::string name;  // for example "scanner:snapshot"
    std::string data;  // compact JSON text
  };

  class Subscription;

  enum class Importance { kDroppable, kKept };

  static constexpr std::size_t kDefaultBacklog = 64;

  // `backlog`: how many undelivered events one subscription holds before dropping the oldest
  // (at least 1).
  explicit EventHub(std::size_t backlog = kDefaultBacklog);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Queues the event for every current subscription and wakes their readers. Never blocks on
  // a reader. Does nothing once the hub is closed.
  void publish(const std::string& event, const std::string& data,
               Importance importance = Importance::kDroppable);

  // A new subscription that receives every event published from now on. After close() it is
  // born closed.
  std::unique_ptr<Subscription> subscribe();

  // Ends every subscription: waiting readers wake at once and later waits return at once.
  // Further publications are ignored. Idempotent.
  void close();
  bool closed() const;

  // How many subscriptions are alive.
  std::size_t subscriber_count() const;

 private:
  struct Shared;  // the state subscriptions share with the hub
  std::shared_ptr<Shared> shared_;
};

class EventHub::Subscription {
 public:
  ~Subscription();  // unsubscribes
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits up to `timeout` for the next event and takes it. nullopt when the wait timed out or
  // the hub is closed (closed() tells which); pending events are not delivered after close.
  std::optional<Event> next(std::chrono::milliseconds timeout);

  bool closed() const;

  // How many events this subscription has dropped because its backlog was full.
  std::uint64_t dropped() const;

 private:
  friend class EventHub;
  Subscription(std::shared_ptr<Shared> shared, std::uint64_t id);

  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
};

}  // namespace qv
