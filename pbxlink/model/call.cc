#include "pbxlink/model/call.h"

#include <utility>

namespace pbxlink {

std::string_view StringState(CallState s) {
  switch (s) {
    case kCallCalling: return "Calling";
    case kCallConnected: return "Connected";
    case kCallOnHold: return "OnHold";
    case kCallFinished: return "Finished";
    default: return "Unknown";
  }
}

std::string_view SpyState(CallState s) {
  switch (s) {
    case kCallCalling: return "Joining";
    case kCallConnected: return "Joined";
    case kCallFinished: return "Leave";
    default: return "Unknown";
  }
}

std::string RelationLabel(std::string_view left, std::string_view right) {
  std::string out;
  out.reserve(left.size() + right.size() + 3);
  out += left;
  out += " : ";
  out += right;
  return out;
}

std::shared_ptr<Call> NewCall(std::string id, std::shared_ptr<Channel> caller,
                              std::shared_ptr<Channel> callee) {
  auto call = std::make_shared<Call>();
  call->label = RelationLabel(caller->name, callee->name);
  call->id = std::move(id);
  call->cdr.id = call->id;
  call->cdr.from = Caller{caller->number, caller->extension};
  call->cdr.to = Caller{callee->number, callee->extension};
  call->cdr.status = "NOANSWER";
  call->caller = std::move(caller);
  call->callee = std::move(callee);
  return call;
}

void Call::RefreshLabel() { label = RelationLabel(caller->name, callee->name); }

void Call::Update() {
  RefreshLabel();
  subscribers_string = caller->number + ";" + caller->extension + " : " + callee->number + ";" +
                       callee->extension;
  CallState next = state;
  if ((caller->state == kChannelRing || caller->state == kChannelUp) &&
      callee->state == kChannelRinging) {
    next = kCallCalling;
  }
  if (caller->state == kChannelUp && callee->state == kChannelUp && !callee->local) {
    next = kCallConnected;
  }
  if (hold) next = kCallOnHold;
  if (ended || caller->state == kChannelHungUp || callee->state == kChannelHungUp) {
    next = kCallFinished;
  }

  if (next == kCallUnknown) return;
  if (next != kCallFinished && sleep) return;
  if (next == state && subscribers_string == prev_subscribers_string) return;

  prev_state = state;
  state = next;
  prev_subscribers_string = subscribers_string;
  if (state == kCallConnected && !caller->fake) {
    cdr.status = "ANSWER";
    if (!hidden) {
      caller->call = shared_from_this();
      callee->call = shared_from_this();
    }
  }
  if (on_new_state) on_new_state(shared_from_this());
}

void Call::TransformForCallTo(const std::shared_ptr<Channel>& new_callee) {
  std::shared_ptr<Channel> old_callee = std::move(callee);
  callee = new_callee;
  new_callee->call = shared_from_this();
  if (caller->fake) caller = old_callee;
  if (!new_callee->record.empty()) cdr.record = new_callee->record;
  if (old_callee->state == new_callee->state) {
    // The call keeps its state; when the party a client sees changed (the phone that rings
    // in place of the dialled number), the state is announced again with it.
    RefreshLabel();
    if (state != kCallUnknown) Update();
    return;
  }
  state = kCallUnknown;
  hidden = false;
  cdr.started = base::Time();
  Update();
}

std::shared_ptr<Channel> Call::GetProviderChannel() const {
  return caller->provider ? caller : callee;
}

std::shared_ptr<Channel> Call::GetInternalChannel() const {
  return caller->provider ? callee : caller;
}

void ObjectTracker::Marks::Mark(const std::shared_ptr<Channel>& root) {
  if (!root || !seen_.insert(root.get()).second) return;
  std::vector<const Channel*> todo{root.get()};
  // Depth-first without recursion: relation chains can be long.
  while (!todo.empty()) {
    const Channel* ch = todo.back();
    todo.pop_back();
    for (const auto& [name, r] : ch->relations) {
      if (r && seen_.insert(r.get()).second) todo.push_back(r.get());
    }
    Mark(ch->call);
    Mark(ch->spy);
  }
}

void ObjectTracker::Marks::Mark(const std::shared_ptr<Call>& call) {
  for (const Call* c = call.get(); c != nullptr; c = c->original.get()) {
    if (!seen_.insert(c).second) return;
    Mark(c->caller);
    Mark(c->callee);
    Mark(c->holder);
  }
}

std::size_t ObjectTracker::Sweep(const Marks& marks) {
  auto sweep = [&](auto& list, auto cut) {
    std::size_t kept = 0;
    for (auto& weak : list) {
      auto obj = weak.lock();
      if (!obj) continue;
      if (!marks.Has(obj.get())) cut(*obj);
      list[kept++] = weak;
    }
    list.resize(kept);
  };
  sweep(channels_, [](Channel& ch) {
    ch.relations.clear();
    ch.call.reset();
    ch.spy.reset();
  });
  sweep(calls_, [](Call& call) {
    call.original.reset();
    call.on_new_state = nullptr;
  });
  // Objects cut just now may have been freed by the cuts.
  std::size_t kept = 0;
  for (auto& w : channels_) {
    if (!w.expired()) channels_[kept++] = w;
  }
  channels_.resize(kept);
  kept = 0;
  for (auto& w : calls_) {
    if (!w.expired()) calls_[kept++] = w;
  }
  calls_.resize(kept);
  return channels_.size() + calls_.size();
}

ObjectTracker::~ObjectTracker() {
  Marks none;
  (void)Sweep(none);
}

}  // namespace pbxlink
