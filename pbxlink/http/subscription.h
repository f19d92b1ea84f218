#pragma once

#include <string>

namespace pbxlink::http {

// How the HTTP API reaches the subscription table of keyed call events.
// Implementations are thread-safe: called from HTTP request threads.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void Subscribe(const std::string& session, const std::string& user,
                         const std::string& extension, const std::string& key,
                         const std::string& version) = 0;
  virtual void Unsubscribe(const std::string& session) = 0;
};

}  // namespace pbxlink::http
