/*
 * Tests the channel pair returned by channel<T>(): senders can be copied and each copy keeps the
 * channel open, and the receiver reports closed only once every sender is gone and the queue is
 * empty. The tests also check that a send fails once the receiver is dropped, and that many
 * threads sending at once lose no values and keep each thread's own order.
 */
#include "builder/image_build/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane_builder::image_build {
namespace {

TEST(Channel, ReceiverSeesClosedOnlyAfterEverySenderIsGoneAndDrained) {
  auto [tx, rx] = channel<int>();
  {
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
    { auto moved = std::move(tx); }
    std::optional<int> v;
    EXPECT_EQ(rx.try_recv(v), TryRecv::value);
    EXPECT_EQ(*v, 1);
    EXPECT_EQ(rx.try_recv(v), TryRecv::value);
    EXPECT_EQ(rx.try_recv(v), TryRecv::empty);  // tx2 still alive
  }
  std::optional<int> v;
  // tx2 has now left its scope, so no sender remains and the queue is empty; try_recv reports
  // closed rather than empty.
  EXPECT_EQ(rx.try_recv(v), TryRecv::closed);
  // recv does not block on a closed, drained channel; it returns an empty optional.
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, SendAfterReceiverDroppedIsIgnored) {
  auto [tx, rx] = channel<std::string>();
  { auto gone = std::move(rx); }
  // send reports whether the value was queued; with no receiver left it returns false.
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, ManyProducersLoseNothingAndKeepPerSenderOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::jthread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the sender, so the channel stays open until the
    // original and every thread's copy are gone.
    producers.emplace_back([t, sender = tx] {
      for (int i = 0; i < kPerThread; ++i) {
        sender.send({t, i});
      }
    });
  }
  { auto drop = std::move(tx); }
  // next[t] is the index expected next from producer t: values from different threads may
  // interleave, but each thread's values must arrive as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  // The loop ends only when recv returns empty, which happens once all senders are destroyed and
  // every queued pair has been read.
  while (auto v = rx.recv()) {
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  EXPECT_EQ(total, kThreads * kPerThread);
}

}  // namespace
}  // namespace orvane_builder::image_build
