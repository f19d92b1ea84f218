#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace ami_replay {

// Runs the ami-replay binary as a child process for tests and benchmarks, and learns its port
// from the "listening on 127.0.0.1:PORT" line it prints first.
//
//   ami_replay::Process peer;
//   ASSERT_TRUE(peer.Start({"session.log", "--secret", "pw"}).has_value());
//   ... connect to 127.0.0.1:peer.Port() ...
//
// The child dies with the thread that started it. Not thread-safe.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The binary: $PBXLINK_BIN_DIR/tools/ami-replay, else the path compiled in as AMI_REPLAY_BIN.
  static std::string Binary();

  base::Status Start(const std::vector<std::string>& args);
  // Stops the child (SIGTERM, then SIGKILL) and reaps it.
  void Stop();
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ami_replay
