#include "pbxlink/model/processor.h"

#include <utility>

namespace pbxlink {

Processor::Processor(const std::string& pbx, VarGetter* var_getter, bool test_mode)
    : var_getter_(var_getter), freepbx_(pbx == "FreePBX"), test_mode_(test_mode) {
  registerHandlers();
  model_.SetStepRunner([this](std::function<void()> step) { followUp(std::move(step)); });
}

Processor::~Processor() {
  model_.SetStepRunner(nullptr);
  {
    base::MutexLock lock(&alive_->mu);
    alive_->processor = nullptr;
  }
  stop_.Close();
  std::unique_ptr<TimerThread> timers;
  {
    base::MutexLock lock(&sched_mu_);
    timers = std::move(timers_);
  }
  timers.reset();  // joins: work running now may still take the lock
}

void Processor::registerHandlers() {
  using P = Processor;
  const std::pair<const char*, void (P::*)(const AmiEvent&)> table[] = {
      {"Newchannel", &P::onNewchannelEvent},
      {"Newstate", &P::onNewstateEvent},
      {"DialBegin", &P::onDialBegin},
      {"BridgeEnter", &P::onBridgeEnter},
      {"BridgeLeave", &P::onBridgeLeave},
      {"Hangup", &P::onHangup},
      {"NewCallerid", &P::onNewCallerid},
      {"BlindTransfer", &P::onBlindTransfer},
      {"QueueCallerJoin", &P::onQueueCallerJoin},
      {"Pickup", &P::onPickup},
      {"ParkedCall", &P::onParkedCall},
      {"ParkedCallGiveUp", &P::onParkedCallGiveUp},
      {"ParkedCallTimeOut", &P::onParkedCallTimeOut},
      {"UserEvent", &P::onUserEvent},
      {"MessageWaiting", &P::onMessageWaiting},
      {"Cdr", &P::onCdr},
      {"VarSet", &P::onVarSet},
  };
  for (const auto& entry : table) {
    auto fn = entry.second;  // a plain copy: clang 14 cannot capture a structured binding
    addHandler(entry.first, [fn](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { (p.*fn)(ev); });
  }
  addHandler("Hold", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onHold(ev, true); });
  addHandler("Unhold", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onHold(ev, false); });
  registerPresenceHandlers();
  registerMeetmeHandlers();
  registerSweepHandlers();
}

Scheduler* Processor::scheduler() {
  if (scheduler_ == nullptr) {
    if (!timers_) timers_ = std::make_unique<TimerThread>();
    scheduler_ = timers_.get();
  }
  return scheduler_;
}

void Processor::runLater(std::chrono::nanoseconds delay, std::function<void()> fn) {
  base::MutexLock lock(&sched_mu_);
  scheduler()->After(delay, [this, fn = std::move(fn)] {
    if (!stop_.Closed()) RunLocked(fn);
  });
}

void Processor::followUp(std::function<void()> fn) {
  base::MutexLock lock(&sched_mu_);
  scheduler()->After(std::chrono::nanoseconds::zero(), [this, fn = std::move(fn)] {
    if (!stop_.Closed()) RunLocked(fn);
  });
}

void Processor::addHandler(std::string name, EventHandler handler) {
  parsers_[std::move(name)] = std::move(handler);
}

void Processor::Process(const AmiEvent& ev) {
  auto it = parsers_.find(ev.Name());
  if (it == parsers_.end()) return;
  const EventHandler& handler = it->second;
  RunLocked([&]() REQUIRES(model_.mu) {
    setTime(ev);
    handler(*this, ev);
  });
}

void Processor::ProcessBatch(const std::vector<AmiEvent>& events) {
  RunLocked([&]() REQUIRES(model_.mu) {
    for (const AmiEvent& ev : events) {
      auto it = parsers_.find(ev.Name());
      if (it == parsers_.end()) continue;
      try {
        setTime(ev);
        it->second(*this, ev);
      } catch (const std::exception& e) {
        base::log::Error("event handling failed", {{"error", e.what()}});
      }
    }
  });
}

void Processor::RunLocked(const std::function<void()>& fn) {
  std::vector<uni::UniPhoneEvent> events;
  std::uint64_t ticket;
  {
    base::MutexLock lock(&model_.mu);
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Error("event handling failed", {{"error", e.what()}});
    }
    model_.collectGarbage();
    events.swap(outbox_);
    ticket = next_ticket_++;
  }
  flush(ticket, std::move(events));
}

