#pragma once

// The limit the AMI benchmarks print beside their figures: a plain memchr splitter reading
// the same stream from another ami-replay over loopback, as fast as it can.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ami_replay_process.h"

namespace bench {

// A socket logged in to the ami-replay on `port` of this host (the login is sent, its answer
// comes first in the stream), or -1.
inline int LoginToReplay(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string login = "Action: Login\r\nUsername: admin\r\nSecret: bench\r\nActionID: 1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      write(fd, login.data(), login.size()) != static_cast<ssize_t>(login.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Events per second: logs in to an ami-replay serving `path` (`repeat` times over) and counts
// `events` messages by their empty lines.
inline double MemchrOverLoopback(const std::string& path, int repeat, std::size_t events) {
  ami_replay::Process peer;
  if (auto st = peer.Start({path, "--secret", "bench", "--repeat", std::to_string(repeat)});
      !st) {
    std::fprintf(stderr, "ami-replay: %s\n", st.error().message.c_str());
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  const int fd = LoginToReplay(peer.Port());
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  std::size_t messages = 0;
  bool blank_before = true;
  bool partial_nonblank = false;  // the line cut at the end of the last read has bytes
  // The login response counts as a message too.
  while (messages < events + 1) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) {
        partial_nonblank = partial_nonblank || !(end - p == 1 && *p == '\r');
        break;
      }
      bool blank = !partial_nonblank && (nl == p || (nl == p + 1 && *p == '\r'));
      partial_nonblank = false;
      if (blank && !blank_before) messages++;
      blank_before = blank;
      p = nl + 1;
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  return (messages - 1) / took;
}

}  // namespace bench
