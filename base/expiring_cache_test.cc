#include "base/expiring_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
  void Advance(std::chrono::steady_clock::duration d) { now = now.load() + d; }
  ExpiringCache<std::string, int>::Clock Fn() {
    return [this] { return now.load(); };
  }
};

TEST(ExpiringCache, ItemsExpireByTheirOwnLifetime) {
  FakeClock clock;
  ExpiringCache<std::string, int> cache(60s, 0s, clock.Fn());
  cache.Set("default", 1);
  cache.Set("short", 2, 10s);
  cache.Set("forever", 3, ExpiringCache<std::string, int>::kNoExpiry);
  clock.Advance(10s);
  EXPECT_EQ(cache.Get("default"), 1);
  EXPECT_FALSE(cache.Get("short").has_value());
  clock.Advance(50s);
  EXPECT_FALSE(cache.Get("default").has_value());
  clock.Advance(10000h);
  EXPECT_EQ(cache.Get("forever"), 3);
}

TEST(ExpiringCache, PurgeEvictsExpiredAndCallsBack) {
  FakeClock clock;
  ExpiringCache<std::string, int> cache(1min, 0s, clock.Fn());
  std::vector<std::string> evicted;
  cache.OnEvicted([&](const std::string& k, const int&) { evicted.push_back(k); });
  cache.Set("a", 1);
  cache.Set("b", 2, 2min);
  clock.Advance(90s);
  EXPECT_EQ(cache.Size(), 2u);  // expired but not yet purged
  cache.Purge();
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_EQ(cache.Size(), 1u);
  cache.Delete("b");
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b"}));
}

TEST(ExpiringCache, AddKeepsLiveItemAndReplacesExpiredOne) {
  FakeClock clock;
  ExpiringCache<std::string, int> cache(60s, 0s, clock.Fn());
  EXPECT_TRUE(cache.Add("q", 1));
  EXPECT_FALSE(cache.Add("q", 2));
  EXPECT_EQ(cache.Get("q"), 1);
  clock.Advance(61s);
  EXPECT_TRUE(cache.Add("q", 3));
  EXPECT_EQ(cache.Get("q"), 3);
}

TEST(ExpiringCache, BackgroundPurgeAndConcurrentUse) {
  ExpiringCache<std::string, int> cache(1ms, 5ms);
  std::atomic<int> evicted{0};
  cache.OnEvicted([&](const std::string&, const int&) { evicted++; });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        cache.Set(std::to_string(t * 1000 + i), i);
        (void)cache.Get(std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (evicted < 800 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(evicted.load(), 800);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace base
