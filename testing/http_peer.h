#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace testing_support {

// A loopback HTTP/1.1 peer for tests and benchmarks that stands in for a remote web server
// (a recordings endpoint, a foreign host). It logs every request target and answers each
// request from a function; an answer of nullopt keeps the connection open without a word
// until Close (a peer that never answers). One request per connection.
class HttpPeer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<std::optional<Answer>(const std::string& target)>;

  explicit HttpPeer(Handler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Hangs up on every held connection and stops listening.
  void Close();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path) const;
  // The request targets, as sent, in the order they came.
  std::vector<std::string> Targets() const;
  // Connections held without an answer.
  std::size_t Held() const;

 private:
  void Serve();

  const Handler handler_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable base::Mutex mu_;
  std::vector<int> held_ GUARDED_BY(mu_);
  std::vector<std::string> targets_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace testing_support
