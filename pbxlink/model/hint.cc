#include "pbxlink/model/hint.h"

#include <utility>

namespace pbxlink {

Hint::Hint(std::string name, std::string number, Hook on_new_status)
    : name(std::move(name)), number(std::move(number)), on_new_status_(std::move(on_new_status)) {}

bool Hint::Online() const {
  base::MutexLock lock(&mu_);
  return online_;
}

std::string Hint::UserAgent() const {
  base::MutexLock lock(&mu_);
  return user_agent_;
}

void Hint::updateStatus(int code) {
  const bool online = code != kUnavailable;
  {
    base::MutexLock lock(&mu_);
    if (online_ == online) return;
    online_ = online;
  }
  // The hook reads the hint again: it must run without the lock.
  if (on_new_status_) on_new_status_(*this);
}

void Hint::setUserAgent(std::string user_agent) {
  base::MutexLock lock(&mu_);
  user_agent_ = std::move(user_agent);
}

void Hint::addUserAgent(std::string_view user_agent) {
  base::MutexLock lock(&mu_);
  if (user_agent_.empty()) {
    user_agent_ = user_agent;
  } else if (user_agent_.find(user_agent) == std::string::npos) {
    user_agent_ += ';';
    user_agent_ += user_agent;
  }
}

std::string extractChannelFromHint(std::string_view hint) {
  hint = hint.substr(0, hint.find('&'));
  return std::string(hint.substr(0, hint.find(',')));
}

}  // namespace pbxlink
