#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace testing_support {

// A child process for daemon tests: started with an argument list (no shell), its standard
// output and standard error collected together in the background.
//
//   testing_support::Subprocess p;
//   ASSERT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", cfg}, dir.Path()));
//   auto code = p.Wait(std::chrono::seconds(10));   // exit status, or nothing on time-out
//   EXPECT_NE(p.Output().find("connected"), std::string::npos);
//
// The destructor kills a child that is still running and reaps it.
// Start, Wait and Kill from one thread; Output from any thread.
class Subprocess {
 public:
  Subprocess() = default;
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  base::Status Start(const std::vector<std::string>& argv, const std::string& cwd = "");
  // Waits for the child to exit; its exit status (128 + signal when killed), or nothing when
  // it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int signal);
  pid_t Pid() const { return pid_; }

  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
};

// The path of a built file: the build directory comes from PBXLINK_BIN_DIR (set by ctest),
// so "pbxlink/pbxlink" names the daemon binary.
std::string BinPath(const std::string& relative);
// A path inside the source tree (PBXLINK_SOURCE_DIR, set by ctest).
std::string SourcePath(const std::string& relative);

}  // namespace testing_support
