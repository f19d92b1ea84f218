#include "pbxlink/uni/payloads.h"

#include <utility>

namespace pbxlink::uni {

using nlohmann::json;
using nlohmann::ordered_json;

std::string_view CallStateText(int state) {
  switch (state) {
    case 1: return "Calling";
    case 2: return "Connected";
    case 3: return "OnHold";
    case 4: return "Finished";
    default: return "Unknown";
  }
}

std::string_view SpyStateText(int state) {
  switch (state) {
    case 1: return "Joining";
    case 2: return "Joined";
    case 4: return "Leave";
    default: return "Unknown";
  }
}

std::string_view MeetingActionText(int action) {
  switch (action) {
    case 0: return "Started";
    case 1: return "Ended";
    case 2: return "MemberJoined";
    case 3: return "MemberLeave";
    case 4: return "MemberInvite";
    case 5: return "MemberTalking";
    case 6: return "MemberSilent";
    default: return "Unknown";
  }
}

ordered_json JsonObject(std::size_t room) {
  ordered_json j = ordered_json::object();
  j.get_ptr<ordered_json::object_t*>()->reserve(room);
  return j;
}

std::string JsonText(std::string_view text) {
  std::string out;
  if (ValidUtf8(text)) {
    out.assign(text);
    return out;
  }
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// The most members any payload object has.
constexpr std::size_t kMembers = 20;

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = JsonText(value);
}

void PutTime(ordered_json& j, const char* key, const std::optional<base::Time>& t) {
  if (t) j[key] = base::FormatRfc3339(*t);
}

void PutUserData(ordered_json& j, const std::map<std::string, std::string>& data) {
  if (data.empty()) return;
  ordered_json m = JsonObject(data.size());
  for (const auto& [k, v] : data) m[JsonText(k)] = JsonText(v);
  j["user_data"] = std::move(m);
}

}  // namespace

namespace json_read {

base::Status RequireObject(const json& j) {
  if (!j.is_object()) return base::Fail("cannot decode " + std::string(j.type_name()) +
                                        " into an object");
  return base::Ok();
}

base::Status Text(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!it->is_string()) {
    return base::Fail(std::string("cannot decode ") + it->type_name() + " into text \"" + key +
                      "\"");
  }
  *out = it->get<std::string>();
  return base::Ok();
}

base::Status Timestamp(const json& j, const char* key, base::Time* out) {
  std::string text;
  if (auto st = Text(j, key, &text); !st) return st;
  if (text.empty()) {
    *out = base::Time();
    return base::Ok();
  }
  auto t = base::ParseRfc3339(text);
  if (!t) return base::Fail("cannot decode \"" + std::string(key) + "\": " + t.error().message);
  *out = *t;
  return base::Ok();
}

}  // namespace json_read

// UniversalCaller

ordered_json UniversalCaller::ToJson() const {
  ordered_json j = JsonObject(3);
  j["extension"] = JsonText(Extension);
  j["number"] = JsonText(Number);
  PutIfNotEmpty(j, "caller_id", CallerID);
  return j;
}

void UniversalCaller::AppendXml(XmlWriter& w, std::string_view element) const {
  w.Open(element).Attr("ext", Extension).Attr("number", Number);
  if (!CallerID.empty()) w.Attr("caller_id", CallerID);
  w.Close(element);
}

std::string UniversalCaller::ToXml() const {
  XmlWriter w;
  AppendXml(w);
  return w.Take();
}

base::Result<UniversalCaller> UniversalCallerFromJson(const json& j) {
  if (auto st = json_read::RequireObject(j); !st) return tl::unexpected(st.error());
  UniversalCaller c;
  for (auto [key, out] : {std::pair{"extension", &c.Extension}, std::pair{"number", &c.Number},
                          std::pair{"caller_id", &c.CallerID}}) {
    if (auto st = json_read::Text(j, key, out); !st) return tl::unexpected(st.error());
  }
  return c;
}

// UniversalCallEvent and UniversalCallInterceptEvent

