#include <charconv>
#include <mutex>

#include "chats/whatsapp_client.h"

namespace chats::wa {
namespace {

template <class T>
bool number(std::string_view s, T* out) {
  if (s.empty()) return false;
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > std::numeric_limits<T>::max()) {
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

base::Mutex props_mu;
DeviceProps props GUARDED_BY(props_mu);

}  // namespace

std::string JID::String() const {
  if (User.empty()) return Server;
  if (Agent != 0 || Device != 0) {
    return User + "." + std::to_string(Agent) + ":" + std::to_string(Device) + "@" + Server;
  }
  return User + "@" + Server;
}

base::Result<JID> ParseJID(std::string_view text) {
  auto bad = [&] { return base::Fail("failed to parse JID '" + std::string(text) + "'"); };
  std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size() ||
      text.find('@', at + 1) != std::string_view::npos) {
    return bad();
  }
  JID j;
  j.Server = std::string(text.substr(at + 1));
  std::string_view user = text.substr(0, at);
  std::size_t colon = user.find(':');
  if (colon != std::string_view::npos) {
    if (!number(user.substr(colon + 1), &j.Device)) return bad();
    user = user.substr(0, colon);
  }
  std::size_t dot = user.find('.');
  if (dot != std::string_view::npos) {
    if (!number(user.substr(dot + 1), &j.Agent)) return bad();
    user = user.substr(0, dot);
  }
  if (user.empty()) return bad();
  j.User = std::string(user);
  return j;
}

void SetOSInfo(std::string os, std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  base::MutexLock lock(&props_mu);
  props = DeviceProps{std::move(os), major, minor, patch};
}

DeviceProps GetDeviceProps() {
  base::MutexLock lock(&props_mu);
  return props;
}

}  // namespace chats::wa
