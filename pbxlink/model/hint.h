#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace pbxlink {

// The presence of one phone endpoint of the PBX (PJSIP/101, SIP/201): whether it is reachable
// and which phone software its registered devices run.
//
// Thread-safe: the processor changes it while handling events; commands and subprograms read
// it from their own threads. `name` and `number` never change after construction.
class Hint {
 public:
  // Runs on the processor's thread after the online flag changed; sends the presence event.
  using Hook = std::function<void(const Hint&)>;

  // The PBX's device state "unavailable"; every other code counts as reachable.
  static constexpr int kUnavailable = 4;

  Hint(std::string name, std::string number, Hook on_new_status);
  Hint(const Hint&) = delete;
  Hint& operator=(const Hint&) = delete;

  const std::string name;    // the endpoint: PJSIP/101, SIP/201
  const std::string number;  // the extension number of the PBX hint

  bool Online() const EXCLUDES(mu_);
  // The user agents of the endpoint's devices joined by ";"; empty when unknown.
  std::string UserAgent() const EXCLUDES(mu_);

  // Takes a device state code of the PBX; on a change of reachability runs the hook.
  void updateStatus(int code) EXCLUDES(mu_);
  void setUserAgent(std::string user_agent) EXCLUDES(mu_);
  // Adds one device's user agent unless the text holds it already.
  void addUserAgent(std::string_view user_agent) EXCLUDES(mu_);

 private:
  const Hook on_new_status_;
  mutable base::Mutex mu_;
  bool online_ GUARDED_BY(mu_) = false;
  std::string user_agent_ GUARDED_BY(mu_);
};

// The endpoint named first in a PBX hint: PJSIP/101&Custom:DND101 gives PJSIP/101, and
// SIP/201,CustomPresence:201 gives SIP/201.
std::string extractChannelFromHint(std::string_view hint);

}  // namespace pbxlink
