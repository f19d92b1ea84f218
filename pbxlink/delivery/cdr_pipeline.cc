#include "pbxlink/delivery/cdr_pipeline.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bus/bus.h"
#include "bus/stream.h"
#include "pbxlink/history/db_wrapper.h"
#include "pbxlink/history/records.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink {

namespace log = base::log;

namespace {

// The member of an object under `key`: the exact key first, else the first key equal to it
// ignoring case (a CRM may spell "data" or "IS_EMPLOYEE"); end() when there is none.
nlohmann::json::const_iterator Member(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it != j.end()) return it;
  for (it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return it;
    }
  }
  return j.end();
}

std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = Member(j, key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", nullptr);
  return it->get<std::string>();
}

}  // namespace

base::Result<WhoisResponse> WhoisResponse::FromJson(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    WhoisResponse r;
    if (!j.is_object()) return base::Fail("whois answer is not an object");
    auto data = Member(j, "Data");
    if (data == j.end() || data->is_null()) return r;
    if (!data->is_object()) return base::Fail("whois answer: Data is not an object");
    r.Data.Client = Text(*data, "Client");
    r.Data.Extension = Text(*data, "Extension");
    if (auto e = Member(*data, "is_employee"); e != data->end() && !e->is_null()) {
      if (!e->is_boolean()) return base::Fail("whois answer: is_employee is not a bool");
      r.Data.IsEmployee = e->get<bool>();
    }
    if (auto list = Member(*data, "Responsible"); list != data->end() && list->is_array()) {
      for (const auto& item : *list) {
        r.Data.Responsible.push_back(
            {Text(item, "Assigned"), Text(item, "Employee"), Text(item, "Extension")});
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

std::string WhoisResponse::ToJson() const {
  nlohmann::ordered_json resp = nlohmann::ordered_json::array();
  for (const auto& r : Data.Responsible) {
    resp.push_back({{"Assigned", r.Assigned}, {"Employee", r.Employee}, {"Extension", r.Extension}});
  }
  nlohmann::ordered_json j;
  j["Data"] = {{"Client", Data.Client},
               {"Responsible", resp},
               {"is_employee", Data.IsEmployee},
               {"Extension", Data.Extension}};
  return j.dump();
}

bool isInternal(const uni::UniversalCaller& c) {
  return !c.Extension.empty() && c.Extension != "@app";
}

CdrPipeline::~CdrPipeline() { Join(); }

void CdrPipeline::Start(CdrQueue* cdr, const base::Signal* term) {
  thread_ = base::Thread("cdr", [this, cdr, term] {
    std::vector<std::shared_ptr<const uni::UniversalCdrEvent>> batch;
    while (true) {
      batch.clear();
      if (cdr->ReceiveBatch(&batch, kCdrBatch, term) == 0) break;
      std::vector<const uni::UniversalCdrEvent*> events;
      for (const auto& ev : batch) events.push_back(ev.get());
      HandleBatch(events);
    }
    outlet_.Finish();
  });
}

void CdrPipeline::Join() {
  thread_.Join();
}

void CdrPipeline::Handle(const uni::UniversalCdrEvent& ev) { HandleBatch({&ev}); }

// The records of everything that waits are stored in one write, then completed, then their
// legs filed in one more write: two disk syncs for the lot, where one call at a time took
// one for the record and one for each user's leg. Every leg is published, whatever failed.
void CdrPipeline::HandleBatch(const std::vector<const uni::UniversalCdrEvent*>& events) {
  // The published payloads are shared and stay untouched: the pipeline completes copies.
  std::vector<uni::UniversalCdrEvent> copies;
  copies.reserve(events.size());
  for (const auto* ev : events) copies.push_back(*ev);
  // The legs' JSON texts, made once for filing and publishing alike.
  std::vector<std::vector<std::string>> texts;
  try {
    writeCdrs(copies, &texts);
  } catch (const std::exception& e) {
    for (const auto& ev : copies) {
      log::Error("cannot handle cdr", {{"error", e.what()}, {"id", ev.EntireID}});
    }
  }
  texts.resize(copies.size());
  bus::Queue* out = outlet_.Begin(copies.size());
  for (std::size_t i = 0; i < copies.size(); i++) broadcastCdr(copies[i], texts[i], out);
  outlet_.End();
}

void CdrPipeline::writeCdrs(std::vector<uni::UniversalCdrEvent>& events,
                            std::vector<std::vector<std::string>>* texts) {
  texts->assign(events.size(), {});
  std::vector<history::Record> records;
  records.reserve(events.size());
  for (const auto& ev : events) {
    history::Record record;
    static_cast<uni::UniversalCdrEvent&>(record) = ev;
    records.push_back(std::move(record));
  }
  const std::vector<base::Status> stored = h_->PutMany("history", records);
  std::vector<history::DetailLeg> legs;
  std::vector<std::string> leg_ids;
  for (std::size_t i = 0; i < events.size(); i++) {
    uni::UniversalCdrEvent& ev = events[i];
    if (i >= stored.size() || !stored[i]) {
      log::Error("cannot write cdr to main db section",
                 {{"id", ev.EntireID},
                  {"error", i < stored.size() ? stored[i].error() : base::Error{"not stored"}}});
      continue;
    }
    try {
      completeCdrEvent(ev);
    } catch (const std::exception& e) {
      log::Error("cannot handle cdr", {{"error", e.what()}, {"id", ev.EntireID}});
      continue;
    }
    std::vector<std::string>& ev_texts = (*texts)[i];
    ev_texts.reserve(ev.Details.size());
    for (const auto& d : ev.Details) {
      ev_texts.push_back(history::DetailText(d));
      for (const uni::UniversalCaller* party : {&d.From, &d.To}) {
        if (!isInternal(*party)) continue;
        legs.push_back({"users/user_" + party->Number, history::Detail(d), ev_texts.back()});
        leg_ids.push_back(d.CallId);
      }
    }
  }
  if (legs.empty()) return;
  const std::vector<base::Status> filed = h_->PutDetails(legs, kUserDetailLimit);
  for (std::size_t i = 0; i < legs.size(); i++) {
    if (i < filed.size() && filed[i]) continue;
    log::Error("cannot write cdr to main db section",
               {{"id", leg_ids[i]},
                {"error", i < filed.size() ? filed[i].error() : base::Error{"not stored"}}});
  }
}

void CdrPipeline::completeCdrEvent(uni::UniversalCdrEvent& ev) {
  for (auto& d : ev.Details) {
    for (uni::UniversalCaller* party : {&d.From, &d.To}) {
      if (isInternal(*party)) continue;
      auto answer = whois(party->Number, /*use_cache=*/true);
      if (!answer) return;
      if (answer->Data.IsEmployee) {
        party->Number = answer->Data.Extension;
        party->Extension = answer->Data.Extension;
      }
    }
  }
}

void CdrPipeline::broadcastCdr(const uni::UniversalCdrEvent& ev,
                               const std::vector<std::string>& texts, bus::Queue* out) {
  if (stream_ != nullptr && stream_->Covers(kCdrDetailSubject)) {
    for (std::size_t i = 0; i < ev.Details.size(); ++i) {
      std::string text =
          texts.size() == ev.Details.size() ? texts[i] : uni::JsonTextOf(ev.Details[i]);
      std::string id = bus::MessageId("cdr.detail", ev.EntireID + ":" + std::to_string(i), text);
      (void)stream_->Publish(kCdrDetailSubject, text, id);  // a refusal is counted by the stream
    }
    return;
  }
  if (texts.size() == ev.Details.size()) {
    for (const std::string& text : texts) (void)out->Publish(kCdrDetailSubject, text);
    return;
  }
  for (const auto& d : ev.Details) (void)out->Publish(kCdrDetailSubject, uni::JsonTextOf(d));
}

base::Result<WhoisResponse> CdrPipeline::whois(const std::string& number, bool use_cache) {
  if (use_cache) {
    if (auto cached = numbers_->Get(number)) return *cached;
  }
  if (stop_asking_) return base::Fail("stopping: the CRM is not asked");
  nlohmann::ordered_json req;
  // Bytes that are no UTF-8 are replaced, as in every payload: the request always goes out.
  req["Number"] = uni::JsonText(number);
  auto reply = mq_->Request(kWhoisSubject, req.dump(), whois_timeout_);
  if (!reply) {
    whoisFailed(number, reply.error());
    return tl::unexpected(reply.error());
  }
  whoisAnswered();
  auto answer = WhoisResponse::FromJson(*reply);
  if (!answer) return answer;
  if (use_cache) numbers_->Set(number, *answer);
  return answer;
}

void CdrPipeline::whoisFailed(const std::string& number, const base::Error& error) {
  whois_failures_.fetch_add(1, std::memory_order_relaxed);
  if (crm_down_.exchange(true)) return;
  log::Warn("whois request failed",
            {{"number", number},
             {"error", error},
             {"note", "further failures are counted in /metrics until the CRM answers again"}});
}

void CdrPipeline::whoisAnswered() {
  if (crm_down_.exchange(false)) log::Info("whois requests answered again");
}

}  // namespace pbxlink
