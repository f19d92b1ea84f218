#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/rfc3339.h"
#include "pbxlink/uni/uni_phone_event.h"
#include "pbxlink/uni/xml_writer.h"

// The records published by pbxlink and their JSON and XML forms. Every record is a plain
// value: build it, then hand it out as shared_ptr<const ...>; nothing changes it afterwards.
// Timestamps print as RFC 3339 with whole seconds in the time's own zone offset ("Z" for UTC);
// a time never set prints as 0001-01-01T00:00:00Z.
namespace pbxlink::uni {

// An empty JSON object with room for `room` members. Members sit in a vector of pairs with a
// const name, which a growing vector copies (deeply) rather than moves: with the room made
// first, filling the object copies nothing.
nlohmann::ordered_json JsonObject(std::size_t room);

// Call state texts of a call's state number.
std::string_view CallStateText(int state);
// Spy state texts of a listening call's state number.
std::string_view SpyStateText(int state);
// Meeting action texts of a conference action number.
std::string_view MeetingActionText(int action);

// A party of a call.
struct UniversalCaller {
  std::string Extension;
  std::string Number;
  std::string CallerID;  // left out when empty

  nlohmann::ordered_json ToJson() const;
  // Writes <element ext=".." number=".." [caller_id=".."]></element>.
  void AppendXml(XmlWriter& w, std::string_view element = "UniversalCaller") const;
  std::string ToXml() const;

  friend bool operator==(const UniversalCaller&, const UniversalCaller&) = default;
};

// Reads a caller from a JSON object; absent keys stay empty, a key of the wrong type fails.
base::Result<UniversalCaller> UniversalCallerFromJson(const nlohmann::json& j);

// A call's state change ("calls").
struct UniversalCallEvent : Payload {
  std::optional<base::Time> Time;  // left out when unset
  std::string Event;               // left out when empty
  std::string EntireID;
  std::string CallID;
  std::string State;
  UniversalCaller From;
  UniversalCaller To;
  // When the call began (it rang, or connected at once); left out when unknown.
  std::optional<base::Time> Started;
  std::string Status;      // left out when empty
  std::string Record;      // left out when empty
  std::string Line;        // left out when empty
  std::string LineNumber;  // left out when empty
  std::string Queue;       // left out when empty
  std::string Cause;       // left out when empty
  std::map<std::string, std::string> UserData;       // left out when empty
  std::string Key;         // left out when empty

  nlohmann::ordered_json ToJson() const override;
  void AppendJsonText(std::string* out) const override;

  // Building blocks for the records that embed this one.
  void AppendJson(nlohmann::ordered_json& j) const;
  void AppendJsonMembers(JsonTextWriter& w) const;
};

struct UniversalResponsible {
  std::string Name;
  std::string Number;

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const UniversalResponsible&, const UniversalResponsible&) = default;
};

// A call that may be intercepted: the call event's keys, then "client" and "responsible".
struct UniversalCallInterceptEvent : UniversalCallEvent {
  std::string Client;
  std::vector<UniversalResponsible> Responsible;  // null when empty

  nlohmann::ordered_json ToJson() const override;
  void AppendJsonText(std::string* out) const override;
};

// A supervisor listening to a call ("spying").
struct UniversalSpyingEvent : Payload {
  std::optional<base::Time> Time;  // left out when unset
  std::string Event;               // left out when empty
  std::string EntireID;
  std::string CallID;
  UniversalCaller From;
  UniversalCaller To;
  UniversalCaller Spy;
  std::string Action;
  std::map<std::string, std::string> UserData;  // left out when empty

  nlohmann::ordered_json ToJson() const override;
};

// An extension going on or off line ("presence"); the caller's keys sit at the top level.
struct UniversalPresenseEvent : Payload, UniversalCaller {
  base::Time Time;
  std::string Event;  // left out when empty
  bool Online = false;

  nlohmann::ordered_json ToJson() const override;
};

// A conference room started or ended ("meetings").
struct UniversalMeetingEvent : Payload {
  base::Time Time;
  std::string Event;  // left out when empty
  std::string Room;
  std::string Action;
  UniversalCaller Organizer;

  nlohmann::ordered_json ToJson() const override;

  // Building blocks for the records that embed this one.
  void AppendJson(nlohmann::ordered_json& j) const;
};

// A member's change in a conference room: the meeting keys, then "member" and "total_members".
struct UniversalMeetingEventExt : UniversalMeetingEvent {
  UniversalCaller Member;
  std::int64_t TotalMembers = 0;

  nlohmann::ordered_json ToJson() const override;
};

// One leg of a finished call.
struct UniversalCdrDetail : Payload {
  std::string Event;  // left out when empty; never in XML
  std::string CallId;
  std::string Status;
  std::string CallFlow;
  std::string Queue;
  base::Time Started;
  base::Time Answered;
  base::Time Finished;
  UniversalCaller From;
  UniversalCaller To;
  std::string Duration;      // whole seconds in decimal
  std::string Conversation;  // whole seconds in decimal
  std::string Record;        // "record_file"
  std::string Voicemail;     // left out when empty
  std::string FinishCause;

  nlohmann::ordered_json ToJson() const override;
  void AppendJsonText(std::string* out) const override;
  void AppendXml(XmlWriter& w, std::string_view element = "UniversalCdrDetail") const;
  std::string ToXml() const;

  // Building blocks for the records that embed this one.
  void AppendJson(nlohmann::ordered_json& j) const;
  void AppendJsonMembers(JsonTextWriter& w) const;
  void AppendXmlAttrs(XmlWriter& w) const;
  void AppendXmlChildren(XmlWriter& w) const;
  // Reads the detail's keys of `j` into this record.
  base::Status ReadJson(const nlohmann::json& j);
};

// Reads a detail; timestamps must be RFC 3339 texts (an empty text reads as the zero time).
base::Result<UniversalCdrDetail> UniversalCdrDetailFromJson(const nlohmann::json& j);

// The detail records of a finished call group or conference room ("cdr").
struct UniversalCdrEvent : Payload {
  std::string Event;  // left out when empty; never in XML
  std::string EntireID;
  std::vector<UniversalCdrDetail> Details;
  std::string Line;        // left out when empty
  std::string LineNumber;  // left out when empty

  nlohmann::ordered_json ToJson() const override;
  void AppendJsonText(std::string* out) const override;
  void AppendXml(XmlWriter& w, std::string_view element = "UniversalCdrEvent") const;
  std::string ToXml() const;

  // Building blocks for the records that embed this one.
  void AppendJson(nlohmann::ordered_json& j) const;
  void AppendJsonMembers(JsonTextWriter& w) const;
  void AppendXmlAttrs(XmlWriter& w) const;
  void AppendXmlChildren(XmlWriter& w) const;
  base::Status ReadJson(const nlohmann::json& j);
};

base::Result<UniversalCdrEvent> UniversalCdrEventFromJson(const nlohmann::json& j);

// Helpers shared with the records that embed the ones above.
namespace json_read {
// Copies the text at `key` into `out`; absent or null leaves `out` empty.
base::Status Text(const nlohmann::json& j, const char* key, std::string* out);
// Reads a timestamp text at `key`; absent, null or "" gives the zero time.
base::Status Timestamp(const nlohmann::json& j, const char* key, base::Time* out);
base::Status RequireObject(const nlohmann::json& j);
}  // namespace json_read

}  // namespace pbxlink::uni
