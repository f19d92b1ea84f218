#include "pbxlink/history/records.h"

#include <utility>

namespace pbxlink::history {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json QueueMember::ToJson() const {
  ordered_json j = uni::JsonObject(4);
  j["number"] = uni::JsonText(Number);
  j["status"] = Status;
  j["calls_taken"] = CallsTaken;
  j["last_call"] = base::FormatRfc3339Nano(LastCall);
  return j;
}

void QueueMember::AppendXml(uni::XmlWriter& w) const {
  w.Open("member")
      .Attr("number", Number)
      .Attr("status", std::to_string(Status))
      .Attr("calls_taken", std::to_string(CallsTaken))
      .Attr("last_call", base::FormatRfc3339Nano(LastCall))
      .Close("member");
}

ordered_json QueueStatus::ToJson() const {
  ordered_json members = ordered_json::array();
  for (const auto& m : Members) members.push_back(m.ToJson());
  ordered_json j = uni::JsonObject(2);
  j["name"] = uni::JsonText(Name);
  j["member"] = std::move(members);
  return j;
}

void QueueStatus::AppendXml(uni::XmlWriter& w) const {
  w.Open("queue_status").Attr("name", Name);
  for (const auto& m : Members) m.AppendXml(w);
  w.Close("queue_status");
}

ordered_json Record::ToJson() const {
  ordered_json j = uni::JsonObject(10);
  j["no"] = uni::JsonText(No);
  AppendJson(j);
  if (!QueueStatus.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& q : QueueStatus) list.push_back(q.ToJson());
    j["queue_status"] = std::move(list);
  }
  return j;
}

void Record::AppendJsonText(std::string* out) const {
  if (!QueueStatus.empty()) {  // only in records served, never in those written
    uni::Payload::AppendJsonText(out);
    return;
  }
  uni::JsonTextWriter w(out);
  w.BeginObject();
  w.Key("no");
  w.Text(No);
  AppendJsonMembers(w);
  w.EndObject();
}

void Record::AppendXml(uni::XmlWriter& w) const {
  w.Open("history_record").Attr("no", No);
  AppendXmlAttrs(w);
  AppendXmlChildren(w);
  for (const auto& q : QueueStatus) q.AppendXml(w);
  w.Close("history_record");
}

std::string Record::ToXml() const {
  uni::XmlWriter w;
  AppendXml(w);
  return w.Take();
}

base::Result<Record> RecordFromJson(const json& j) {
  Record r;
  if (auto st = r.ReadJson(j); !st) return tl::unexpected(st.error());
  if (auto st = uni::json_read::Text(j, "no", &r.No); !st) return tl::unexpected(st.error());
  return r;
}

void Detail::AppendXml(uni::XmlWriter& w) const {
  uni::UniversalCdrDetail::AppendXml(w, "history_detail");
}

std::string Detail::ToXml() const {
  uni::XmlWriter w;
  AppendXml(w);
  return w.Take();
}

base::Result<Detail> DetailFromJson(const json& j) {
  auto d = uni::UniversalCdrDetailFromJson(j);
  if (!d) return tl::unexpected(d.error());
  return Detail(std::move(*d));
}

}  // namespace pbxlink::history
