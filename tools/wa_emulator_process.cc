#include "tools/wa_emulator_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace wa_emulator {

Process::~Process() { Stop(); }

std::string Process::Binary() {
  if (const char* dir = std::getenv("PBXLINK_BIN_DIR"); dir != nullptr && *dir != '\0') {
    std::string p = std::string(dir) + "/tools/wa-emulator";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
#ifdef WA_EMULATOR_BIN
  return WA_EMULATOR_BIN;
#else
  return "wa-emulator";
#endif
}

base::Status Process::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) return base::Fail("wa-emulator already running");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  std::string bin = Binary();
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  unsigned a = 0, b = 0;
  if (std::sscanf(line.c_str(), "listening on 127.0.0.1:%u admin 127.0.0.1:%u", &a, &b) != 2) {
    Stop();
    return base::Fail("wa-emulator did not start: " + line);
  }
  link_port_ = static_cast<int>(a);
  admin_port_ = static_cast<int>(b);
  return base::Ok();
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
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
