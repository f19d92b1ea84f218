#include "pbxlink/panel/panel.h"

#include <chrono>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/rfc3339.h"
#include "pbxlink/model/call.h"
#include "pbxlink/model/group.h"
#include "pbxlink/model/hint.h"
#include "pbxlink/model/model.h"
#include "pbxlink/panel/panel_assets.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink::panel {
namespace {

using nlohmann::ordered_json;

ordered_json party(const Channel& ch) {
  return ordered_json{{"extension", uni::JsonText(ch.extension)},
                      {"number", uni::JsonText(ch.number)}};
}

std::int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Panel::Panel(Model* model, bool token_required, Clock clock)
    : model_(model), token_required_(token_required), clock_(std::move(clock)) {
  if (!clock_) clock_ = systemMillis;
}

std::optional<http::PanelSource::File> Panel::Page(std::string_view name) const {
  for (const Asset& a : Assets()) {
    if (a.name == name) return File{a.content_type, a.body};
  }
  return std::nullopt;
}

// Calls that ring, talk or wait on hold, as the page shows them; calls the model keeps
// hidden or that never started are left out, as they are from the call events.
std::string Panel::StateJson() {
  ordered_json calls = ordered_json::array();
  ordered_json extensions = ordered_json::array();
  // Taken before the snapshot, so an event changed after it is newer than this time.
  const std::int64_t now = clock_();
  std::vector<std::shared_ptr<Hint>> hints;
  {
    base::ReaderMutexLock lock(&model_->mu);
    for (const auto& [id, group] : model_->groups) {
      base::ReaderMutexLock group_lock(&group->mu);
      for (const auto& call : group->calls) {
        if (call->hidden || call->state < kCallCalling || call->state > kCallOnHold) continue;
        if (!call->caller || !call->callee) continue;
        ordered_json c{{"entire_id", uni::JsonText(group->id)},
                       {"call_id", uni::JsonText(call->id)},
                       {"state", std::string(call->StringState())},
                       {"from", party(*call->caller)},
                       {"to", party(*call->callee)}};
        // The page counts the call's duration from here, not from when it was opened.
        if (!call->cdr.started.IsZero()) c["started"] = base::FormatRfc3339(call->cdr.started);
        if (!call->did.empty()) c["line_number"] = uni::JsonText(call->did);
        calls.push_back(std::move(c));
      }
    }
    for (const auto& [name, hint] : model_->hints) hints.push_back(hint);
  }
  // A hint guards itself; its name and number never change.
  for (const auto& hint : hints) {
    extensions.push_back(ordered_json{{"extension", uni::JsonText(hint->name)},
                                      {"number", uni::JsonText(hint->number)},
                                      {"online", hint->Online()},
                                      {"user_agent", uni::JsonText(hint->UserAgent())}});
  }
  ordered_json out{{"timestamp", now},
                   {"token_required", token_required_},
                   {"calls", std::move(calls)},
                   {"extensions", std::move(extensions)}};
  return out.dump();
}

}  // namespace pbxlink::panel
