#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "pbxlink/model/call.h"
#include "pbxlink/model/channel.h"

namespace pbxlink {

// What happened in a conference room.
enum class ConfAction : std::uint8_t {
  kStarted = 0,
  kEnded = 1,
  kMemberJoined = 2,
  kMemberLeave = 3,
  kMemberInvite = 4,
  kMemberTalking = 5,
  kMemberSilent = 6,
};

// "Started", "Ended", "MemberJoined", ...; empty for any other value.
std::string_view String(ConfAction action);

// One conference room of the PBX's MeetMe application: its organizer, the members inside,
// the invited phones that ring, and one detail record per member.
//
// Not thread-safe: changed only by the processor while it holds the model's exclusive lock.
// Other threads find a room with Model::GetConf and read it (Snapshot) only while holding
// the model's lock shared.
class Meetme {
 public:
  // Reports an action of the room; the processor's sendMeetingEvent. `member` may be null.
  using Hook = std::function<void(Meetme&, ConfAction, const std::shared_ptr<Channel>&)>;

  Meetme(std::string room, Hook on_new_state);
  Meetme(const Meetme&) = delete;
  Meetme& operator=(const Meetme&) = delete;

  std::string room;  // rooms made by the commands have 4 lower-case hexadecimal characters
  base::Time started;  // the event time at which the room was first seen
  std::shared_ptr<Channel> organizer;  // a placeholder until the real channel is known
  std::map<std::string, std::shared_ptr<Channel>> members;  // by channel name
  std::map<std::string, std::shared_ptr<Channel>> invites;  // ringing, by channel name
  // Actions that happened before the organizer was known, in order.
  std::vector<std::pair<ConfAction, std::shared_ptr<Channel>>> pool;
  bool ended = false;
  std::map<std::string, std::string> users;  // MeetMe user number by member channel name
  Hook on_new_state;
  std::map<std::string, CDR> cdr;  // the detail record of each member, by channel name
  // Detail records of earlier visits of members who joined again.
  std::vector<CDR> cdr_done;

  // Reports the action once the organizer is known, and pools it until then. Nothing is
  // reported after Ended.
  void NewAction(ConfAction action, std::shared_ptr<Channel> member = nullptr);
  // Sets the organizer and reports the pooled actions in their order.
  void SetOrganizer(std::shared_ptr<Channel> organizer);

  // The id of this meeting's detail record: the room and the Unix second it was first seen
  // ("3f2a-1713855601"), so that meetings held one after another in a room stay apart.
  std::string MeetingId() const;

  // A copy of what the conference commands need.
  struct View {
    std::string room;
    std::string organizer_name;
    std::string organizer_number;
    std::string organizer_extension;
    std::map<std::string, std::string> members;  // channel name to MeetMe user number
    std::vector<std::string> invites;            // channel names
    bool ended = false;
  };
  // REQUIRES: the model's lock held (shared is enough).
  View Snapshot() const;
};

// Splits a MeetMe conference name "room;organizer extension" (3f2a;PJSIP/101). An empty text
// gives two empty parts; any text without exactly one ";" too, and is logged at warning level.
std::pair<std::string, std::string> parseMeetme(std::string_view text);

// True when the channel name belongs to the endpoint: PJSIP/101-0000002a to PJSIP/101, but not
// PJSIP/1010-0000002b.
bool ChannelOfEndpoint(std::string_view channel_name, std::string_view endpoint);

}  // namespace pbxlink
