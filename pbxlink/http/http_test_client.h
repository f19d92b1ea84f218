#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>

namespace pbxlink::http::testclient {

// A blocking loopback HTTP/1.1 client for tests: sends the bytes it is given as they are (raw
// targets included) and reads one answer: its declared length, or until the server closes.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool ok = false;  // a whole status line and header block arrived
};

inline int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// True once `all` holds a header block and the body its Content-Length announces.
inline bool Complete(const std::string& all) {
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = all.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  std::size_t length = std::stoul(head.substr(at + 17));
  return all.size() >= end + 4 + length;
}

inline Reply ReadReply(int fd) {
  std::string all;
  char buf[65536];
  while (!Complete(all)) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::stoi(all.substr(9, 3));
  std::size_t pos = all.find("\r\n") + 2;
  while (pos < end) {
    auto eol = all.find("\r\n", pos);
    std::string line = all.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = eol + 2;
  }
  r.body = all.substr(end + 4);
  r.ok = true;
  return r;
}

// One request on a fresh connection: `head_lines` are extra header lines, each ending "\r\n".
inline Reply Exchange(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& head_lines = "", const std::string& body = "") {
  int fd = Connect(port);
  if (fd < 0) return Reply{};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n" + head_lines;
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  Reply r;
  if (SendAll(fd, req)) r = ReadReply(fd);
  ::close(fd);
  return r;
}

}  // namespace pbxlink::http::testclient
