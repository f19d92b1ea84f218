#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace wa_emulator {

// Runs the wa-emulator binary as a child process for tests and benchmarks, learns its two
// ports from the first line it prints, and makes its admin calls.
//
//   wa_emulator::Process emu;
//   ASSERT_TRUE(emu.Start().has_value());
//   ... point chats at 127.0.0.1:emu.LinkPort() ...
//   auto r = emu.Admin("POST", "/admin/scan", {});   // status and JSON body
//
// The child dies with the thread that started it. Not thread-safe.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The binary: $PBXLINK_BIN_DIR/tools/wa-emulator, else the path compiled in.
  static std::string Binary();

  base::Status Start(const std::vector<std::string>& args = {});
  void Stop();
  int LinkPort() const { return link_port_; }
  int AdminPort() const { return admin_port_; }

  struct Reply {
    int status = 0;
    nlohmann::json body;
  };
  // One admin call over HTTP/1.0.
  base::Result<Reply> Admin(const std::string& method, const std::string& path,
                            const nlohmann::json& body = nlohmann::json::object()) const;

 private:
  pid_t pid_ = -1;
  int link_port_ = 0;
  int admin_port_ = 0;
};

}  // namespace wa_emulator
