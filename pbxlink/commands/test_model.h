#pragma once

#include <memory>
#include <string>

#include "pbxlink/model/call.h"
#include "pbxlink/model/channel.h"
#include "pbxlink/model/group.h"
#include "pbxlink/model/hint.h"
#include "pbxlink/model/meetme.h"
#include "pbxlink/model/model.h"

namespace pbxlink::testing {

// Puts records into a model the way the processor leaves them, under its exclusive lock.
class ModelBuilder {
 public:
  explicit ModelBuilder(Model* m) : m_(m) {}

  std::shared_ptr<Channel> Chan(const std::string& name, const std::string& number,
                                bool provider = false) {
    auto ch = NewChannel(name, name + "-id");
    ch->number = number;
    ch->extension = provider ? "" : extractExtensionFromName(name);
    ch->provider = provider;
    return ch;
  }

  std::shared_ptr<Call> AddCall(const std::string& call_id, std::shared_ptr<Channel> caller,
                                std::shared_ptr<Channel> callee, CallState state,
                                const std::string& did = "") {
    const std::string group_id = call_id.substr(0, call_id.rfind('-'));
    base::MutexLock lock(&m_->mu);
    auto& group = m_->groups[group_id];
    if (!group) group = std::make_shared<Group>(group_id);
    auto call = NewCall(call_id, caller, callee);
    call->group_id = group_id;
    call->state = state;
    call->did = did;
    caller->call = call;
    callee->call = call;
    caller->group_id = callee->group_id = group_id;
    // Tracked as the processor tracks what it makes, so the model frees the channel-call
    // cycles when it goes away.
    m_->tracker.Track(caller);
    m_->tracker.Track(callee);
    m_->tracker.Track(call);
    base::MutexLock group_lock(&group->mu);
    group->calls.push_back(call);
    return call;
  }

  std::shared_ptr<Hint> AddHint(const std::string& name, const std::string& number,
                                const std::string& user_agent = "", bool online = true) {
    auto hint = std::make_shared<Hint>(name, number, [](const Hint&) {});
    hint->setUserAgent(user_agent);
    hint->updateStatus(online ? 1 : Hint::kUnavailable);
    m_->AddHint(name, hint);
    return hint;
  }

  std::shared_ptr<Meetme> AddRoom(const std::string& room) {
    auto conf = std::make_shared<Meetme>(room, [](Meetme&, ConfAction,
                                                  const std::shared_ptr<Channel>&) {});
    m_->AddConf(room, conf);
    return conf;
  }

 private:
  Model* m_;
};

}  // namespace pbxlink::testing
