#include "pbxlink/model/group.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

namespace pbxlink {
namespace {

std::int64_t WholeSeconds(const base::Time& from, const base::Time& to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

void findTailsInto(const std::shared_ptr<Channel>& ch, std::unordered_set<const Channel*>* visited,
                   std::vector<std::shared_ptr<Channel>>* out) {
  if (!visited->insert(ch.get()).second) return;
  if (ch->relations.empty()) {
    out->push_back(ch);
    return;
  }
  for (const auto& [name, r] : ch->relations) findTailsInto(r, visited, out);
}

}  // namespace

Group::Group(std::string group_id) : id(std::move(group_id)) {}

bool Group::hasRelation(const std::string& label) const {
  for (const Relation& r : relations) {
    if (r.label == label) return true;
  }
  return false;
}

void Group::AddRelation(const std::shared_ptr<Channel>& left, const std::shared_ptr<Channel>& right,
                        bool strong) {
  if (frozen) return;
  std::string label = RelationLabel(left->name, right->name);
  if (hasRelation(label) || hasRelation(RelationLabel(right->name, left->name))) return;

  // A fake party stands in until the real channel shows up: the relations through it go, and
  // its call is pointed at the real channel, keeping the call's id.
  std::vector<Relation> replaced;
  for (auto it = relations.begin(); it != relations.end();) {
    if ((it->left->fake && it->right == left) || (it->left == left && it->right->fake)) {
      replaced.push_back(*it);
      it = relations.erase(it);
    } else {
      ++it;
    }
  }
  for (const Relation& r : replaced) {
    for (const auto& call : calls) {
      if (call->caller == r.left) {
        std::shared_ptr<Channel> stand_in = call->callee;
        call->TransformForCallTo(right);
        // The dialled number announced for the stand-in is no phone that rings: another call
        // of the group to a feature code or number is announced in its own right.
        if (stand_in->fake && call->callee != stand_in) multi_calling.erase(stand_in->extension);
        break;
      }
    }
  }

  Relation rel{std::move(label), left, right, strong};
  if (strong) makeRelationsStrong(rel);
  left->relations[right->name] = right;
  relations.push_back(std::move(rel));
  // The trunk is known before the calls of this relation are announced, so that the first
  // event of an outside call already names its line.
  if (provider.empty()) {
    if (left->provider) provider = extractProviderName(left->name);
    if (right->provider) provider = extractProviderName(right->name);
  }
  if (!is_conf) detectNewCall(left);
  if (!origin) origin = left->fake ? right : left;
}

void Group::makeRelationsStrong(const Relation& rel) {
  if (!rel.strong || !rel.left->local) return;
  std::string sibling = rel.left->SiblingName();
  std::vector<Relation> turned;
  for (const Relation& r : relations) {
    if (r.left->name == sibling) turned.push_back(r);
  }
  for (const Relation& r : turned) {
    RemoveRelation(r.left, r.right);
    relations.push_back(Relation{RelationLabel(r.right->name, r.left->name), r.right, r.left, true});
    r.left->relations[rel.left->name] = rel.left;
    rel.left->relations.erase(r.left->name);
  }
}

void Group::RemoveRelation(const std::shared_ptr<Channel>& left,
                           const std::shared_ptr<Channel>& right) {
  std::string a = RelationLabel(left->name, right->name);
  std::string b = RelationLabel(right->name, left->name);
  for (auto it = relations.begin(); it != relations.end(); ++it) {
    if (it->label == a || it->label == b) {
      it->left->relations.erase(it->right->name);
      relations.erase(it);
      return;
    }
  }
}

std::vector<std::shared_ptr<Channel>> Group::findTails(const std::shared_ptr<Channel>& ch) const {
  std::unordered_set<const Channel*> visited;
  std::vector<std::shared_ptr<Channel>> out;
  findTailsInto(ch, &visited, &out);
  return out;
}

std::shared_ptr<Channel> Group::findHead(const std::shared_ptr<Channel>& ch) const {
  for (const auto& call : calls) {
    for (const auto& tail : findTails(call->caller)) {
      if (tail == ch) return call->caller;
    }
  }
  return nullptr;
}

std::pair<std::shared_ptr<Channel>, std::shared_ptr<Channel>> Group::directionForecast(
    std::shared_ptr<Channel> caller, std::shared_ptr<Channel> callee) const {
  std::string from = caller->ShortNumber();
  std::string to = callee->ShortNumber();
  std::string forward = from + to;
  std::string backward = to + from;
  for (const CDR& entry : cdr) {
    std::string entry_from = ShortNumber(entry.from.number);
    std::string pair = entry_from + ShortNumber(entry.to.number);
    if (pair != forward && pair != backward) continue;
    if (entry_from == from) return {std::move(caller), std::move(callee)};
    return {std::move(callee), std::move(caller)};
  }
  return {std::move(caller), std::move(callee)};
}

void Group::detectUnparking(const std::shared_ptr<Channel>& caller,
                            const std::shared_ptr<Channel>& callee) {
  if (caller->fake || callee->fake) return;
  for (std::size_t i = 0; i < calls.size(); i++) {
    std::shared_ptr<Call> call = calls[i];
    if (!call->parked) continue;
    if (call->caller == caller) {
      call->callee = callee;
    } else if (call->caller == callee) {
      call->caller = caller;
    } else {
      continue;
    }
    call->hold = false;
    call->parked = false;
    call->Update();
  }
}

void Group::detectUpdating(const std::shared_ptr<Channel>& caller,
                           const std::shared_ptr<Channel>& callee) {
  if (caller->fake || callee->fake || callee->local) return;
  for (std::size_t i = 0; i < calls.size(); i++) {
    std::shared_ptr<Call> call = calls[i];
    if (call->caller != caller || !call->callee->local) continue;
    call->callee = callee;
    if (call->cdr.record.empty()) call->cdr.record = callee->record;
    std::string label = RelationLabel(caller->name, callee->name);
    for (const auto& other : calls) {
      if (other != call && other->label == label) {
        call->hidden = true;
        return;
      }
    }
    call->Update();
    callee->call = call;
    detectMultiRegistration(call);
  }
}

std::shared_ptr<Call> Group::findCall(const std::shared_ptr<Channel>& caller,
                                      const std::shared_ptr<Channel>& callee) const {
  std::string a = RelationLabel(caller->name, callee->name);
  std::string b = RelationLabel(callee->name, caller->name);
  for (const auto& call : calls) {
    if (call->label == a || call->label == b) return call;
  }
  return nullptr;
}

void Group::detectNewCall(const std::shared_ptr<Channel>& new_left) {
  // Calls change nothing in the relation list, but hooks run below: walk a snapshot.
  std::vector<Relation> snapshot = relations;
  for (const Relation& rel : snapshot) {
    if (rel.left->local) continue;
    for (const std::shared_ptr<Channel>& tail : findTails(rel.right)) {
      std::shared_ptr<Channel> caller = rel.left;
      std::shared_ptr<Channel> callee = tail;
      if (tail->local) {
        if (!allow_local || new_left->fake || new_left->local) continue;
        callee = rel.right;
      }
      detectUnparking(caller, callee);
      detectUpdating(caller, callee);
      if (!rel.strong) std::tie(caller, callee) = directionForecast(caller, callee);

      if (caller->fake) {
        auto it = channels.find(caller->number);
        if (it != channels.end() && caller->number != callee->number) caller = it->second;
      } else {
        channels[caller->number] = caller;
      }
      if (callee->fake) {
        auto it = channels.find(callee->number);
        if (it != channels.end() && caller->number != callee->number) callee = it->second;
      } else {
        channels[callee->number] = callee;
      }

      std::shared_ptr<Call> call = findCall(caller, callee);
      if (!call && caller->state != kChannelHungUp && callee->state != kChannelHungUp) {
        call = createCall(caller, callee);
        caller->call = call;
        callee->call = call;
      }
      if (!call) continue;
      if (call->state == kCallOnHold) {
        caller->call = call;
        callee->call = call;
      }
      if (call->sleep) {
        bool connected = std::any_of(calls.begin(), calls.end(), [](const auto& c) {
          return c->state == kCallConnected && !c->hidden;
        });
        if (!connected) {
          call->sleep = false;
          call->Update();
        }
      }
    }
  }
}

std::string Group::nextCallId() {
  calls_counter++;
  return id + "-" + std::to_string(calls_counter);
}

std::shared_ptr<Call> Group::createCall(const std::shared_ptr<Channel>& caller,
                                        const std::shared_ptr<Channel>& callee) {
  std::shared_ptr<Call> call = NewCall(nextCallId(), caller, callee);
  if (tracker != nullptr) tracker->Track(call);
  call->group_id = id;
  call->queue = queue;
  if (caller->spy) call->spy = true;
  if (caller->provider) call->did = did;
  if (caller->can_intercept) call->hidden = true;
  setCallFlow(*call);
  detectMultiRegistration(call);
  if (!callee->record.empty()) {
    call->cdr.record = std::move(callee->record);
    callee->record.clear();
  }
  if (on_new_call) on_new_call(call);
  if (!call->hidden) allow_local = false;
  call->Update();
  if (callee->local) {
    for (const auto& other : calls) {
      if (other->subscribers_string == call->subscribers_string) {
        call->hidden = true;
        break;
      }
    }
  }
  base::MutexLock lock(&mu);
  calls.push_back(call);
  return call;
}

void Group::setCallFlow(Call& call) const {
  if (!flow.empty() && flow.find(call.id) == std::string::npos) call.flow = flow;
  for (const auto& other : calls) {
    if (other->state == kCallOnHold) {
      call.flow = "transfer;" + other->cdr.id;
      break;
    }
  }
}

void Group::detectMultiRegistration(const std::shared_ptr<Call>& call) {
  if (call->callee->local) return;
  for (const auto& other : calls) {
    if (other == call || other->callee->fake || other->callee->local) continue;
    if (other->state != kCallUnknown && other->state != kCallCalling) continue;
    if (other->caller->number != call->caller->number ||
        other->callee->number != call->callee->number) {
      continue;
    }
    call->original = other;
    call->cdr.id = other->id;
    multi[other->callee->extension]++;
    return;
  }
}

void Group::Update() {
  for (std::size_t i = 0; i < calls.size(); i++) {
    std::shared_ptr<Call> call = calls[i];
    if (call->parked) continue;
    if (call->did.empty()) call->did = did;
    if (call->queue.empty() && (call->state == kCallUnknown || call->state == kCallCalling)) {
      call->queue = queue;
    }
    call->Update();
    if (call->state == kCallConnected && !call->caller->fake && !call->callee->fake) {
      sleepCalls(call);
    }
  }
}

void Group::sleepCalls(const std::shared_ptr<Call>& call) {
  for (const auto& other : calls) {
    if (other != call && other->state == kCallCalling) other->sleep = true;
  }
}

std::shared_ptr<Call> Group::FindCall(const std::string& call_id) const {
  base::ReaderMutexLock lock(&mu);
  for (const auto& call : calls) {
    if (call->id == call_id || (call->original && call->original->id == call_id)) return call;
  }
  return nullptr;
}

void Group::QueueJoin(const std::string& number, const std::string& queue_name) {
  for (const auto& call : calls) {
    if (call->caller->number == number || call->callee->number == number ||
        call->state == kCallCalling) {
      call->queue = queue_name;
    }
  }
  queue = queue_name;
}

void Group::Hangup(const std::shared_ptr<Channel>& ch, const std::string& cause) {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      base::MutexLock lock(&mu);
      auto it = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
        return (c->caller == ch || c->callee == ch) && (!c->parked || ch->provider);
      });
      if (it == calls.end()) break;
      call = *it;
      calls.erase(it);
    }
    if (call->callee == ch) {
      auto m = multi.find(call->callee->extension);
      if (m != multi.end() && m->second > 0) {
        m->second--;
        continue;
      }
    }
    finish(*call, cause);
  }
  removeChannelRelations(ch);
  if (origin == ch) origin.reset();
}

