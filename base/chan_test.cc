#include "base/chan.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrderAndRefusesWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Chan, HandOffWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The sender must still be waiting while nobody has taken the item.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseWakesReceiversAfterDraining) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  std::optional<int> got;
  std::thread r([&] {
    ch.Receive();  // takes 1
    got = ch.Receive();
  });
  ch.Close();
  r.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(ch.Send(2));
}

TEST(Chan, StopSignalEndsBlockedReceiveAndSend) {
  Chan<int> ch(1);
  Signal stop;
  std::optional<int> got = 5;
  std::thread r([&] { got = ch.Receive(&stop); });
  std::this_thread::sleep_for(20ms);
  stop.Close();
  r.join();
  EXPECT_FALSE(got.has_value());

  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.Send(2, &stop));  // full and stopped: gives up instead of waiting
  EXPECT_TRUE(stop.WaitFor(0ms));
}

TEST(Chan, ManySendersOneReceiverLoseNothing) {
  Chan<int> ch(0);
  constexpr int kSenders = 8, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; i++) ASSERT_TRUE(ch.Send(1));
    });
  }
  int total = 0;
  for (int i = 0; i < kSenders * kEach; i++) total += *ch.Receive();
  for (auto& t : senders) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Chan, SendBatchKeepsOrderAndNeverExceedsCapacity) {
  Chan<int> ch(3);
  std::vector<int> items;
  for (int i = 0; i < 100; i++) items.push_back(i);
  std::size_t sent = 0;
  std::thread sender([&] { sent = ch.SendBatch(&items); });
  std::vector<int> got;
  std::size_t most_queued = 0;
  while (got.size() < 100) {
    most_queued = std::max(most_queued, ch.Size());
    std::vector<int> batch;
    ASSERT_GT(ch.ReceiveBatch(&batch, 2), 0u);
    ASSERT_LE(batch.size(), 2u);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  sender.join();
  EXPECT_EQ(sent, 100u);
  EXPECT_TRUE(items.empty());
  EXPECT_LE(most_queued, 3u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(got[i], i);
}

TEST(Chan, HandOffBatchReturnsOnceEveryItemIsTaken) {
  Chan<int> ch(0);
  std::vector<int> items{1, 2, 3};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.SendBatch(&items), 3u);
    done = true;
  });
  std::vector<int> got;
  ASSERT_EQ(ch.ReceiveBatch(&got, 2), 2u);
  // One item is still queued, so its sender cannot have returned.
  EXPECT_FALSE(done.load());
  ASSERT_EQ(ch.ReceiveBatch(&got, 2), 1u);
  sender.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Chan, BatchOperationsEndOnCloseAndStop) {
  struct Case {
    const char* name;
    bool close_queue;  // else the stop signal closes
  };
  for (const Case c : {Case{"queue closed", true}, Case{"stop closed", false}}) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(2);
    Signal stop;
    std::vector<int> items{1, 2, 3, 4, 5};
    std::size_t sent = 99;
    std::thread sender([&] { sent = ch.SendBatch(&items, &stop); });
    // Two fit; the sender then waits for room that never comes.
    while (ch.Size() < 2) std::this_thread::yield();
    if (c.close_queue) {
      ch.Close();
    } else {
      stop.Close();
    }
    sender.join();
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(items, (std::vector<int>{3, 4, 5}));  // what was not queued stays with the sender
    // What was queued is still handed out; then the receiver no longer waits.
    std::vector<int> got;
    EXPECT_EQ(ch.ReceiveBatch(&got, 10, &stop), 2u);
    EXPECT_EQ(ch.ReceiveBatch(&got, 10, &stop), 0u);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }
}

TEST(Chan, ManyBatchSendersOneBatchReceiverLoseNothing) {
  for (std::size_t capacity : {0, 1, 100}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    constexpr int kSenders = 4, kBatches = 200, kEach = 7;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
      senders.emplace_back([&] {
        for (int b = 0; b < kBatches; b++) {
          std::vector<int> batch(kEach, 1);
          ASSERT_EQ(ch.SendBatch(&batch), static_cast<std::size_t>(kEach));
        }
      });
    }
    int total = 0;
    std::vector<int> got;
    while (total < kSenders * kBatches * kEach) {
      got.clear();
      ch.ReceiveBatch(&got, 64);
      for (int v : got) total += v;
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(total, kSenders * kBatches * kEach);
    EXPECT_EQ(ch.Size(), 0u);
  }
}

}  // namespace
}  // namespace base
