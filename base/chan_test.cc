#include "base/chan.h"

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

}  // namespace
}  // namespace base
