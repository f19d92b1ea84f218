#include "testing/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

constexpr const char* kServerPath = "/usr/sbin/nats-server";
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr int kStartAttempts = 5;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A loopback port that was free a moment ago: bind port 0, read it back, release it.
base::Result<int> PickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = Errno("bind");
    close(fd);
    return base::Fail(err);
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool AcceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// The log text written since `offset`.
std::string ReadLogFrom(const std::string& path, long offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

NatsServer::~NatsServer() { (void)Stop(); }

std::string NatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

base::Status NatsServer::Start() {
  if (Running()) return base::Fail("nats-server already running");
  std::string last_error = "nats-server did not start";
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    base::Result<int> port = PickFreePort();
    if (!port) return base::Fail(port.error().message);
    bool port_taken = false;
    base::Status st = startOn(*port, &port_taken);
    if (st) return st;
    last_error = st.error().message;
    if (!port_taken) break;
  }
  return base::Fail(last_error);
}

base::Status NatsServer::Restart() {
  if (port_ == 0) return base::Fail("nats-server was never started");
  if (base::Status st = Stop(); !st) return st;
  int port = port_;
  std::string last_error;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    bool port_taken = false;
    base::Status st = startOn(port, &port_taken);
    if (st) return st;
    last_error = st.error().message;
    if (!port_taken) break;
  }
  return base::Fail(last_error);
}

base::Status NatsServer::startOn(int port, bool* port_taken) {
  const std::string log_path = LogPath();
  const long log_offset = FileSize(log_path);
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::string port_text = std::to_string(port);
  std::vector<std::string> args = {kServerPath, "-a", "127.0.0.1", "-p", port_text};
  if (jetstream_) {
    args.insert(args.end(), {"-js", "-sd", StoreDir()});
  }
  if (cluster_port_ != 0) {
    std::string routes;
    for (const std::string& r : routes_) routes += (routes.empty() ? "" : ",") + r;
    args.insert(args.end(), {"--server_name", server_name_, "--cluster_name", "testing",
                             "--cluster", "nats://127.0.0.1:" + std::to_string(cluster_port_),
                             "--routes", routes});
  }
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return base::Fail(Errno("open nats-server log"));
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    close(log_fd);
    return base::Fail(Errno("open /dev/null"));
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(kServerPath, argv.data());
    _exit(127);
  }
  int fork_errno = errno;
  close(log_fd);
  close(null_fd);
  if (pid < 0) {
    errno = fork_errno;
    return base::Fail(Errno("fork"));
  }
  pid_ = pid;
  port_ = port;
  base::Status st = waitReady(port, log_offset, port_taken);
  if (!st) (void)Stop();
  return st;
}

base::Status NatsServer::waitReady(int port, long log_offset, bool* port_taken) {
  const std::string listening =
      "Listening for client connections on 127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string log = ReadLogFrom(LogPath(), log_offset);
      *port_taken = log.find("address already in use") != std::string::npos;
      return base::Fail("nats-server exited at start on port " + std::to_string(port) + ": " + log);
    }
    // The log line proves that our own process listens (and not some other one that took the
    // port); the connection proves the listener is up.
    std::string log = ReadLogFrom(LogPath(), log_offset);
    if (log.find(listening) != std::string::npos &&
        log.find("Server is ready") != std::string::npos && AcceptsConnections(port)) {
      return base::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return base::Fail("nats-server did not become ready on port " + std::to_string(port));
}

base::Status NatsServer::StartOn(int port) {
  if (Running()) return base::Fail("nats-server already running");
  bool port_taken = false;
  return startOn(port, &port_taken);
}

void NatsServer::Kill() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Status NatsServer::Stop() {
  if (pid_ <= 0) return base::Ok();
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return base::Ok();
}

}  // namespace testing_support
