#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/rfc3339.h"
#include "pbxlink/model/call.h"
#include "pbxlink/model/channel.h"

namespace pbxlink {

// The wait for the file name of a voicemail message being left in a group. Changed only under
// the model's exclusive lock.
struct VoicemailWait {
  bool closed = false;  // the name arrived or the time ran out
};

// A directed fact: left leads to right. Strong when the direction is certain.
struct Relation {
  std::string label;  // "left name : right name"
  std::shared_ptr<Channel> left;
  std::shared_ptr<Channel> right;
  bool strong = false;
};

// Everything of one linked call of the PBX: its channels' relations, the calls derived from
// them and the detail records of the calls that ended.
// Not thread-safe, with one exception: `calls` changes under `mu` (CreateCall, Hangup) so
// FindCall may run under the model's shared lock while the processor works. Everything else
// runs on the processor's thread under the model's exclusive lock.
class Group {
 public:
  explicit Group(std::string id);

  std::string id;
  std::vector<std::shared_ptr<Call>> calls;  // live calls, in creation order
  // Per callee extension, how many further legs are expected to end silently.
  std::map<std::string, int> multi;
  std::set<std::string> multi_calling;  // callee extensions announced as Calling
  int calls_counter = 0;
  std::vector<Relation> relations;
  std::string queue;
  std::string flow;  // "transfer;" + call id after a blind transfer
  base::Time die_after;
  bool frozen = false;  // merged into another group: takes no more relations
  std::vector<CDR> cdr;
  std::string did;
  std::string provider;
  bool is_conf = false;
  std::string room;
  std::string conf_organizer;
  bool allow_local = true;  // a Local channel may still be a callee
  std::shared_ptr<Channel> origin;
  Call::Hook on_new_call;
  // The last real channel seen per number, to replace fake parties.
  std::map<std::string, std::shared_ptr<Channel>> channels;
  mutable base::Mutex mu;
  // Set while a voicemail message is being left: the group's completion waits for its end.
  std::shared_ptr<VoicemailWait> voicemail_handler;
  // The delayed completion was started (FreePBX mode): later hang-ups start no second one.
  bool complete_timer = false;
  // Learns every call the group creates, so finished calls can be freed; may be null.
  ObjectTracker* tracker = nullptr;

  // Records that left leads to right and detects the calls this makes.
  void AddRelation(const std::shared_ptr<Channel>& left, const std::shared_ptr<Channel>& right,
                   bool strong);
  // Forgets the relation between the two, in either direction.
  void RemoveRelation(const std::shared_ptr<Channel>& left, const std::shared_ptr<Channel>& right);
  // Ends every call of the channel with the cause and forgets its relations.
  void Hangup(const std::shared_ptr<Channel>& ch, const std::string& cause);
  // Ends one call of the group with the cause, its parties staying (a parked call whose time
  // ran out): it finishes and leaves its detail record.
  void EndCall(const std::shared_ptr<Call>& call, const std::string& cause);
  // Re-derives the state of every call.
  void Update();
  // The call with this id, or the one repeating it. Takes `mu` shared.
  std::shared_ptr<Call> FindCall(const std::string& call_id) const EXCLUDES(mu);
  // Records that the party with the number joined the queue.
  void QueueJoin(const std::string& number, const std::string& queue_name);

  // Inner steps, exposed for the handlers.
  void makeRelationsStrong(const Relation& rel);
  void detectNewCall(const std::shared_ptr<Channel>& caller);
  std::vector<std::shared_ptr<Channel>> findTails(const std::shared_ptr<Channel>& ch) const;
  std::shared_ptr<Channel> findHead(const std::shared_ptr<Channel>& ch) const;
  // Orders the pair as the earlier detail record between the two numbers did.
  std::pair<std::shared_ptr<Channel>, std::shared_ptr<Channel>> directionForecast(
      std::shared_ptr<Channel> caller, std::shared_ptr<Channel> callee) const;
  void detectUnparking(const std::shared_ptr<Channel>& caller,
                       const std::shared_ptr<Channel>& callee);
  void detectUpdating(const std::shared_ptr<Channel>& caller,
                      const std::shared_ptr<Channel>& callee);
  std::shared_ptr<Call> findCall(const std::shared_ptr<Channel>& caller,
                                 const std::shared_ptr<Channel>& callee) const;
  std::shared_ptr<Call> createCall(const std::shared_ptr<Channel>& caller,
                                   const std::shared_ptr<Channel>& callee) EXCLUDES(mu);
  void setCallFlow(Call& call) const;
  void detectMultiRegistration(const std::shared_ptr<Call>& call);
  void sleepCalls(const std::shared_ptr<Call>& call);
  void removeChannelRelations(const std::shared_ptr<Channel>& ch);
  // The end of a call taken out of `calls`: its cause and status, its last state, its record.
  void finish(Call& call, const std::string& cause);
  void createCdr(Call& call);
  // The next call id: group id, "-", counter.
  std::string nextCallId();

 private:
  bool hasRelation(const std::string& label) const;
};

// Keeps the detail record times of a call whose state change is announced at `now`.
void updateTime(Call& call, base::Time now);

}  // namespace pbxlink
