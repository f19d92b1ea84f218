#include "pbxlink/model/channel.h"

#include <set>

namespace pbxlink {
namespace {

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::shared_ptr<Channel> deepRelation(const std::shared_ptr<Channel>& ch,
                                      std::set<const Channel*>* visited) {
  visited->insert(ch.get());
  for (const auto& [name, r] : ch->relations) {
    if (!r->local && !r->fake && r->state != kChannelHungUp) return r;
  }
  for (const auto& [name, r] : ch->relations) {
    if (visited->count(r.get()) != 0) continue;
    std::shared_ptr<Channel> d = deepRelation(r, visited);
    if (!d->local && !d->fake) return d;
  }
  return ch;
}

}  // namespace

std::shared_ptr<Channel> NewChannel(std::string name, std::string id) {
  auto ch = std::make_shared<Channel>();
  ch->local = name.size() >= 6 && name.compare(0, 6, "Local/") == 0;
  std::string ext = extractExtensionFromName(name);
  ch->provider = !ch->local && (name.find("PROVIDER") != std::string::npos || ext.empty());
  ch->extension = ch->local ? "@app" : ext;
  ch->name = std::move(name);
  ch->id = std::move(id);
  ch->created = base::Time::NowUtc();
  return ch;
}

std::string extractExtensionFromName(std::string_view name) {
  std::size_t slash = name.find('/');
  std::size_t dash = name.find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos || dash < slash) return {};
  std::string_view tech = name.substr(0, slash);
  if (tech == "Local") return {};
  std::string_view ext = name.substr(slash + 1, dash - slash - 1);
  if (!IsDecimal(ext)) return {};
  std::string out(tech);
  out += '/';
  out += ext;
  return out;
}

std::string extractLocalNumber(std::string_view name) {
  std::size_t slash = name.find('/');
  std::size_t at = name.find('@');
  if (slash == std::string_view::npos || at == std::string_view::npos || at < slash) return {};
  std::string_view num = name.substr(slash + 1, at - slash - 1);
  return IsDecimal(num) ? std::string(num) : std::string();
}

std::string extractProviderName(std::string_view name) {
  std::size_t slash = name.find('/');
  std::size_t dash = name.rfind('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos || dash < slash) return {};
  return std::string(name.substr(slash + 1, dash - slash - 1));
}

std::string SiblingName(std::string_view name) {
  std::size_t semi = name.find(';');
  if (semi == std::string_view::npos || name.find(';', semi + 1) != std::string_view::npos) {
    return std::string(name);
  }
  std::string out(name.substr(0, semi));
  out += name.substr(semi + 1) == "1" ? ";2" : ";1";
  return out;
}

std::string ShortNumber(std::string_view number) {
  if (number.size() <= 10) return std::string(number);
  return std::string(number.substr(number.size() - 10));
}

std::string Channel::SiblingName() const { return pbxlink::SiblingName(name); }

std::string Channel::ShortNumber() const { return pbxlink::ShortNumber(number); }

std::shared_ptr<Channel> Channel::DeepRelation() {
  std::set<const Channel*> visited;
  return deepRelation(shared_from_this(), &visited);
}

std::string Channel::Var(const std::string& variable) const {
  auto it = vars->find(variable);
  return it == vars->end() ? std::string() : it->second;
}

bool Channel::HasVar(const std::string& variable) const { return vars->count(variable) != 0; }

}  // namespace pbxlink
