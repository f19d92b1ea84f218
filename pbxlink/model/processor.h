#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/rfc3339.h"
#include "base/string_map.h"
#include "pbxlink/ami/ami_event.h"
#include "pbxlink/model/delayed_work.h"
#include "pbxlink/model/model.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/model/raw_events.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink {

namespace history {
struct QueueStatus;  // queue status being collected from a QueueStatus action
}  // namespace history
enum class ConfAction : std::uint8_t;  // what happened in a conference room

// The directory of recording files: `path` (the configured one, or the default
// "/var/spool/asterisk/monitor/" when empty) followed by year/month/day/ directories.
// Process-wide; set once at start-up, before events flow.
void SetRecordsPath(const std::string& path);
// The recordings directory of the day of `t`, in t's own zone offset, ending in "/".
std::string RecordsDir(const base::Time& t);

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
  // Stops the delayed work (pending work is dropped) before the model goes.
  ~Processor();

  // Where outgoing events go; without a queue they are dropped.
  void SetHandler(base::Chan<uni::UniPhoneEvent>* handler) { handler_ = handler; }
  void SetHintDetailer(HintDetailer* h) { hint_detailer_ = h; }
  void SetCallLifetime(std::chrono::nanoseconds d) { call_lifetime_ = d; }
  // Runs the delayed work on `s` instead of the processor's own timer thread. Call before
  // events flow; `s` must outlive the processor's use of it.
  void TEST_SetScheduler(Scheduler* s) EXCLUDES(sched_mu_) {
    base::MutexLock lock(&sched_mu_);
    scheduler_ = s;
  }
  // The wall clock that stamps new channels and dates the channel sweep; call before events
  // flow. Default: the system clock.
  void TEST_SetWallClock(std::function<base::Time()> clock) { wall_clock_ = std::move(clock); }
  base::Time wallNow() const { return wall_clock_ ? wall_clock_() : base::Time::NowUtc(); }

  // Dispatches one event by its name; an event without a handler changes nothing.
  void Process(const AmiEvent& ev) EXCLUDES(model_.mu);
  // Processes the events in order under one hold of the lock; their outgoing events are sent
  // together afterwards.
  void ProcessBatch(const std::vector<AmiEvent>& events) EXCLUDES(model_.mu);
  // Runs `fn` as the processor does an event: under the model's exclusive lock, sending the
  // events it queued afterwards. For delayed work on timer threads.
  void RunLocked(const std::function<void()>& fn) EXCLUDES(model_.mu);

  Model& model() { return model_; }
  bool freepbx() const { return freepbx_; }
  bool testMode() const { return test_mode_; }
  HintDetailer* hintDetailer() const { return hint_detailer_; }
  bool hasHandler() const { return handler_ != nullptr; }

  // What handlers use, under the model's exclusive lock (handlers and RunLocked).
  base::Time time() const REQUIRES(model_.mu) { return time_; }
  void setTime(const AmiEvent& ev) REQUIRES(model_.mu);
  // Drops the first call group whose lifetime is over; true when it dropped or renewed one,
  // so that another may be due at the same time.
  bool clearGarbage() REQUIRES(model_.mu);
  // The group of this id (following one alias step), created when there is none.
  std::shared_ptr<Group> getGroup(const std::string& id) REQUIRES(model_.mu);
  // As getGroup, but null instead of creating one.
  std::shared_ptr<Group> getOnlyExistedGroup(const std::string& id) REQUIRES(model_.mu);
  // The other half of a Local channel pair, when registered.
  std::shared_ptr<Channel> findSiblingChannel(const Channel& ch) REQUIRES(model_.mu);
  // A channel variable: from the channel's cache, else asked from the PBX without waiting.
  // An answer at hand (a replayed session) is cached and returned. One that comes later is
  // cached by a follow-up step, which then runs `late` with it when it is not empty; until
  // then, and when the PBX has none, the value is empty and the PBX is not asked again.
  using LateVar = std::function<void(const std::string& value)>;
  std::string getVar(Channel& ch, const std::string& variable, LateVar late = nullptr) REQUIRES(model_.mu);
  // As getVar, but a value not known yet is asked for and waited for (at most the action
  // time-out), with the model locked. Only for what an event's handling cannot do without.
  std::string getVarWaiting(Channel& ch, const std::string& variable) REQUIRES(model_.mu);
  // Joins the source group into the target: its calls and relations move over, its id
  // becomes an alias of the target's.
  void merge(const std::shared_ptr<Group>& target, const std::shared_ptr<Group>& source) REQUIRES(model_.mu);
  // Keeps the detail record times of a call whose state change is being announced.
  // A call taken in from the PBX's channel list starts, and was answered, when the PBX says.
  void updateTime(Call& call) REQUIRES(model_.mu);
  // The state hook of every call; runs once for each new call.
  void onNewCallState(const std::shared_ptr<Call>& call) REQUIRES(model_.mu);
  // A channel whose links the model keeps track of (every channel the handlers create).
  std::shared_ptr<Channel> newChannel(std::string name, std::string id) REQUIRES(model_.mu);
  // A synthetic party "fake/<suffix>" standing in where Asterisk has no channel.
  std::shared_ptr<Channel> newFakeChannel(const std::string& suffix, ChannelState state,
                                          std::string number) REQUIRES(model_.mu);
  // Queues an outgoing event; it is sent once the lock is released.
  void send(uni::UniPhoneEvent ev) REQUIRES(model_.mu) { outbox_.push_back(std::move(ev)); }

  // Decodes the event into its record; logs "JSON unmarshaling failed" on failure.
  template <class R>
  bool unmarshal(const AmiEvent& ev, R* record) REQUIRES(model_.mu) {
    base::Status st = DecodeRawEvent(ev, record);
    if (st) return true;
    logDecodeFailure(ev, st.error());
    return false;
  }

  // Installs the handler of an AMI event name.
  void addHandler(std::string name, EventHandler handler);

  // Channel lifecycle (processor_lifecycle.cc).
  void onNewchannelEvent(const AmiEvent& ev) REQUIRES(model_.mu);
  void onNewstateEvent(const AmiEvent& ev) REQUIRES(model_.mu);
  void onDialBegin(const AmiEvent& ev) REQUIRES(model_.mu);
  void onBridgeEnter(const AmiEvent& ev) REQUIRES(model_.mu);
  void onBridgeLeave(const AmiEvent& ev) REQUIRES(model_.mu);
  void onHangup(const AmiEvent& ev) REQUIRES(model_.mu);
  void onHold(const AmiEvent& ev, bool hold) REQUIRES(model_.mu);
  void onNewCallerid(const AmiEvent& ev) REQUIRES(model_.mu);
  void onBlindTransfer(const AmiEvent& ev) REQUIRES(model_.mu);
  void onQueueCallerJoin(const AmiEvent& ev) REQUIRES(model_.mu);
  // Remembers the value of a channel variable the handlers read.
  void onVarSet(const AmiEvent& ev) REQUIRES(model_.mu);
  // Ends a channel: its calls finish with `cause`, and its group completes when nothing is
  // left in it.
  void hangup(const std::shared_ptr<Channel>& ch, const std::string& cause) REQUIRES(model_.mu);
  // The registered channel of this name, or null.
  std::shared_ptr<Channel> findChannel(const std::string& name) const REQUIRES(model_.mu);

  // Parking, pickup, recordings, voicemail (processor_parking.cc).
  void onParkedCall(const AmiEvent& ev) REQUIRES(model_.mu);
  void onParkedCallGiveUp(const AmiEvent& ev) REQUIRES(model_.mu);
  void onParkedCallTimeOut(const AmiEvent& ev) REQUIRES(model_.mu);
  void onPickup(const AmiEvent& ev) REQUIRES(model_.mu);
  void onUserEvent(const AmiEvent& ev) REQUIRES(model_.mu);
  void onMessageWaiting(const AmiEvent& ev) REQUIRES(model_.mu);
  void onCdr(const AmiEvent& ev) REQUIRES(model_.mu);
  // Fills the recording name of a connected call from the mixing monitor's variable.
  void detectRecord(Call& call) REQUIRES(model_.mu);
  // For a "FROM_DID" the PBX gives late: the group's line, and that of its calls without one
  // (when the group still has none).
  LateVar lateDid(const std::shared_ptr<Group>& group) REQUIRES(model_.mu);

  // Outgoing events (events.cc).
  void sendCallEvent(const Call& call) REQUIRES(model_.mu);
  void sendSpyEvent(const Call& call) REQUIRES(model_.mu);
  void sendInterceptEvent(const Call& call) REQUIRES(model_.mu);
  void sendCdrEvent(const Group& group) REQUIRES(model_.mu);
  // Sends the group's detail records (when it has any) and removes it from the model.
  void completeGroup(const std::shared_ptr<Group>& group) REQUIRES(model_.mu);

  // Conference room steps of the lifecycle handlers (processor_meetme.cc).
  // The room and organizer prefix of a "zeltidconf" value; none when it names no room.
  std::optional<std::pair<std::string, std::string>> parseConfId(const std::string& value) REQUIRES(model_.mu);
  // A channel of a conference group starts ringing: it is invited into the group's room.
  void meetmeOnRinging(Group& group, const std::shared_ptr<Channel>& ch) REQUIRES(model_.mu);
  // A channel of a conference group hung up: it leaves the group's room.
  void meetmeOnHangup(Group& group, const std::shared_ptr<Channel>& ch) REQUIRES(model_.mu);
  // The presence hint of this number exists and is offline (processor_presence.cc).
  bool hintOffline(const std::string& number) REQUIRES(model_.mu);

  // Presence and queue status (processor_presence.cc).
  void onExtensionStatus(const AmiEvent& ev) REQUIRES(model_.mu);
  void onContactStatus(const AmiEvent& ev) REQUIRES(model_.mu);
  void onContactStatusDetail(const AmiEvent& ev) REQUIRES(model_.mu);
  void onQueueMember(const AmiEvent& ev) REQUIRES(model_.mu);
  void onQueueStatusComplete(const AmiEvent& ev) REQUIRES(model_.mu);
  // The hint of this endpoint name, or null.
  std::shared_ptr<Hint> findHint(const std::string& name) const REQUIRES(model_.mu);
  // The status hook of every hint: sends "presence".
  void sendPresenceEvent(const Hint& hint) REQUIRES(model_.mu);

  // Conference rooms (processor_meetme.cc).
  void onMeetmeJoin(const AmiEvent& ev) REQUIRES(model_.mu);
  void onMeetmeLeave(const AmiEvent& ev) REQUIRES(model_.mu);
  void onMeetmeTalking(const AmiEvent& ev) REQUIRES(model_.mu);
  struct MeetmeTarget {
    std::string status;  // "Status" of a MeetmeTalking event
    std::shared_ptr<Channel> member;
    std::shared_ptr<Meetme> conf;
  };
  std::optional<MeetmeTarget> meetmeTarget(const AmiEvent& ev) REQUIRES(model_.mu);
  // The room of this number, made (with Started pending) when there is none.
  std::shared_ptr<Meetme> getConf(const std::string& room) REQUIRES(model_.mu);
  // The room of this number, or null.
  std::shared_ptr<Meetme> findConf(const std::string& room) const REQUIRES(model_.mu);
  // The state hook of every room: sends "meetings", and the room's "cdr" when it ends.
  void sendMeetingEvent(Meetme& room, ConfAction action, const std::shared_ptr<Channel>& member) REQUIRES(model_.mu);

  // The channel sweep (processor_sweep.cc): the PBX lists its channels, and the model drops
  // the ones the PBX no longer has and takes in the ones it never heard of.
  void onCoreShowChannel(const AmiEvent& ev) REQUIRES(model_.mu);
  void onCoreShowChannelsComplete(const AmiEvent& ev) REQUIRES(model_.mu);
  // The AMI link logged in ("LinkUp", our own event): the next channel list the PBX sends
  // tells what became of the calls the model holds from before the link was lost.
  void onLinkUp(const AmiEvent& ev) REQUIRES(model_.mu);

  // Channel names the PBX reported in the sweep under way (the list of `sweep_id`).
  std::set<std::string> tmp_active_channels GUARDED_BY(model_.mu);
  std::map<std::string, std::shared_ptr<history::QueueStatus>> qs GUARDED_BY(model_.mu);

 private:
  void registerHandlers();
  void registerPresenceHandlers();
  void registerMeetmeHandlers();
  void registerSweepHandlers();
  // A reported channel the model does not know becomes one of its channels; its age is
  // counted back from `at`.
  std::shared_ptr<Channel> adoptChannel(const AmiEvent& ev, base::Time at) REQUIRES(model_.mu);
  // The clock that dates channels and the sweep: the event time, or the test's wall clock.
  base::Time sweepClock() const REQUIRES(model_.mu);
  // While the channel list asked at a login is on its way: a channel unknown to the model
  // hung up (its call was under way when we logged in), or the PBX's Cdr of such a call.
  void noteEarlyHangup(const AmiEvent& ev) REQUIRES(model_.mu);
  void noteEarlyCdr(const RawEventCdr& e) REQUIRES(model_.mu);
  bool resyncWindowOpen() const REQUIRES(model_.mu);
  // Ends the channels the model held from before the link was lost that the PBX no longer
  // lists, at the moment the link was lost.
  void endLostChannels(const std::vector<std::shared_ptr<Channel>>& gone) REQUIRES(model_.mu);
  // Takes in the calls that ended between the login and the list's answer, and ends them.
  void adoptEarlyHangups() REQUIRES(model_.mu);
  // A new process's first login in a replayed day: what an earlier process knew is dropped,
  // as that process's end dropped it.
  void forgetModel() REQUIRES(model_.mu);
  // Relates the channels taken in by a sweep as their bridges and dials show.
  void relateAdopted() REQUIRES(model_.mu);
  // Ends an expired group whose channels the PBX no longer has.
  void dropGroup(const std::shared_ptr<Group>& group) REQUIRES(model_.mu);
  // Whether a registered channel still belongs to the group.
  bool groupHasChannels(const Group& group) const REQUIRES(model_.mu);
  // Ends a room that has neither members nor invitations.
  void endConfIfEmpty(const std::shared_ptr<Meetme>& conf) REQUIRES(model_.mu);
  // Drops the room from the table, so that its number may start a new room.
  void forgetConf(const Meetme& conf) REQUIRES(model_.mu);
  // The PBX itself dialled `to` (a DialBegin without a dialling channel).
  void originate(const RawEventDialBegin& e, const std::shared_ptr<Channel>& to) REQUIRES(model_.mu);
  // The parked call that waits with this channel as a party, or null.
  std::shared_ptr<Call> parkedCallOf(const std::shared_ptr<Channel>& ch) const REQUIRES(model_.mu);
  // Two channels meet in a bridge: when one of them waits in a parking space and the other is
  // no party of its call, the other retrieved it. The parked call goes on with the retriever
  // in its own group, and the retriever's call into the dialplan ends. True when it did.
  bool retrieveParked(const std::shared_ptr<Channel>& a, const std::shared_ptr<Channel>& b) REQUIRES(model_.mu);
  void onStartRecording(const RawEventUserEvent& e) REQUIRES(model_.mu);
  void onInterception(const RawEventUserEvent& e) REQUIRES(model_.mu);
  void onDialFail(const RawEventUserEvent& e) REQUIRES(model_.mu);
  void addProviderOnlyEntry(Group& group, const Channel& ch, const std::string& cause) REQUIRES(model_.mu);
  // Completes the group when nothing is left in it but the channel `gone`.
  void completeIfDone(const std::shared_ptr<Group>& group, const Channel& gone) REQUIRES(model_.mu);
  void logDecodeFailure(const AmiEvent& ev, const base::Error& e);
  // Runs `fn` under the lock after `delay`, with its events sent as those of an event.
  void runLater(std::chrono::nanoseconds delay, std::function<void()> fn) REQUIRES(model_.mu);
  // Runs `fn` under the lock soon, as a step of its own on the timer thread. Thread-safe.
  void followUp(std::function<void()> fn) EXCLUDES(sched_mu_);
  // The timer thread's scheduler, made on first use.
  Scheduler* scheduler() REQUIRES(sched_mu_);
  // Puts a question to the PBX without waiting for it: `ask` sends it and hands the answer to
  // the function it is given. An answer given before `ask` returns is returned; one that
  // comes later goes to `later`, run as a follow-up step under the lock (never once the
  // processor is going). No answer is waited for while the model is locked.
  template <class T>
  std::optional<T> askPbx(const std::function<void(std::function<void(T)>)>& ask,
                          std::function<void(T)> later);
  // Takes the PBX's answer about a channel variable into the channel's cache; the value known
  // now (a value the stream reported meanwhile wins).
  std::string learnVar(Channel& ch, const std::string& variable,
                       const std::optional<std::string>& value) REQUIRES(model_.mu);
  // The user agent of a SIP peer's details goes to its hint.
  void applyHintDetail(const std::string& name, const std::optional<ActionParams>& detail) REQUIRES(model_.mu);
  // Ends the voicemail wait of the group: the detail records go out, the group goes.
  void finishVoicemailWait(const std::shared_ptr<Group>& group, const std::string& file) REQUIRES(model_.mu);
  // Sends the events queued under the lock, in ticket order.
  void flush(std::uint64_t ticket, std::vector<uni::UniPhoneEvent> events) EXCLUDES(model_.mu);

  Model model_;
  // The sweep under way: its action id, and the channels it took in (with what the PBX said
  // about them), in report order.
  std::string sweep_id_ GUARDED_BY(model_.mu);
  std::vector<std::pair<std::shared_ptr<Channel>, AmiEvent>> adopted_ GUARDED_BY(model_.mu);
  // Logins seen in the stream ("LinkUp"), and what the last one said.
  std::uint64_t login_ GUARDED_BY(model_.mu) = 0;
  base::Time login_time_ GUARDED_BY(model_.mu);
  base::Time lost_at_ GUARDED_BY(model_.mu);        // unset after a first login
  bool resync_pending_ GUARDED_BY(model_.mu) = false;  // the list asked at the login has not been answered yet
  std::vector<AmiEvent> early_hangups_ GUARDED_BY(model_.mu);
  // What the PBX's Cdr events said of channels while the list was on its way: channel name
  // -> (seconds since start, seconds answered) at the event.
  std::map<std::string, std::pair<long, long>> early_cdr_ GUARDED_BY(model_.mu);
  std::function<base::Time()> wall_clock_;
  VarGetter* var_getter_;
  // The stream has carried a "VarSet" event: the PBX announces the variables it sets (the
  // manager user reads the dialplan class).
  bool varset_seen_ GUARDED_BY(model_.mu) = false;
  // Hints whose details were asked and not answered yet.
  std::set<std::string> hint_details_asked_ GUARDED_BY(model_.mu);
  HintDetailer* hint_detailer_ = nullptr;
  base::Chan<uni::UniPhoneEvent>* handler_ = nullptr;
  base::Time time_ GUARDED_BY(model_.mu);
  std::string time_text_ GUARDED_BY(model_.mu);  // the "Time" that time_ was parsed from
  // Whether a call group may be due: the time moved on, or the last look dropped one. While
  // neither, no group can be due (each is due a lifetime after the time it was last seen).
  bool expiry_due_ GUARDED_BY(model_.mu) = true;
  std::chrono::nanoseconds call_lifetime_{0};
  const bool freepbx_;
  const bool test_mode_;
  // Looked up by the event's name as it stands in the event, without a copy.
  base::StringMap<EventHandler> parsers_;

  std::vector<uni::UniPhoneEvent> outbox_ GUARDED_BY(model_.mu);
  std::uint64_t next_ticket_ GUARDED_BY(model_.mu) = 0;

  base::Mutex send_mu_;
  base::CondVar send_cv_;
  std::uint64_t send_turn_ GUARDED_BY(send_mu_) = 0;

  // Closed by the destructor: delayed work blocked on sending gives up.
  base::Signal stop_;
  // Answers of the PBX reach the processor through this while it lives; the destructor
  // clears it first.
  struct Alive {
    explicit Alive(Processor* p) : processor(p) {}
    base::Mutex mu;
    Processor* processor GUARDED_BY(mu);
  };
  const std::shared_ptr<Alive> alive_ = std::make_shared<Alive>(this);
  base::Mutex sched_mu_;
  Scheduler* scheduler_ GUARDED_BY(sched_mu_) = nullptr;  // the timers unless a test set another
  std::unique_ptr<TimerThread> timers_ GUARDED_BY(sched_mu_);  // made on first use
};

template <class T>
std::optional<T> Processor::askPbx(const std::function<void(std::function<void(T)>)>& ask,
                                   std::function<void(T)> later) {
  struct Asked {
    base::Mutex mu;
    bool returned GUARDED_BY(mu) = false;  // an answer from now on is a follow-up
    std::optional<T> answer GUARDED_BY(mu);  // given before `ask` returned
  };
  auto asked = std::make_shared<Asked>();
  ask([asked, alive = alive_, later = std::move(later)](T answer) {
    {
      base::MutexLock lock(&asked->mu);
      if (!asked->returned) {
        asked->answer = std::move(answer);
        return;
      }
    }
    base::MutexLock lock(&alive->mu);
    if (alive->processor == nullptr) return;
    alive->processor->followUp(
        [later, answer = std::move(answer)]() mutable { later(std::move(answer)); });
  });
  base::MutexLock lock(&asked->mu);
  asked->returned = true;
  return std::move(asked->answer);
}

}  // namespace pbxlink