void UniversalCallEvent::AppendJson(ordered_json& j) const {
  PutTime(j, "time", Time);
  PutIfNotEmpty(j, "event", Event);
  j["entire_id"] = JsonText(EntireID);
  j["call_id"] = JsonText(CallID);
  j["state"] = JsonText(State);
  j["from"] = From.ToJson();
  j["to"] = To.ToJson();
  PutIfNotEmpty(j, "status", Status);
  PutIfNotEmpty(j, "record", Record);
  PutIfNotEmpty(j, "line", Line);
  PutIfNotEmpty(j, "line_number", LineNumber);
  PutIfNotEmpty(j, "queue", Queue);
  PutIfNotEmpty(j, "cause", Cause);
  PutUserData(j, UserData);
  PutIfNotEmpty(j, "key", Key);
}

ordered_json UniversalCallEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  return j;
}

ordered_json UniversalResponsible::ToJson() const {
  ordered_json j = JsonObject(2);
  j["name"] = Name;
  j["number"] = Number;
  return j;
}

ordered_json UniversalCallInterceptEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  j["client"] = JsonText(Client);
  if (Responsible.empty()) {
    j["responsible"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& r : Responsible) list.push_back(r.ToJson());
    j["responsible"] = std::move(list);
  }
  return j;
}

// UniversalSpyingEvent

ordered_json UniversalSpyingEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  PutTime(j, "time", Time);
  PutIfNotEmpty(j, "event", Event);
  j["entire_id"] = JsonText(EntireID);
  j["call_id"] = JsonText(CallID);
  j["from"] = From.ToJson();
  j["to"] = To.ToJson();
  j["spy"] = Spy.ToJson();
  j["action"] = JsonText(Action);
  PutUserData(j, UserData);
  return j;
}

// UniversalPresenseEvent

ordered_json UniversalPresenseEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  j["time"] = base::FormatRfc3339(Time);
  PutIfNotEmpty(j, "event", Event);
  j["extension"] = JsonText(Extension);
  j["number"] = JsonText(Number);
  PutIfNotEmpty(j, "caller_id", CallerID);
  j["online"] = Online;
  return j;
}

// UniversalMeetingEvent and UniversalMeetingEventExt

void UniversalMeetingEvent::AppendJson(ordered_json& j) const {
  j["time"] = base::FormatRfc3339(Time);
  PutIfNotEmpty(j, "event", Event);
  j["room"] = JsonText(Room);
  j["action"] = JsonText(Action);
  j["organizer"] = Organizer.ToJson();
}

ordered_json UniversalMeetingEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  return j;
}

ordered_json UniversalMeetingEventExt::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  j["member"] = Member.ToJson();
  j["total_members"] = TotalMembers;
  return j;
}

// UniversalCdrDetail

void UniversalCdrDetail::AppendJson(ordered_json& j) const {
  PutIfNotEmpty(j, "event", Event);
  j["call_id"] = JsonText(CallId);
  j["status"] = JsonText(Status);
  j["call_flow"] = JsonText(CallFlow);
  j["queue"] = JsonText(Queue);
  j["started"] = base::FormatRfc3339(Started);
  j["answered"] = base::FormatRfc3339(Answered);
  j["finished"] = base::FormatRfc3339(Finished);
  j["from"] = From.ToJson();
  j["to"] = To.ToJson();
  j["duration"] = JsonText(Duration);
  j["conversation"] = JsonText(Conversation);
  j["record_file"] = JsonText(Record);
  PutIfNotEmpty(j, "voicemail", Voicemail);
  j["finish_cause"] = JsonText(FinishCause);
}

ordered_json UniversalCdrDetail::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  return j;
}

void UniversalCdrDetail::AppendXmlAttrs(XmlWriter& w) const {
  w.Attr("call_id", CallId)
      .Attr("status", Status)
      .Attr("call_flow", CallFlow)
      .Attr("queue", Queue)
      .Attr("started", base::FormatRfc3339(Started))
      .Attr("answered", base::FormatRfc3339(Answered))
      .Attr("finished", base::FormatRfc3339(Finished))
      .Attr("duration", Duration)
      .Attr("conversation", Conversation)
      .Attr("record_file", Record);
  if (!Voicemail.empty()) w.Attr("voicemail", Voicemail);
  w.Attr("finish_cause", FinishCause);
}

void UniversalCdrDetail::AppendXmlChildren(XmlWriter& w) const {
  From.AppendXml(w, "from");
  To.AppendXml(w, "to");
}

