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

// The members of a record, written into a tree. The records sent at every call change
// list their members once, as a template over this and TextMembers, so that the tree and
// the text always agree.
class TreeMembers {
 public:
  explicit TreeMembers(ordered_json& j) : j_(j) {}
  void Text(const char* key, const std::string& v) { j_[key] = JsonText(v); }
  void TextIfNotEmpty(const char* key, const std::string& v) { PutIfNotEmpty(j_, key, v); }
  void Time(const char* key, const base::Time& t) { j_[key] = base::FormatRfc3339(t); }
  void TimeIfSet(const char* key, const std::optional<base::Time>& t) { PutTime(j_, key, t); }
  void Caller(const char* key, const UniversalCaller& c) { j_[key] = c.ToJson(); }
  void UserData(const std::map<std::string, std::string>& data) { PutUserData(j_, data); }
  void Details(const char* key, const std::vector<UniversalCdrDetail>& details) {
    ordered_json list = ordered_json::array();
    list.get_ptr<ordered_json::array_t*>()->reserve(details.size());
    for (const auto& d : details) list.push_back(d.ToJson());
    j_[key] = std::move(list);
  }

 private:
  ordered_json& j_;
};

// The same members written straight as compact JSON text.
class TextMembers {
 public:
  explicit TextMembers(JsonTextWriter& w) : w_(w) {}
  void Text(const char* key, const std::string& v) {
    w_.Key(key);
    w_.Text(v);
  }
  void TextIfNotEmpty(const char* key, const std::string& v) {
    if (!v.empty()) Text(key, v);
  }
  void Time(const char* key, const base::Time& t) {
    w_.Key(key);
    w_.Text(base::FormatRfc3339(t));
  }
  void TimeIfSet(const char* key, const std::optional<base::Time>& t) {
    if (t) Time(key, *t);
  }
  void Caller(const char* key, const UniversalCaller& c);
  void UserData(const std::map<std::string, std::string>& data) {
    if (data.empty()) return;
    w_.Key("user_data");
    w_.BeginObject();
    for (const auto& [k, v] : data) {
      w_.Key(k);
      w_.Text(v);
    }
    w_.EndObject();
  }
  void Details(const char* key, const std::vector<UniversalCdrDetail>& details) {
    w_.Key(key);
    w_.BeginArray();
    for (const auto& d : details) {
      w_.BeginObject();
      d.AppendJsonMembers(w_);
      w_.EndObject();
    }
    w_.EndArray();
  }

 private:
  JsonTextWriter& w_;
};

template <class Out>
void callerMembers(const UniversalCaller& c, Out& o) {
  o.Text("extension", c.Extension);
  o.Text("number", c.Number);
  o.TextIfNotEmpty("caller_id", c.CallerID);
}

void TextMembers::Caller(const char* key, const UniversalCaller& c) {
  w_.Key(key);
  w_.BeginObject();
  callerMembers(c, *this);
  w_.EndObject();
}

template <class Out>
void callMembers(const UniversalCallEvent& e, Out& o) {
  o.TimeIfSet("time", e.Time);
  o.TextIfNotEmpty("event", e.Event);
  o.Text("entire_id", e.EntireID);
  o.Text("call_id", e.CallID);
  o.Text("state", e.State);
  o.Caller("from", e.From);
  o.Caller("to", e.To);
  o.TimeIfSet("started", e.Started);
  o.TextIfNotEmpty("status", e.Status);
  o.TextIfNotEmpty("record", e.Record);
  o.TextIfNotEmpty("line", e.Line);
  o.TextIfNotEmpty("line_number", e.LineNumber);
  o.TextIfNotEmpty("queue", e.Queue);
  o.TextIfNotEmpty("cause", e.Cause);
  o.UserData(e.UserData);
  o.TextIfNotEmpty("key", e.Key);
}

template <class Out>
void detailMembers(const UniversalCdrDetail& d, Out& o) {
  o.TextIfNotEmpty("event", d.Event);
  o.Text("call_id", d.CallId);
  o.Text("status", d.Status);
  o.Text("call_flow", d.CallFlow);
  o.Text("queue", d.Queue);
  o.Time("started", d.Started);
  o.Time("answered", d.Answered);
  o.Time("finished", d.Finished);
  o.Caller("from", d.From);
  o.Caller("to", d.To);
  o.Text("duration", d.Duration);
  o.Text("conversation", d.Conversation);
  o.Text("record_file", d.Record);
  o.TextIfNotEmpty("voicemail", d.Voicemail);
  o.Text("finish_cause", d.FinishCause);
}

template <class Out>
void cdrMembers(const UniversalCdrEvent& e, Out& o) {
  o.TextIfNotEmpty("event", e.Event);
  o.Text("entire_id", e.EntireID);
  o.Details("details", e.Details);
  o.TextIfNotEmpty("line", e.Line);
  o.TextIfNotEmpty("line_number", e.LineNumber);
}

// `record`'s members as one JSON object's text.
template <class Record>
void appendObjectText(std::string* out, const Record& record) {
  JsonTextWriter w(out);
  w.BeginObject();
  record.AppendJsonMembers(w);
  w.EndObject();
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
  TreeMembers o(j);
  callerMembers(*this, o);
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
  TreeMembers o(j);
  callMembers(*this, o);
}

void UniversalCallEvent::AppendJsonMembers(JsonTextWriter& w) const {
  TextMembers o(w);
  callMembers(*this, o);
}

ordered_json UniversalCallEvent::ToJson() const {
  ordered_json j = JsonObject(kMembers);
  AppendJson(j);
  return j;
}

void UniversalCallEvent::AppendJsonText(std::string* out) const { appendObjectText(out, *this); }

ordered_json UniversalResponsible::ToJson() const {
  ordered_json j = JsonObject(2);
  j["name"] = Name;
  j["number"] = Number;
  return j;
}

// One offer per incoming call: the tree's text, as every record that is not sent at each
// call change.
void UniversalCallInterceptEvent::AppendJsonText(std::string* out) const {
  Payload::AppendJsonText(out);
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
  TreeMembers o(j);
  detailMembers(*this, o);
}

void UniversalCdrDetail::AppendJsonMembers(JsonTextWriter& w) const {
  TextMembers o(w);
  detailMembers(*this, o);
}

void UniversalCdrDetail::AppendJsonText(std::string* out) const { appendObjectText(out, *this); }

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
  TreeMembers o(j);
  cdrMembers(*this, o);
}

void UniversalCdrEvent::AppendJsonMembers(JsonTextWriter& w) const {
  TextMembers o(w);
  cdrMembers(*this, o);
}

void UniversalCdrEvent::AppendJsonText(std::string* out) const { appendObjectText(out, *this); }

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
