/*
 * Checks a hub that passes named events from publishing threads to subscriptions, each with a
 * bounded backlog of its own. A subscription gets what is published after it was made, so the
 * order of subscribe() and publish() decides what a test expects. Reading goes through next(),
 * which hands back the oldest queued event, or nothing once its wait ends or the hub is closed.
 * drain() reads with a wait of zero where events are already queued, while the wake-up and closing
 * tests wait for kForever, so that a return shows the reader was released.
 */
#include "main/event_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using std::chrono::milliseconds;

// Long enough never to end on its own in a test: a reader that is not woken hangs the test,
// which its time-out reports.
constexpr auto kForever = std::chrono::hours(1);

// Takes every event already queued for `sub`, without waiting.
std::vector<std::string> drain(EventHub::Subscription& sub) {
  std::vector<std::string> data;
  // The bound ends the loop even if next() kept handing back events; it is far above what a test
  // here queues.
  for (int i = 0; i < 10000; ++i) {
    auto event = sub.next(milliseconds(0));
    if (!event) break;
    data.push_back(event->data);
  }
  return data;
}

TEST(EventHub, EachSubscriptionGetsWhatWasPublishedAfterItInOrder) {
  EventHub hub;
  hub.publish("scanner:snapshot", "before anyone");
  auto early = hub.subscribe();
  hub.publish("scanner:snapshot", "1");
  auto late = hub.subscribe();
  hub.publish("scanner:snapshot", "2");
  hub.publish("other", "3");

  EXPECT_EQ(drain(*early), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(*late), (std::vector<std::string>{"2", "3"}));
}

TEST(EventHub, KeepsTheEventNameWithItsData) {
  EventHub hub;
  auto sub = hub.subscribe();
  hub.publish("scanner:snapshot", R"({"watching":true})");
  const auto event = sub->next(milliseconds(0));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "scanner:snapshot");
  EXPECT_EQ(event->data, R"({"watching":true})");
}

TEST(EventHub, SlowSubscriptionKeepsTheNewestEventsAndCountsTheDropped) {
  const struct {
    std::size_t backlog;
    int published;
    std::vector<std::string> kept;
  } cases[] = {
      {4, 3, {"0", "1", "2"}},
      {4, 4, {"0", "1", "2", "3"}},
      {4, 10, {"6", "7", "8", "9"}},
      {1, 5, {"4"}},
      {0, 2, {"1"}},  // a backlog of 0 still holds the newest event
  };
  for (const auto& c : cases) {
    EventHub hub(c.backlog);
    auto slow = hub.subscribe();
    for (int i = 0; i < c.published; ++i) hub.publish("e", std::to_string(i));
    // What was not kept must have been counted as dropped: 10 published into a backlog of 4 keep 6
    // to 9 and drop 6.
    const std::uint64_t expected_dropped = c.published - c.kept.size();
    EXPECT_EQ(slow->dropped(), expected_dropped) << "backlog " << c.backlog;
    EXPECT_EQ(drain(*slow), c.kept) << "backlog " << c.backlog << ", " << c.published;
  }
}

TEST(EventHub, OneSlowSubscriptionDoesNotCostAnotherItsEvents) {
  EventHub hub(2);
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    hub.publish("e", std::to_string(i));
    // Emptied after each publish, this backlog holds one event at most, under the limit of 2. The
    // other one takes all five unread and loses 0, 1 and 2.
    for (auto& d : drain(*fast)) seen.push_back(d);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"3", "4"}));
}

TEST(EventHub, WaitingReaderWakesForAnEventFromAnotherThread) {
  EventHub hub;
  auto sub = hub.subscribe();
  // The publish may come before or after the reader starts to wait. Both orders must pass: an
  // early event is found queued, a later one wakes the reader.
  std::thread publisher([&] { hub.publish("e", "woken"); });
  const auto event = sub->next(kForever);
  publisher.join();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, "woken");
}

TEST(EventHub, WaitWithoutEventsTimesOutWithoutClosing) {
  EventHub hub;
  auto sub = hub.subscribe();
  EXPECT_FALSE(sub->next(milliseconds(1)));
  EXPECT_FALSE(sub->closed());
}

TEST(EventHub, CloseWakesEveryWaitingReader) {
  EventHub hub;
  std::vector<std::unique_ptr<EventHub::Subscription>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(hub.subscribe());
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own element and nothing is
  // reallocated; -1 would show a reader that stored no result.
  std::vector<int> got_event(subs.size(), -1);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    readers.emplace_back([&, i] { got_event[i] = subs[i]->next(kForever).has_value(); });
  }
  hub.close();
  for (auto& r : readers) r.join();
  for (std::size_t i = 0; i < subs.size(); ++i) {
    EXPECT_EQ(got_event[i], 0) << "reader " << i;
    EXPECT_TRUE(subs[i]->closed()) << "reader " << i;
  }
}

TEST(EventHub, AfterCloseNothingIsDeliveredAndNewSubscriptionsAreClosed) {
  EventHub hub;
  auto sub = hub.subscribe();
  hub.publish("e", "pending at close");
  hub.close();
  hub.close();
  hub.publish("e", "after close");
  // The event queued before the close is discarded too, and the call returns at once despite its
  // long wait.
  EXPECT_FALSE(sub->next(kForever));

  auto late = hub.subscribe();
  EXPECT_TRUE(late->closed());
  EXPECT_FALSE(late->next(kForever));
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

TEST(EventHub, DroppedSubscriptionLeavesTheHub) {
  EventHub hub;
  auto a = hub.subscribe();
  {
    auto b = hub.subscribe();
    EXPECT_EQ(hub.subscriber_count(), 2u);
  }
  EXPECT_EQ(hub.subscriber_count(), 1u);
  hub.publish("e", "still delivered");
  EXPECT_EQ(drain(*a), (std::vector<std::string>{"still delivered"}));
}

TEST(EventHub, SubscriptionMayOutliveTheHub) {
  auto hub = std::make_unique<EventHub>();
  auto sub = hub->subscribe();
  hub.reset();
  EXPECT_TRUE(sub->closed());
  EXPECT_FALSE(sub->next(kForever));
}

TEST(EventHub, ConcurrentPublishersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 200;
  // Nothing is read until the publishers have been joined, so the backlog must hold all 4 * 200 =
  // 800 events for none to be dropped.
  EventHub hub(kPublishers * kEach);
  auto sub = hub.subscribe();
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&hub, p] {
      for (int i = 0; i < kEach; ++i) hub.publish(std::to_string(p), std::to_string(i));
    });
  }
  for (auto& t : publishers) t.join();

  // Events of different publishers may interleave freely; just the numbers under one publisher's
  // name must rise without a gap.
  std::vector<int> next_expected(kPublishers, 0);
  for (int n = 0; n < kPublishers * kEach; ++n) {
    const auto event = sub->next(milliseconds(0));
    ASSERT_TRUE(event) << "event " << n << " missing";
    const int p = std::stoi(event->name);
    EXPECT_EQ(std::stoi(event->data), next_expected[p]) << "publisher " << p;
    // Counting goes on from the number received, so one lost event is reported once and not again
    // for each later one.
    next_expected[p] = std::stoi(event->data) + 1;
  }
  EXPECT_FALSE(sub->next(milliseconds(0)));
  EXPECT_EQ(sub->dropped(), 0u);
}

}  // namespace
}  // namespace qv
