#include "tools/ami_replay_process.h"

#include <chrono>
#include <cstdlib>

#include "tools/server_child.h"

namespace ami_replay {

Process::~Process() { Stop(); }

std::string Process::Binary() {
#ifdef AMI_REPLAY_BIN
  return tools::ToolBinary("ami-replay", AMI_REPLAY_BIN);
#else
  return tools::ToolBinary("ami-replay", "ami-replay");
#endif
}

base::Status Process::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) return base::Fail("ami-replay already running");
  auto child = tools::SpawnServer(Binary(), args, std::chrono::seconds(30));
  if (!child) return tl::unexpected(child.error());
  pid_ = child->pid;
  const std::string& line = child->first_line;
  auto colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    Stop();
    return base::Fail("ami-replay did not start: " + line);
  }
  port_ = std::atoi(line.c_str() + colon + 1);
  return base::Ok();
}

void Process::Stop() {
  tools::StopServer(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

}  // namespace ami_replay