void Group::finish(Call& call, const std::string& cause) {
  multi_calling.erase(call.callee->extension);
  call.cdr.finish_cause = cause;
  if (cause.find("busy") != std::string::npos) call.cdr.status = "BUSY";
  if (call.cdr.status == "NOANSWER" &&
      (!call.queue.empty() || cause == "Answered elsewhere" ||
       cause == "User alerting, no answer")) {
    call.cdr.status = "CANCEL";
  }
  call.Update();
  const std::string& to = call.callee->number;
  bool service_number = to.size() == 7 && StartsWith(to, "000");
  if (!call.cdr.started.IsZero() && !service_number) createCdr(call);
}

void Group::EndCall(const std::shared_ptr<Call>& call, const std::string& cause) {
  {
    base::MutexLock lock(&mu);
    auto it = std::find(calls.begin(), calls.end(), call);
    if (it == calls.end()) return;
    calls.erase(it);
  }
  call->parked = false;
  call->ended = true;
  for (const auto& party : {call->caller, call->callee}) {
    if (party->call == call) party->call.reset();
  }
  finish(*call, cause);
}

void Group::removeChannelRelations(const std::shared_ptr<Channel>& ch) {
  std::erase_if(relations, [&](const Relation& r) { return r.left == ch || r.right == ch; });
}

