#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "pbxlink/ami_event.h"
#include "pbxlink/model.h"
#include "pbxlink/pbx_interfaces.h"
#include "pbxlink/raw_events.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink {

struct QueueStatus;  // queue status being collected from a QueueStatus action

// Turns AMI events into changes of the call model and sends the call model's outgoing events.
//
// Threads: Process runs on the parser's event thread, one event after another. It holds the
// model's exclusive lock while an event is handled; so does RunLocked, the entry of every
// delayed task. Outgoing events queued during that time are sent into the handler queue after
// the lock is released, in the order in which they were queued (also across tasks). The setters
// are called once at start-up, before events flow.
class Processor {
 public:
  using EventHandler = std::function<void(Processor&, const AmiEvent&)>;
  static constexpr std::chrono::hours kCallLifetime{4};

  // `pbx` is the configured PBX flavour: exactly "FreePBX" turns the FreePBX rules on.
  Processor(const std::string& pbx, VarGetter* var_getter, bool test_mode);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Where outgoing events go; without a queue they are dropped.
  void SetHandler(base::Chan<uni::UniPhoneEvent>* handler) { handler_ = handler; }
  void SetHintDetailer(HintDetailer* h) { hint_detailer_ = h; }
  void SetCallLifetime(std::chrono::nanoseconds d) { call_lifetime_ = d; }

  // Dispatches one event by its name; an event without a handler changes nothing.
  void Process(const AmiEvent& ev) EXCLUDES(model_.mu);
  // Runs `fn` as the processor does an event: under the model's exclusive lock, sending the
  // events it queued afterwards. For delayed work on timer threads.
  void RunLocked(const std::function<void()>& fn) EXCLUDES(model_.mu);

  Model& model() { return model_; }
  bool freepbx() const { return freepbx_; }
  bool testMode() const { return test_mode_; }
  HintDetailer* hintDetailer() const { return hint_detailer_; }
  bool hasHandler() const { return handler_ != nullptr; }

  // What handlers use; all REQUIRES: the model's exclusive lock held (handlers and RunLocked).
  base::Time time() const { return time_; }
  void setTime(const AmiEvent& ev);
  void clearGarbage();
  // The group of this id (following one alias step), created when there is none.
  std::shared_ptr<Group> getGroup(const std::string& id);
  // As getGroup, but null instead of creating one.
  std::shared_ptr<Group> getOnlyExistedGroup(const std::string& id);
  // The other half of a Local channel pair, when registered.
  std::shared_ptr<Channel> findSiblingChannel(const Channel& ch);
  // A channel variable: from the channel's cache, else asked from the PBX (and cached).
  std::string getVar(Channel& ch, const std::string& variable);
  // Joins the source group into the target: its calls and relations move over, its id
  // becomes an alias of the target's.
  void merge(const std::shared_ptr<Group>& target, const std::shared_ptr<Group>& source);
  // Keeps the detail record times of a call whose state change is being announced.
  void updateTime(Call& call) { pbxlink::updateTime(call, time_); }
  // The state hook of every call; runs once for each new call.
  void onNewCallState(const std::shared_ptr<Call>& call);
  // A channel whose links the model keeps track of (every channel the handlers create).
  std::shared_ptr<Channel> newChannel(std::string name, std::string id);
  // A synthetic party "fake/<suffix>" standing in where Asterisk has no channel.
  std::shared_ptr<Channel> newFakeChannel(const std::string& suffix, ChannelState state,
                                          std::string number);
  // Queues an outgoing event; it is sent once the lock is released.
  void send(uni::UniPhoneEvent ev) { outbox_.push_back(std::move(ev)); }

  // Decodes the event into its record; logs "JSON unmarshaling failed" on failure.
  template <class R>
  bool unmarshal(const AmiEvent& ev, R* record) {
    base::Status st = DecodeRawEvent(ev, record);
    if (st) return true;
    logDecodeFailure(ev, st.error());
    return false;
  }

  // Installs the handler of an AMI event name.
  void addHandler(std::string name, EventHandler handler);

  std::set<std::string> tmp_active_channels;
  std::map<std::string, std::shared_ptr<QueueStatus>> qs;

 private:
  void logDecodeFailure(const AmiEvent& ev, const base::Error& e);
  // Sends the events queued under the lock, in ticket order.
  void flush(std::uint64_t ticket, std::vector<uni::UniPhoneEvent> events);

  Model model_;
  VarGetter* var_getter_;
  HintDetailer* hint_detailer_ = nullptr;
  base::Chan<uni::UniPhoneEvent>* handler_ = nullptr;
  base::Time time_;
  std::chrono::nanoseconds call_lifetime_{0};
  const bool freepbx_;
  const bool test_mode_;
  std::unordered_map<std::string, EventHandler> parsers_;

  // Guarded by the model's lock.
  std::vector<uni::UniPhoneEvent> outbox_;
  std::uint64_t next_ticket_ = 0;

  std::mutex send_mu_;
  std::condition_variable send_cv_;
  std::uint64_t send_turn_ = 0;  // guarded by send_mu_
};

}  // namespace pbxlink
