#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/expiring_cache.h"
#include "base/thread.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/delivery/outlet.h"
#include "pbxlink/delivery/subprogram.h"
#include "pbxlink/delivery/subscriptions.h"
#include "pbxlink/uni/payloads.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace bus {
class Queue;
class StreamPublisher;
}

namespace pbxlink {

using CdrQueue = base::Chan<std::shared_ptr<const uni::UniversalCdrEvent>>;
// Queue status requests already sent, by entire id + "_" + queue.
using ActionsCache = base::ExpiringCache<std::string, bool>;

inline constexpr const char* kCallNotifySubject = "crm.v1.cmd.call_notify";
inline constexpr const char* kLongPollCategory = "events";

// Publishes `payload` for the CRM: {"subject": subject, "payload": Base64 of payload} on
// "crm.v1.cmd.call_notify". Publishing errors are ignored.
void sendToCRM(bus::Queue& mq, const std::string& subject, const std::string& payload);

// The stream message id of an event: its kind, its natural key (the call id and state of a
// call event, the call of a CDR) and a hash of its JSON text `json`.
std::string EventMessageId(const uni::UniPhoneEvent& ev, const std::string& json);

// Everything the fan-out hands events to. Optional parts may be empty.
struct FanOutDeps {
  bus::Queue* mq = nullptr;                 // required; sends each message at once
  // Optional: a bulk client for busy moments (see Start).
  bus::Queue* bulk = nullptr;
  // Optional: the stream for the event subjects it covers (they then go only there).
  bus::StreamPublisher* stream = nullptr;
  Subscriptions* subscriptions = nullptr;     // required
  ActionsCache* actions = nullptr;            // required
  CdrQueue* cdr = nullptr;                    // "cdr" payloads go here
  Provider* ami = nullptr;                    // sends "QueueStatus" after unanswered queue calls
  // Writes a "UNI" record line (the session recorder); errors are the recorder's business.
  std::function<void(const std::string& name, const std::string& json)> record;
  // Keeps a "queue.status" payload in the history's queue status cache.
  std::function<void(const uni::UniPhoneEvent& ev)> setQueueStatus;
  // Offers an event to the HTTP long-poll clients (category, JSON).
  std::function<void(const std::string& category, const std::string& json)> longPoll;
  // Sees every event, subscribed or not (the operator panel's stream): name and JSON.
  std::function<void(const std::string& name, const std::string& json)> everyEvent;
  std::vector<Subprogram*> subprograms;       // offered every event, in this order
  bool verbose = false;                       // print "name: json" on standard error
};

// The one task that takes every internal event of the call model and delivers it: the bus,
// the CRM, long-poll clients, the CDR pipeline, queue status requests and the subprograms.
// Start runs the task on its own thread; Handle is its body for one event and EndBatch ends a
// batch of them (also used by tests).
// With a bulk connection, a batch of more than kAtOnce events goes out on it in one write
// (see BatchOutlet); smaller batches go out on the main connection a message at a time.
class FanOut {
 public:
  explicit FanOut(FanOutDeps deps)
      : deps_(std::move(deps)), outlet_(deps_.mq, deps_.bulk, kAtOnce), out_(deps_.mq) {}
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Takes events from `events` until `term` closes (or `events` closes and drains); then
  // closes every subprogram, in list order.
  void Start(base::Chan<uni::UniPhoneEvent>* events, const base::Signal* term);
  void Join();

  void Handle(const uni::UniPhoneEvent& ev);
  // Hands the batch's CDRs to the CDR task and its offers to the subprograms, each at once (one
  // wake-up for the batch); waits while the CDR task or a subprogram is 100 behind.
  void EndBatch();

 private:
  static constexpr std::size_t kBatch = 256;
  // Batches up to this size go out on the main connection, a write per message; larger ones
  // on the bulk connection, in one write.
  static constexpr std::size_t kAtOnce = 4;

  void requestQueueStatus(const uni::UniversalCallEvent& call);
  void deliverCall(const uni::UniversalCallEvent& call);

  FanOutDeps deps_;
  BatchOutlet outlet_;  // fan-out thread only
  bus::Queue* out_;  // where this batch's messages go; fan-out thread only
  // This batch's CDRs, for EndBatch; fan-out thread only.
  std::vector<std::shared_ptr<const uni::UniversalCdrEvent>> cdrs_;
  base::Thread thread_;
};

}  // namespace pbxlink