void Processor::flush(std::uint64_t ticket, std::vector<uni::UniPhoneEvent> events) {
  {
    base::MutexLock lock(&send_mu_);
    while (send_turn_ != ticket) send_cv_.Wait(&send_mu_);
  }
  if (handler_ != nullptr && !events.empty()) handler_->SendBatch(&events, &stop_);
  {
    base::MutexLock lock(&send_mu_);
    send_turn_++;
  }
  send_cv_.SignalAll();
}

void Processor::setTime(const AmiEvent& ev) {
  // The events of one read share their time: it is parsed once. The reading time is the last
  // header, added by the AMI client after the message's own.
  const std::string_view text = ev.GetLast("Time");
  if (text != time_text_) {
    base::Result<base::Time> t = base::ParseRfc3339(text);
    time_ = t ? *t : base::Time();
    time_text_.assign(text);
    expiry_due_ = true;
  }
  if (call_lifetime_.count() != 0 && expiry_due_) expiry_due_ = clearGarbage();
}

bool Processor::clearGarbage() {
  auto& expiry = model_.expiry;
  while (!expiry.empty()) {
    auto first = expiry.begin();
    std::shared_ptr<Group> group = first->second.lock();
    auto stored = group ? model_.groups.find(group->id) : model_.groups.end();
    if (stored == model_.groups.end() || stored->second != group) {
      expiry.erase(first);  // gone by other means
      continue;
    }
    if (!(time_ - group->die_after > std::chrono::nanoseconds::zero())) return false;
    expiry.erase(first);
    if (groupHasChannels(*group)) {
      // A call may well last longer than the lifetime: while the PBX may still have the
      // group's channels, the channel sweep decides when they are gone.
      group->die_after = time_.Add(call_lifetime_);
      expiry.emplace(group->die_after, group);
      return true;
    }
    dropGroup(group);
    return true;
  }
  return false;
}

std::shared_ptr<Group> Processor::getGroup(const std::string& id) {
  std::string key = id;
  if (auto alias = model_.id_map.find(id); alias != model_.id_map.end()) key = alias->second;
  if (auto it = model_.groups.find(key); it != model_.groups.end()) return it->second;
  // Not make_shared: the call expiry holds a weak pointer to every group for the call
  // lifetime, and with make_shared that would keep each ended group's memory as well.
  std::shared_ptr<Group> group(new Group(key));
  group->tracker = &model_.tracker;
  group->on_new_call = [this](const std::shared_ptr<Call>& call) REQUIRES(model_.mu) { onNewCallState(call); };
  if (call_lifetime_.count() > 0) {
    group->die_after = time_.Add(call_lifetime_);
    model_.expiry.emplace(group->die_after, group);
  }
  model_.groups[key] = group;
  return group;
}

