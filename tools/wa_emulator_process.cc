#include "tools/wa_emulator_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tools/server_child.h"

namespace wa_emulator {

Process::~Process() { Stop(); }

std::string Process::Binary() {
#ifdef WA_EMULATOR_BIN
  return tools::ToolBinary("wa-emulator", WA_EMULATOR_BIN);
#else
  return tools::ToolBinary("wa-emulator", "wa-emulator");
#endif
}

base::Status Process::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) return base::Fail("wa-emulator already running");
  auto child = tools::SpawnServer(Binary(), args, std::chrono::seconds(30));
  if (!child) return tl::unexpected(child.error());
  pid_ = child->pid;
  unsigned a = 0, b = 0;
  if (std::sscanf(child->first_line.c_str(), "listening on 127.0.0.1:%u admin 127.0.0.1:%u", &a,
                  &b) != 2) {
    Stop();
    return base::Fail("wa-emulator did not start: " + child->first_line);
  }
  link_port_ = static_cast<int>(a);
  admin_port_ = static_cast<int>(b);
  return base::Ok();
}

void Process::Stop() {
  tools::StopServer(pid_, std::chrono::seconds(2));
  pid_ = -1;
}

base::Result<Process::Reply> Process::Admin(const std::string& method, const std::string& path,
                                            const nlohmann::json& body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(admin_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return base::Fail("connect to the admin port failed");
  }
  std::string payload = body.dump();
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(payload.size()) + "\r\n\r\n" + payload;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return base::Fail("admin write failed");
    }
    off += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply r;
  if (std::sscanf(resp.c_str(), "HTTP/1.%*d %d", &r.status) != 1) {
    return base::Fail("bad admin reply: " + resp.substr(0, 80));
  }
  auto sep = resp.find("\r\n\r\n");
  r.body = nlohmann::json::parse(sep == std::string::npos ? "" : resp.substr(sep + 4), nullptr,
                                 false);
  return r;
}

}  // namespace wa_emulator
