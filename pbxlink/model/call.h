#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/rfc3339.h"
#include "pbxlink/model/channel.h"

namespace pbxlink {

using CallState = std::uint8_t;
inline constexpr CallState kCallUnknown = 0;
inline constexpr CallState kCallCalling = 1;
inline constexpr CallState kCallConnected = 2;
inline constexpr CallState kCallOnHold = 3;
inline constexpr CallState kCallFinished = 4;

std::string_view StringState(CallState s);  // "Calling", ...; "Unknown" otherwise
std::string_view SpyState(CallState s);     // "Joining", "Joined", "Leave"; "Unknown" otherwise

// One party of a call detail record.
struct Caller {
  std::string number;
  std::string extension;
  friend bool operator==(const Caller&, const Caller&) = default;
};

// The call detail record a call fills while it lives. Copyable value.
struct CDR {
  std::string id;
  Caller from;
  Caller to;
  base::Time started;
  base::Time answered;
  base::Time last_answer;
  base::Time finished;
  std::int64_t duration = 0;      // whole seconds from started to finished
  std::int64_t conversation = 0;  // whole seconds connected
  std::string status;             // "NOANSWER", "ANSWER", "BUSY", "CANCEL", "CHANUNAVAIL"
  std::string finish_cause;
  std::string call_flow;
  std::string queue;
  std::string record;
  std::string voicemail;
};

// A call between two channels, caller and callee, with the state it derives from theirs.
// Not thread-safe: changed only by the processor under the model's exclusive lock.
class Call : public std::enable_shared_from_this<Call> {
 public:
  using Hook = std::function<void(const std::shared_ptr<Call>&)>;

  std::string label;  // "caller name : callee name"
  std::shared_ptr<Channel> caller;
  std::shared_ptr<Channel> callee;
  std::string subscribers_string;  // "caller number;ext : callee number;ext"
  std::string prev_subscribers_string;
  std::string id;  // group id, "-", counter
  std::string group_id;
  CallState state = kCallUnknown;
  CallState prev_state = kCallUnknown;
  bool hold = false;
  bool parked = false;
  // Ended although both parties are still there (a parked call whose time ran out).
  bool ended = false;
  std::shared_ptr<Channel> holder;
  std::string queue;
  bool spy = false;
  bool hidden = false;
  bool sleep = false;  // a ringing leg silenced because another leg connected
  CDR cdr;
  std::string flow;
  std::string did;
  std::shared_ptr<Call> original;  // the call this one repeats on another device
  Hook on_new_state;

  // Re-derives the state from the channels and runs the hook on a change.
  void Update();
  void RefreshLabel();
  std::string_view StringState() const { return pbxlink::StringState(state); }
  std::string_view SpyState() const { return pbxlink::SpyState(state); }
  // Points the call at the real channel that replaces its (fake) callee.
  void TransformForCallTo(const std::shared_ptr<Channel>& callee);
  std::shared_ptr<Channel> GetProviderChannel() const;
  std::shared_ptr<Channel> GetInternalChannel() const;
};

std::shared_ptr<Call> NewCall(std::string id, std::shared_ptr<Channel> caller,
                              std::shared_ptr<Channel> callee);

// "%s : %s" of two names.
std::string RelationLabel(std::string_view left, std::string_view right);

// Channels and calls point at each other (a channel at its call, the call at its channels),
// so shared ownership alone would keep finished calls alive. The tracker knows every channel
// and call of one model and cuts the links of those no longer reachable from it.
// Not thread-safe: used under the model's exclusive lock.
class ObjectTracker {
 public:
  ObjectTracker() = default;
  ObjectTracker(const ObjectTracker&) = delete;
  ObjectTracker& operator=(const ObjectTracker&) = delete;
  // Cuts the links of every object still alive.
  ~ObjectTracker();

  void Track(const std::shared_ptr<Channel>& ch) { channels_.push_back(ch); }
  void Track(const std::shared_ptr<Call>& call) { calls_.push_back(call); }

  // Objects tracked, freed ones not yet forgotten included.
  std::size_t Tracked() const { return channels_.size() + calls_.size(); }

  // The set of objects reachable from roots; Mark adds one root and everything it leads to.
  class Marks {
   public:
    void Mark(const std::shared_ptr<Channel>& ch);
    void Mark(const std::shared_ptr<Call>& call);
    bool Has(const void* p) const { return seen_.count(p) != 0; }

   private:
    std::unordered_set<const void*> seen_;
  };

  // Cuts the links of every tracked object that is not marked, and forgets freed objects.
  // Returns the number of objects still alive afterwards.
  std::size_t Sweep(const Marks& marks);

 private:
  std::vector<std::weak_ptr<Channel>> channels_;
  std::vector<std::weak_ptr<Call>> calls_;
};

}  // namespace pbxlink
