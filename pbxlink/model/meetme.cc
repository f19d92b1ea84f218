#include "pbxlink/model/meetme.h"

#include "base/log.h"

namespace pbxlink {

std::string_view String(ConfAction action) {
  switch (action) {
    case ConfAction::kStarted:
      return "Started";
    case ConfAction::kEnded:
      return "Ended";
    case ConfAction::kMemberJoined:
      return "MemberJoined";
    case ConfAction::kMemberLeave:
      return "MemberLeave";
    case ConfAction::kMemberInvite:
      return "MemberInvite";
    case ConfAction::kMemberTalking:
      return "MemberTalking";
    case ConfAction::kMemberSilent:
      return "MemberSilent";
  }
  return "";
}

Meetme::Meetme(std::string room, Hook on_new_state)
    : room(std::move(room)), on_new_state(std::move(on_new_state)) {}

void Meetme::NewAction(ConfAction action, std::shared_ptr<Channel> member) {
  if (!organizer) {
    pool.emplace_back(action, std::move(member));
    return;
  }
  if (!on_new_state || ended) return;
  if (action == ConfAction::kEnded) ended = true;
  on_new_state(*this, action, member);
}

void Meetme::SetOrganizer(std::shared_ptr<Channel> ch) {
  organizer = std::move(ch);
  // The hook may add to the pool no more (the organizer is set), but take it first anyway.
  auto pooled = std::move(pool);
  pool.clear();
  if (!on_new_state) return;
  for (const auto& [action, member] : pooled) on_new_state(*this, action, member);
}

Meetme::View Meetme::Snapshot() const {
  View v;
  v.room = room;
  if (organizer) {
    v.organizer_name = organizer->name;
    v.organizer_number = organizer->number;
    v.organizer_extension = organizer->extension;
  }
  for (const auto& [name, ch] : members) {
    auto u = users.find(name);
    v.members[name] = u == users.end() ? std::string() : u->second;
  }
  for (const auto& [name, ch] : invites) v.invites.push_back(name);
  v.ended = ended;
  return v;
}

std::string Meetme::MeetingId() const { return room + "-" + std::to_string(started.Unix()); }

std::pair<std::string, std::string> parseMeetme(std::string_view text) {
  if (text.empty()) return {};
  std::size_t semi = text.find(';');
  if (semi == std::string_view::npos || text.find(';', semi + 1) != std::string_view::npos) {
    base::log::Warn("meetme variable has incorrect format", {{"meetme", std::string(text)}});
    return {};
  }
  return {std::string(text.substr(0, semi)), std::string(text.substr(semi + 1))};
}

bool ChannelOfEndpoint(std::string_view channel_name, std::string_view endpoint) {
  if (endpoint.empty() || !channel_name.starts_with(endpoint)) return false;
  return channel_name.size() == endpoint.size() || channel_name[endpoint.size()] == '-';
}

}  // namespace pbxlink
