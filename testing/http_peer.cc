#include "testing/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <sstream>

namespace testing_support {

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 256) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HttpPeer::~HttpPeer() {
  Close();
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void HttpPeer::Close() {
  if (!thread_.joinable()) return;
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  base::MutexLock lock(&mu_);
  for (int fd : held_) ::close(fd);
  held_.clear();
}

std::string HttpPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpPeer::Targets() const {
  base::MutexLock lock(&mu_);
  return targets_;
}

std::size_t HttpPeer::Held() const {
  base::MutexLock lock(&mu_);
  return held_.size();
}

void HttpPeer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    {
      base::MutexLock lock(&mu_);
      targets_.push_back(target);
    }
    std::optional<Answer> a = handler_(target);
    if (!a) {
      base::MutexLock lock(&mu_);
      held_.push_back(fd);
      continue;
    }
    const char* reason = a->status == 200 ? " OK" : a->status == 404 ? " Not Found" : " Status";
    std::string answer = "HTTP/1.1 " + std::to_string(a->status) + reason +
                         "\r\nContent-Length: " + std::to_string(a->body.size()) +
                         "\r\nConnection: close\r\n\r\n" + a->body;
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  }
}

}  // namespace testing_support
