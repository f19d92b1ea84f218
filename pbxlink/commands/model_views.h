#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pbxlink/model/call.h"
#include "pbxlink/model/channel.h"
#include "pbxlink/model/model.h"

namespace pbxlink {

// Copies of the model's records taken under its shared lock, so that the commands can act on
// them after the lock is released.

struct ChannelView {
  std::string name;
  std::string number;
  std::string extension;
  bool provider = false;
  bool fake = false;
  bool present = false;  // the call had such a channel
};

struct CallView {
  std::string id;
  std::string group_id;
  CallState state = kCallUnknown;
  std::string flow;
  ChannelView caller;
  ChannelView callee;
  std::optional<ChannelView> holder;
  // The call the caller channel takes part in now, when it is on hold.
  std::shared_ptr<CallView> caller_held_call;
};

// The call with this id, copied; nothing when the model has no such call.
std::optional<CallView> viewCall(const Model& m, const std::string& call_id);
// Copies one call. REQUIRES: m.mu held (shared is enough).
CallView copyCall(const Call& call);

// The party of a call named by an extension prefix or a number prefix; the caller when
// neither picks one.
const ChannelView& findCallChannel(const CallView& call, const std::string& extension,
                                   const std::string& number);
// The callee of every call of the call's group whose callee extension begins with
// `extension`, in the group's call order; an empty extension matches every callee.
std::vector<ChannelView> findAllChannels(const Model& m, const CallView& call,
                                         const std::string& extension);

}  // namespace pbxlink
