#include "pbxlink/delivery/fanout.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "bus/bus.h"
#include "bus/stream.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink {

namespace {
constexpr const char* kSubjectPrefix = "provider.v1.";
constexpr const char* kExtraCallSubjects[] = {"provider.v1.app.calls", "provider.v1.1c.calls",
                                              "provider.v1.service.calls"};
}  // namespace

void sendToCRM(bus::Queue& mq, const std::string& subject, const std::string& payload) {
  // {"subject":...,"payload":...} written out directly: base64 never needs escaping, and
  // passing the long payload through a JSON value would copy and scan it twice more.
  const std::string quoted_subject = nlohmann::json(subject).dump();
  std::string body;
  body.reserve(32 + quoted_subject.size() + (payload.size() + 2) / 3 * 4);
  body += R"({"subject":)";
  body += quoted_subject;
  body += R"(,"payload":")";
  base::Base64Append(&body, payload);
  body += R"("})";
  (void)mq.Publish(kCallNotifySubject, body);
}

std::string EventMessageId(const uni::UniPhoneEvent& ev, const std::string& json) {
  std::string key;
  if (auto call = std::dynamic_pointer_cast<const uni::UniversalCallEvent>(ev.data)) {
    key = call->EntireID + ":" + call->CallID + ":" + call->State;
  } else if (auto cdr = std::dynamic_pointer_cast<const uni::UniversalCdrEvent>(ev.data)) {
    key = cdr->EntireID;
  }
  return bus::MessageId(ev.event, key, json);
}

FanOut::~FanOut() { Join(); }

void FanOut::Start(base::Chan<uni::UniPhoneEvent>* events, const base::Signal* term) {
  thread_ = base::Thread("fan-out", [this, events, term] {
    std::vector<uni::UniPhoneEvent> batch;
    while (true) {
      batch.clear();
      if (events->ReceiveBatch(&batch, kBatch, term) == 0) break;
      out_ = outlet_.Begin(batch.size());
      for (const uni::UniPhoneEvent& ev : batch) {
        try {
          Handle(ev);
        } catch (const std::exception& e) {
          base::log::Error("event delivery failed", {{"error", e.what()}, {"event", ev.event}});
        }
      }
      outlet_.End();
      EndBatch();
    }
    outlet_.Finish();
    for (Subprogram* s : deps_.subprograms) s->close();
  });
}

void FanOut::EndBatch() {
  if (!cdrs_.empty()) {
    (void)deps_.cdr->SendBatch(&cdrs_);  // waits while the CDR task is 100 records behind
    cdrs_.clear();  // what a closed queue did not take
  }
  for (Subprogram* s : deps_.subprograms) s->flush();
}

void FanOut::Join() {
  thread_.Join();
}

void FanOut::Handle(const uni::UniPhoneEvent& ev) {
  const std::string json = ev.Json();
  if (deps_.verbose) std::fprintf(stderr, "%s: %s\n", ev.event.c_str(), json.c_str());
  if (deps_.record) deps_.record(ev.event, json);

  auto call = ev.event == "calls" ? std::dynamic_pointer_cast<const uni::UniversalCallEvent>(ev.data)
                                  : nullptr;
  if (ev.event == "cdr" && deps_.cdr != nullptr) {
    if (auto cdr = std::dynamic_pointer_cast<const uni::UniversalCdrEvent>(ev.data)) {
      cdrs_.push_back(std::move(cdr));  // to the CDR task at the batch's end
    }
  }
  if (call) requestQueueStatus(*call);
  if (ev.event == "queue.status" && deps_.setQueueStatus) deps_.setQueueStatus(ev);

  const std::string subject = kSubjectPrefix + ev.event;
  if (deps_.stream != nullptr && deps_.stream->Covers(subject)) {
    // A refusal (a full buffer while the server is away) is counted and logged by the stream.
    (void)deps_.stream->Publish(subject, json, EventMessageId(ev, json));
  } else {
    (void)out_->Publish(subject, json);
  }

  if (call) {
    deliverCall(*call);
  } else if (ev.event != "calls") {
    sendToCRM(*out_, kSubjectPrefix + ev.event, json);
    if (deps_.longPoll) deps_.longPoll(kLongPollCategory, json);
  }

  if (ev.event == "calls") {
    for (const char* subject : kExtraCallSubjects) (void)out_->Publish(subject, json);
  }
  if (deps_.everyEvent) deps_.everyEvent(ev.event, json);
  for (Subprogram* s : deps_.subprograms) s->onEvent(ev);
}

// One request per queue and call within the cache's lifetime, however many of the call's
// events finish unanswered.
void FanOut::requestQueueStatus(const uni::UniversalCallEvent& call) {
  if (call.State != "Finished" || call.Status == "ANSWER" || call.Queue.empty()) return;
  std::string key = call.EntireID + "_" + call.Queue;
  if (deps_.actions->Get(key)) return;
  if (deps_.ami != nullptr) {
    // The members come back as events; the fan-out does not wait for them.
    deps_.ami->ActionNoWait("QueueStatus", {{"ActionID", key}, {"Queue", call.Queue}});
  }
  deps_.actions->Set(key, true);
}

// Call events go to the CRM and long-poll only for subscribed extensions, carrying the key of
// the caller's subscription first, else the callee's.
void FanOut::deliverCall(const uni::UniversalCallEvent& call) {
  auto sub = deps_.subscriptions->Find(call.From.Number);
  if (!sub) sub = deps_.subscriptions->Find(call.To.Number);
  if (!sub) return;
  uni::UniversalCallEvent keyed = call;
  keyed.Key = sub->key;
  std::string json = uni::JsonTextOf(keyed);
  sendToCRM(*out_, "provider.v1.calls", json);
  if (deps_.longPoll) deps_.longPoll(kLongPollCategory, json);
}

}  // namespace pbxlink
