#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `pred` until it returns true or `timeout` passes; returns the last result. Use it to
// wait for something another thread or process does, in place of a sleep:
//
//   ASSERT_TRUE(testing_support::WaitFor([&] { return received.load() == 100; }));
//
// The predicate runs on the calling thread; it is polled every millisecond or so.
template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testing_support
