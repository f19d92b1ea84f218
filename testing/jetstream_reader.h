#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testing_support {

// A message as a durable pull consumer got it from a stream.
struct StreamMessage {
  std::uint64_t seq = 0;  // the stream's sequence number
  std::string subject;
  std::string data;
  std::string msg_id;     // its "Nats-Msg-Id" header
};

// What a CRM would run: a durable pull consumer of `stream` (filtered by `filter`, e.g.
// "provider.v1.>") that fetches in batches and acknowledges each message after taking it.
// Fetch returns what arrives until nothing came for `quiet`; a consumer made again with the
// same durable name carries on after the last acknowledged message.
class DurableConsumer {
 public:
  ~DurableConsumer();
  static base::Result<std::unique_ptr<DurableConsumer>> Open(const std::string& url,
                                                             const std::string& stream,
                                                             const std::string& filter,
                                                             const std::string& durable);
  base::Result<std::vector<StreamMessage>> Fetch(std::chrono::milliseconds quiet);
  // Fetches until `count` messages came in all or `deadline` passes.
  base::Result<std::vector<StreamMessage>> FetchAtLeast(std::size_t count,
                                                        std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of messages in `stream` right now.
base::Result<std::uint64_t> StreamMessageCount(const std::string& url, const std::string& stream);
// The name of the server that leads `stream` in a cluster; empty while it has no leader.
base::Result<std::string> StreamLeader(const std::string& url, const std::string& stream);

}  // namespace testing_support
