#include "pbxlink/commands/model_views.h"

#include "pbxlink/model/group.h"

namespace pbxlink {

namespace {

ChannelView copyChannel(const std::shared_ptr<Channel>& ch) {
  ChannelView v;
  if (!ch) return v;
  v.name = ch->name;
  v.number = ch->number;
  v.extension = ch->extension;
  v.provider = ch->provider;
  v.fake = ch->fake;
  v.present = true;
  return v;
}

}  // namespace

CallView copyCall(const Call& call) NO_THREAD_SAFETY_ANALYSIS {
  CallView v;
  v.id = call.id;
  v.group_id = call.group_id;
  v.state = call.state;
  v.flow = call.flow;
  v.caller = copyChannel(call.caller);
  v.callee = copyChannel(call.callee);
  if (call.holder) v.holder = copyChannel(call.holder);
  if (call.caller && call.caller->call && call.caller->call->state == kCallOnHold) {
    const Call& held = *call.caller->call;
    auto h = std::make_shared<CallView>();
    h->id = held.id;
    h->group_id = held.group_id;
    h->state = held.state;
    h->flow = held.flow;
    h->caller = copyChannel(held.caller);
    h->callee = copyChannel(held.callee);
    if (held.holder) h->holder = copyChannel(held.holder);
    v.caller_held_call = std::move(h);
  }
  return v;
}

std::optional<CallView> viewCall(const Model& m, const std::string& call_id) {
  std::shared_ptr<Call> call = m.FindCall(call_id);
  if (!call) return std::nullopt;
  base::ReaderMutexLock lock(&m.mu);
  return copyCall(*call);
}

const ChannelView& findCallChannel(const CallView& call, const std::string& extension,
                                   const std::string& number) {
  if (!extension.empty()) {
    if (call.caller.extension.starts_with(extension)) return call.caller;
    if (call.callee.extension.starts_with(extension)) return call.callee;
  }
  if (number.empty()) return call.caller;
  if (call.caller.number.starts_with(number)) return call.caller;
  if (call.callee.number.starts_with(number)) return call.callee;
  return call.caller;
}

std::vector<ChannelView> findAllChannels(const Model& m, const CallView& call,
                                         const std::string& extension) {
  std::vector<ChannelView> out;
  std::shared_ptr<Group> group = m.GetGroup(call.group_id);
  if (!group) return out;
  base::ReaderMutexLock lock(&m.mu);
  base::ReaderMutexLock group_lock(&group->mu);
  for (const auto& c : group->calls) {
    if (c->callee && c->callee->extension.starts_with(extension)) {
      out.push_back(copyChannel(c->callee));
    }
  }
  return out;
}

}  // namespace pbxlink