void UniversalCdrDetail::AppendXml(XmlWriter& w, std::string_view element) const {
  w.Open(element);
  AppendXmlAttrs(w);
  AppendXmlChildren(w);
  w.Close(element);
}

std::string UniversalCdrDetail::ToXml() const {
  XmlWriter w;
  AppendXml(w);
  return w.Take();
}

base::Status UniversalCdrDetail::ReadJson(const json& j) {
  if (auto st = json_read::RequireObject(j); !st) return st;
  const std::pair<const char*, std::string*> texts[] = {
      {"event", &Event},           {"call_id", &CallId},
      {"status", &Status},         {"call_flow", &CallFlow},
      {"queue", &Queue},           {"duration", &Duration},
      {"conversation", &Conversation}, {"record_file", &Record},
      {"voicemail", &Voicemail},   {"finish_cause", &FinishCause},
  };
  for (const auto& [key, out] : texts) {
    if (auto st = json_read::Text(j, key, out); !st) return st;
  }
  const std::pair<const char*, base::Time*> times[] = {
      {"started", &Started}, {"answered", &Answered}, {"finished", &Finished}};
  for (const auto& [key, out] : times) {
    if (auto st = json_read::Timestamp(j, key, out); !st) return st;
  }
  const std::pair<const char*, UniversalCaller*> parties[] = {{"from", &From}, {"to", &To}};
  for (const auto& [key, out] : parties) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    auto c = UniversalCallerFromJson(*it);
    if (!c) return tl::unexpected(c.error());
    *out = std::move(*c);
  }
  return base::Ok();
}

base::Result<UniversalCdrDetail> UniversalCdrDetailFromJson(const json& j) {
  UniversalCdrDetail d;
  if (auto st = d.ReadJson(j); !st) return tl::unexpected(st.error());
  return d;
}

// UniversalCdrEvent

void UniversalCdrEvent::AppendJson(ordered_json& j) const {
  PutIfNotEmpty(j, "event", Event);
  j["entire_id"] = JsonText(EntireID);
  ordered_json details = ordered_json::array();
  details.get_ptr<ordered_json::array_t*>()->reserve(Details.size());
  for (const auto& d : Details) details.push_back(d.ToJson());
  j["details"] = std::move(details);
  PutIfNotEmpty(j, "line", Line);
  PutIfNotEmpty(j, "line_number", LineNumber);
}

ordered_json UniversalCdrEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  return j;
}

void UniversalCdrEvent::AppendXmlAttrs(XmlWriter& w) const {
  w.Attr("entire_id", EntireID);
  if (!Line.empty()) w.Attr("line", Line);
  if (!LineNumber.empty()) w.Attr("line_number", LineNumber);
}

void UniversalCdrEvent::AppendXmlChildren(XmlWriter& w) const {
  for (const auto& d : Details) d.AppendXml(w, "details");
}

void UniversalCdrEvent::AppendXml(XmlWriter& w, std::string_view element) const {
  w.Open(element);
  AppendXmlAttrs(w);
  AppendXmlChildren(w);
  w.Close(element);
}

std::string UniversalCdrEvent::ToXml() const {
  XmlWriter w;
  AppendXml(w);
  return w.Take();
}

base::Status UniversalCdrEvent::ReadJson(const json& j) {
  if (auto st = json_read::RequireObject(j); !st) return st;
  const std::pair<const char*, std::string*> texts[] = {
      {"event", &Event}, {"entire_id", &EntireID}, {"line", &Line}, {"line_number", &LineNumber}};
  for (const auto& [key, out] : texts) {
    if (auto st = json_read::Text(j, key, out); !st) return st;
  }
  Details.clear();
  auto it = j.find("details");
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail("cannot decode \"details\" into a list");
  for (const auto& item : *it) {
    auto d = UniversalCdrDetailFromJson(item);
    if (!d) return tl::unexpected(d.error());
    Details.push_back(std::move(*d));
  }
  return base::Ok();
}

base::Result<UniversalCdrEvent> UniversalCdrEventFromJson(const json& j) {
  UniversalCdrEvent e;
  if (auto st = e.ReadJson(j); !st) return tl::unexpected(st.error());
  return e;
}

}  // namespace pbxlink::uni
