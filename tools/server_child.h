#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

// Starting and stopping the loopback peers of the tests (ami-replay, wa-emulator): each is a
// child process that announces its ports on the first line of its standard output.
namespace tools {

// $PBXLINK_BIN_DIR/tools/`name` when that is executable, else `fallback` (the path compiled in).
std::string ToolBinary(const std::string& name, const std::string& fallback);

struct ServerChild {
  pid_t pid = -1;
  std::string first_line;  // what the child printed first; may be empty or cut on failure
};

// Starts `bin` with `args` and reads its first output line, waiting at most `timeout`. The child
// is killed when the calling process dies.
base::Result<ServerChild> SpawnServer(const std::string& bin, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL once `grace` has passed; reaps the child.
void StopServer(pid_t pid, std::chrono::milliseconds grace);

}  // namespace tools
