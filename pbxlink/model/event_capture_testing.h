#pragma once

// Test harness: replays AMI sessions through a processor and collects the events it sends.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "pbxlink/model/delayed_work.h"
#include "pbxlink/model/model_test_support.h"
#include "pbxlink/model/processor.h"

namespace pbxlink::testing {

inline std::string SourceFile(const std::string& relative) {
  return std::string(PBXLINK_TEST_SOURCE_DIR) + "/" + relative;
}

// A processor whose outgoing events a collector thread takes as they come; delayed work runs
// on a manual scheduler. Events() stops the collector and returns everything sent.
class EventCapture {
 public:
  explicit EventCapture(const std::string& pbx = "", bool test_mode = true)
      : p_(pbx, &vars_, test_mode) {
    p_.SetCallLifetime(Processor::kCallLifetime);
    p_.SetHandler(&out_);
    p_.TEST_SetScheduler(&clock_);
    collector_ = std::thread([this] {
      while (auto ev = out_.Receive()) {
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(std::move(*ev));
      }
    });
  }
  ~EventCapture() { Stop(); }

  void Feed(const std::vector<AmiEvent>& events) {
    for (const AmiEvent& ev : events) p_.Process(ev);
  }
  void FeedFile(const std::string& relative) { Feed(LoadSession(SourceFile(relative))); }

  // Everything sent so far. Events sent after the first call are lost: it stops the collector
  // so that the last event taken is surely recorded.
  std::vector<uni::UniPhoneEvent> Sent() {
    Stop();
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Events recorded so far, while the collector runs.
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }
  // The events of one name as JSON objects.
  std::vector<nlohmann::json> Json(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& ev : Sent()) {
      if (ev.event == name) out.push_back(nlohmann::json::parse(ev.Json()));
    }
    return out;
  }
  void Stop() {
    out_.Close();
    if (collector_.joinable()) collector_.join();
  }

  Processor& processor() { return p_; }
  ManualScheduler& clock() { return clock_; }
  ReplayReader& vars() { return vars_; }

 private:
  ReplayReader vars_{{}};
  ManualScheduler clock_;
  Processor p_;
  base::Chan<uni::UniPhoneEvent> out_{0};
  std::thread collector_;
  std::mutex mu_;
  std::vector<uni::UniPhoneEvent> got_;
};

// "call_id state from>to" of a "calls" event, parties as number/extension.
inline std::string CallLine(const nlohmann::json& j) {
  auto party = [](const nlohmann::json& p) {
    return p.value("number", "") + "/" + p.value("extension", "");
  };
  std::string out = j.value("call_id", "") + " " + j.value("state", "") + " " +
                    party(j["from"]) + ">" + party(j["to"]);
  for (const char* key : {"queue", "status", "cause", "record", "line", "line_number"}) {
    if (j.contains(key)) out += std::string(" ") + key + "=" + j[key].get<std::string>();
  }
  return out;
}

// "cdr entire_id line line_number" of a "cdr" event.
inline std::string CdrLine(const nlohmann::json& j) {
  return "cdr " + j.value("entire_id", "") + " line=" + j.value("line", "") +
         " line_number=" + j.value("line_number", "");
}

// The detail lines of "cdr" events: "call_id status from>to started answered finished
// duration conversation record".
inline std::string DetailLine(const nlohmann::json& d) {
  auto party = [](const nlohmann::json& p) {
    return p.value("number", "") + "/" + p.value("extension", "");
  };
  return d.value("call_id", "") + " " + d.value("status", "") + " " + party(d["from"]) + ">" +
         party(d["to"]) + " " + d.value("started", "") + " " + d.value("answered", "") + " " +
         d.value("finished", "") + " " + d.value("duration", "") + " " +
         d.value("conversation", "") + " [" + d.value("record_file", "") + "] " +
         d.value("finish_cause", "") + " flow=" + d.value("call_flow", "") +
         " queue=" + d.value("queue", "") + (d.contains("voicemail") ? " vm=" + d.value("voicemail", "") : "");
}

}  // namespace pbxlink::testing
