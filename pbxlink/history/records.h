#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/rfc3339.h"
#include "pbxlink/uni/payloads.h"
#include "pbxlink/uni/xml_writer.h"

// The records of the call history: what the database stores and what the history API serves.
// Plain values; not thread-safe to change, safe to read from many threads once built.
namespace pbxlink::history {

// One member of a queue as seen after a call.
struct QueueMember {
  std::string Number;
  std::int64_t Status = 0;  // the PBX's device status code
  std::int64_t CallsTaken = 0;
  base::Time LastCall;  // written with fractional seconds when they are not zero

  nlohmann::ordered_json ToJson() const;
  void AppendXml(uni::XmlWriter& w) const;
};

// The members of one queue after a call; also published as the "queue.status" payload.
struct QueueStatus : uni::Payload {
  std::string Name;
  std::string EntireID;  // the call it belongs to; never written
  std::vector<QueueMember> Members;

  nlohmann::ordered_json ToJson() const override;
  void AppendXml(uni::XmlWriter& w) const;
};

// A whole call: its CDR event as published, numbered by the database.
struct Record : uni::UniversalCdrEvent {
  std::string No;
  // Never stored; filled from the queue status cache when records are served.
  std::vector<history::QueueStatus> QueueStatus;

  nlohmann::ordered_json ToJson() const override;
  void AppendJsonText(std::string* out) const override;
  void AppendXml(uni::XmlWriter& w) const;
  std::string ToXml() const;
};

base::Result<Record> RecordFromJson(const nlohmann::json& j);

// One leg of a call as seen by one user.
struct Detail : uni::UniversalCdrDetail {
  Detail() = default;
  explicit Detail(uni::UniversalCdrDetail d) : uni::UniversalCdrDetail(std::move(d)) {}

  void AppendXml(uni::XmlWriter& w) const;
  std::string ToXml() const;
};

base::Result<Detail> DetailFromJson(const nlohmann::json& j);

}  // namespace pbxlink::history