void Group::createCdr(Call& call) {
  if (call.spy || call.hidden || call.caller->fake || call.callee->fake) return;
  call.cdr.from = Caller{call.caller->number, call.caller->extension};
  call.cdr.to = Caller{call.callee->number, call.callee->extension};
  call.cdr.call_flow = call.flow.empty() ? queue : call.flow;
  call.cdr.queue = queue;
  cdr.push_back(call.cdr);
}

void updateTime(Call& call, base::Time now) {
  if (call.caller->fake) return;
  CDR& c = call.cdr;
  if (c.started.IsZero()) {
    c.started = now;
    if (call.state != kCallConnected && !call.caller->started.IsZero()) {
      c.started = call.caller->started;
    }
  }
  // A state repeated because a party changed (a new caller number) is no new period: the
  // connected period runs on, and a held period was already counted when it began.
  bool repeated = call.state == call.prev_state;
  if (call.state == kCallConnected && !repeated) {
    c.last_answer = now;
    if (c.answered.IsZero()) c.answered = now;
  }
  if (call.state == kCallOnHold && !repeated && !c.last_answer.IsZero() &&
      call.prev_state == kCallConnected) {
    c.conversation += WholeSeconds(c.last_answer, now);
  }
  if (call.state == kCallFinished) {
    c.finished = now;
    c.duration = WholeSeconds(c.started, now);
    if (call.prev_state == kCallConnected) c.conversation += WholeSeconds(c.last_answer, now);
  }
}

}  // namespace pbxlink