std::shared_ptr<Group> Processor::getOnlyExistedGroup(const std::string& id) {
  std::string key = id;
  if (auto alias = model_.id_map.find(id); alias != model_.id_map.end()) key = alias->second;
  auto it = model_.groups.find(key);
  return it == model_.groups.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> Processor::findSiblingChannel(const Channel& ch) {
  std::string sibling = ch.SiblingName();
  if (sibling == ch.name) return nullptr;
  auto it = model_.channels.find(sibling);
  return it == model_.channels.end() ? nullptr : it->second;
}

namespace {
// The channel variables the handlers read. Their "VarSet" events are remembered, so that the
// PBX is asked only for what the stream has not told.
bool usedVariable(std::string_view name) {
  static constexpr std::string_view kUsed[] = {"FROM_DID",   "spyee",     "origCid",
                                                 "zeltidconf", "origin_id", "MIXMONITOR_FILENAME"};
  for (std::string_view u : kUsed) {
    if (u == name) return true;
  }
  return false;
}
}  // namespace

void Processor::onVarSet(const AmiEvent& ev) {
  varset_seen_ = true;
  std::string_view variable = ev.Get("Variable");
  // "_NAME" and "__NAME" set NAME for this channel and hand it down to the channels it makes.
  for (int i = 0; i < 2 && variable.starts_with('_'); i++) variable.remove_prefix(1);
  if (!usedVariable(variable)) return;
  std::shared_ptr<Channel> ch = findChannel(std::string(ev.Get("Channel")));
  if (!ch) return;
  (*ch->vars)[std::string(variable)] = std::string(ev.Get("Value"));
  ch->missing_vars.erase(std::string(variable));
}

std::string Processor::getVar(Channel& ch, const std::string& variable, LateVar late) {
  // Known values (empty ones too) come from the cache: the stream's "VarSet" events keep it
  // current.
  if (auto it = ch.vars->find(variable); it != ch.vars->end()) return it->second;
  if (var_getter_ == nullptr || ch.missing_vars.count(variable) != 0) return {};
  // Not asked again while the answer is on its way (nor, once it says so, when the PBX has
  // no such variable).
  ch.missing_vars.insert(variable);
  std::optional<std::optional<std::string>> at_once = askPbx<std::optional<std::string>>(
      [&](VarGetter::VarFn done) {
        var_getter_->RequestChannelVar(ch.name, variable, std::move(done));
      },
      [this, weak = ch.weak_from_this(), variable,
       late = std::move(late)](std::optional<std::string> value) REQUIRES(model_.mu) {
        std::shared_ptr<Channel> c = weak.lock();
        if (!c) return;
        std::string known = learnVar(*c, variable, value);
        if (late && !known.empty()) late(known);
      });
  if (!at_once) return {};
  return learnVar(ch, variable, *at_once);
}

std::string Processor::getVarWaiting(Channel& ch, const std::string& variable) {
  if (auto it = ch.vars->find(variable); it != ch.vars->end()) return it->second;
  if (var_getter_ == nullptr || ch.missing_vars.count(variable) != 0) return {};
  ch.missing_vars.insert(variable);
  // The stream told every variable of this channel: asking would only say it is not set.
  if (ch.born_in_stream && varset_seen_) return {};
  return learnVar(ch, variable, var_getter_->GetChannelVar(ch.name, variable));
}

std::string Processor::learnVar(Channel& ch, const std::string& variable,
                                const std::optional<std::string>& value) {
  if (auto it = ch.vars->find(variable); it != ch.vars->end()) return it->second;
  if (!value) {
    base::log::Debug("channel variable not found", {{"channel", ch.name}, {"variable", variable}});
    return {};
  }
  ch.missing_vars.erase(variable);
  (*ch.vars)[variable] = *value;
  if (base::log::Default().Enabled(base::log::Level::kTrace)) {
    base::log::Trace("channel variable", {{"channel", ch.name}, {variable, *value}});
  }
  return *value;
}

void Processor::merge(const std::shared_ptr<Group>& target, const std::shared_ptr<Group>& source) {
  // Merging a group into itself would freeze and delete it with all its calls.
  if (source->frozen || target == source) return;
  {
    base::MutexLock lock(&target->mu);
    for (const auto& call : source->calls) target->calls.push_back(call);
  }
  for (const Relation& r : source->relations) target->AddRelation(r.left, r.right, r.strong);
  // Legs that already ended in the source stay in the history of the joined call.
  target->cdr.insert(target->cdr.end(), source->cdr.begin(), source->cdr.end());
  source->cdr.clear();
  source->frozen = true;
  if (auto it = model_.groups.find(source->id); it != model_.groups.end() && it->second == source) {
    model_.groups.erase(it);
  }
  model_.id_map[source->id] = target->id;
}

std::shared_ptr<Channel> Processor::newChannel(std::string name, std::string id) {
  std::shared_ptr<Channel> ch = NewChannel(std::move(name), std::move(id));
  ch->created = sweepClock();
  ch->login = login_;
  model_.tracker.Track(ch);
  return ch;
}

std::shared_ptr<Channel> Processor::newFakeChannel(const std::string& suffix, ChannelState state,
                                                   std::string number) {
  std::shared_ptr<Channel> ch = newChannel("fake/" + suffix, "");
  ch->fake = true;
  ch->extension = "@app";
  ch->state = state;
  ch->number = std::move(number);
  return ch;
}

void Processor::logDecodeFailure(const AmiEvent& ev, const base::Error& e) {
  base::log::Error("JSON unmarshaling failed", {{"error", e}, {"json", RawEventJson(ev)}});
}

}  // namespace pbxlink
