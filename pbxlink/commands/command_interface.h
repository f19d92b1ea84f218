#pragma once

#include <string>
#include <string_view>

namespace pbxlink {

// The one operation through which the HTTP API reaches the command table: runs the command
// named by its full bus subject on a JSON payload and returns the answer envelope's bytes.
// Thread-safe: called concurrently from HTTP request threads.
class CommandInterface {
 public:
  virtual ~CommandInterface() = default;
  virtual std::string Invoke(std::string_view command, std::string_view payload) = 0;
};

}  // namespace pbxlink
