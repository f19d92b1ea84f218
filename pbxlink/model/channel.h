#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/rfc3339.h"

namespace pbxlink {

class Call;

// The Asterisk channel state ("ChannelState"), plus kChannelHungUp of our own.
using ChannelState = std::uint8_t;
inline constexpr ChannelState kChannelDown = 0;
inline constexpr ChannelState kChannelRing = 4;     // placing a call
inline constexpr ChannelState kChannelRinging = 5;  // the phone rings
inline constexpr ChannelState kChannelUp = 6;
inline constexpr ChannelState kChannelHungUp = 16;  // never sent by Asterisk

using ChannelRole = std::uint8_t;
inline constexpr ChannelRole kRoleNone = 0;
inline constexpr ChannelRole kRoleCaller = 1;  // the dialling side of a DialBegin
inline constexpr ChannelRole kRoleCallee = 2;  // the dialled side

using ChannelVars = std::map<std::string, std::string>;

// One Asterisk channel, or a synthetic ("fake") party standing in where Asterisk has none.
// Not thread-safe: changed only by the processor under the model's exclusive lock; other
// threads read it under the model's shared lock.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  std::string name;      // Asterisk name, e.g. PJSIP/201-0000001a; "fake/..." for fakes
  std::string id;        // "Uniqueid"; empty for fakes
  std::string group_id;  // "Linkedid"
  bool local = false;
  bool provider = false;
  // The channels this one leads to, by name.
  std::map<std::string, std::shared_ptr<Channel>> relations;
  std::string number;
  std::string extension;  // PJSIP/201; "@app" for Local and fake channels; empty for trunks
  std::string caller_id;
  ChannelState state = kChannelDown;
  ChannelRole role = kRoleNone;
  // Channel variable cache. Shared: an originating fake party uses its callee's cache.
  std::shared_ptr<ChannelVars> vars = std::make_shared<ChannelVars>();
  // Variables the PBX did not give when asked: not asked again for the channel's life.
  std::set<std::string> missing_vars;
  // Its "Newchannel" was read in the stream: once the stream is seen to carry "VarSet"
  // events, every variable set on the channel was announced before the events that use it.
  bool born_in_stream = false;
  std::shared_ptr<Call> call;  // the call the channel currently takes part in
  std::shared_ptr<Call> spy;   // for a listening fake caller: the call listened to
  bool fake = false;
  bool can_intercept = false;
  std::string record;  // a recording announced before the channel had a call
  base::Time created;  // when the model first saw it (the event clock)
  // The login under which the model first saw the channel (see Processor::onLinkUp).
  std::uint64_t login = 0;
  // For a channel the model took in from the PBX's channel list (or from its hang-up): when
  // the PBX made it, and when it was answered, as far as the PBX told. Unset otherwise.
  base::Time listed_start;
  base::Time listed_answer;
  base::Time started;  // event time of the latest Calling announcement as caller

  // The other half of a Local channel pair, or this channel's own name.
  std::string SiblingName() const;
  // The last ten characters of the number (all of it when shorter).
  std::string ShortNumber() const;
  // The nearest real channel reachable through `relations`, or this channel. Cycles end.
  std::shared_ptr<Channel> DeepRelation();

  // The cached value of a variable, or empty.
  std::string Var(const std::string& variable) const;
  bool HasVar(const std::string& variable) const;
};

std::shared_ptr<Channel> NewChannel(std::string name, std::string id);

// PJSIP/201-0000001a gives PJSIP/201; trunks, Local channels and names without a unique
// suffix give empty.
std::string extractExtensionFromName(std::string_view name);
// Local/201@internal-00000012;1 gives 201; a non-numeric extension gives empty.
std::string extractLocalNumber(std::string_view name);
// PJSIP/PROVIDER-trunk1-00000005 gives PROVIDER-trunk1.
std::string extractProviderName(std::string_view name);
// The sibling name rule of SiblingName on a bare name.
std::string SiblingName(std::string_view name);
// Numbers from providers may carry a country prefix: compare their last ten characters.
std::string ShortNumber(std::string_view number);

}  // namespace pbxlink
