#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/chan.h"

namespace base {
namespace {

std::string OwnName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(Thread, RunsNamedAndJoinsWhenItGoes) {
  std::string seen;
  {
    Thread t("a-rather-long-thread-name", [&] { seen = OwnName(); });
    EXPECT_EQ(t.Name(), "a-rather-long-thread-name");
  }  // joined here: `seen` is written
  EXPECT_EQ(seen, "a-rather-long-t");  // the kernel keeps 15 characters
}

TEST(Thread, AnEscapingExceptionGoesToTheFailureHandlerNotToTerminate) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want_error;
  };
  const Case kCases[] = {
      {"std::exception", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string thread, error;
    Thread t("worker", c.body, [&](const std::string& n, const std::string& e) {
      thread = n;
      error = e;
    });
    t.Join();
    EXPECT_EQ(thread, "worker");
    EXPECT_EQ(error, c.want_error);
  }
}

TEST(Thread, AssigningOverARunningThreadWaitsForItFirst) {
  Signal release;
  std::atomic<bool> first_done{false};
  Thread t("first", [&] {
    release.Wait();
    first_done = true;
  });
  Thread second("second", [&] { release.Close(); });
  t = std::move(second);  // joins "first", which "second" lets go
  EXPECT_TRUE(first_done);
  EXPECT_EQ(t.Name(), "second");
}

}  // namespace
}  // namespace base
