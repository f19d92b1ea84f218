#include "pbxlink/model/raw_events.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace pbxlink {
namespace {

// The sizes are equal.
bool EqualsExact(std::string_view a, std::string_view b) {
  return SameBytes(a.data(), b.data(), a.size());
}

}  // namespace

base::Status AssignRawNumber(std::string_view header, std::string_view value, std::int64_t* out) {
  if (value.empty()) {
    *out = 0;
    return base::Ok();
  }
  std::int64_t v = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, v);
  if (ec != std::errc() || ptr != end) {
    return base::Fail("cannot decode \"" + std::string(value) + "\" into the number field " +
                      std::string(header));
  }
  *out = v;
  return base::Ok();
}

base::Status DecodeRawFields(const AmiEvent& ev, void* out, const RawFieldTable& fields,
                             base::Status (*assign)(void*, std::size_t, std::string_view)) {
  // Per field: the header that fills it, an exact-case match beating a case-folded one.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t count = fields.count;
  std::size_t chosen[kMaxRawFields];
  bool exact[kMaxRawFields];
  for (std::size_t f = 0; f < count; f++) {
    chosen[f] = kNone;
    exact[f] = false;
  }
  const auto& headers = ev.Headers();
  for (std::size_t h = 0; h < headers.size(); h++) {
    std::string_view name = headers[h].first;
    if (name.empty()) continue;
    const std::uint32_t key = ev.HeaderKey(h);
    // The fields whose names have the same key as this header's sit from its slot on, up to
    // the first empty slot.
    for (std::size_t i = RawFieldTable::SlotOf(key); fields.slots[i] != 0;
         i = (i + 1) % RawFieldTable::kSlots) {
      const std::size_t f = fields.slots[i] - 1u;
      if (fields.keys[f] != key) continue;
      std::string_view want = fields.names[f];
      if (want.size() != name.size()) continue;
      if (EqualsExact(want, name)) {
        chosen[f] = h;
        exact[f] = true;
      } else if (!exact[f] && HeaderNameEquals(want, name)) {
        chosen[f] = h;
      }
    }
  }
  for (std::size_t f = 0; f < count; f++) {
    if (chosen[f] == kNone) continue;
    base::Status st = assign(out, f, headers[chosen[f]].second);
    if (!st) return st;
  }
  return base::Ok();
}

std::string RawEventJson(const AmiEvent& ev) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : ev.Headers()) j[name] = value;
  return j.dump();
}

const std::array<RawField<RawEventNewchannel>, 12> RawEventNewchannel::kFields{{
    {"AccountCode", &RawEventNewchannel::AccountCode},
    {"CallerIDName", &RawEventNewchannel::CallerIDName},
    {"CallerIDNum", &RawEventNewchannel::CallerIDNum},
    {"Channel", &RawEventNewchannel::Channel},
    {"ChannelState", &RawEventNewchannel::ChannelState},
    {"ChannelStateDesc", &RawEventNewchannel::ChannelStateDesc},
    {"Context", &RawEventNewchannel::Context},
    {"Event", &RawEventNewchannel::Event},
    {"Exten", &RawEventNewchannel::Exten},
    {"Privilege", &RawEventNewchannel::Privilege},
    {"Linkedid", &RawEventNewchannel::Linkedid},
    {"Uniqueid", &RawEventNewchannel::Uniqueid},
}};

const std::array<RawField<RawEventNewstate>, 12> RawEventNewstate::kFields{{
    {"CallerIDName", &RawEventNewstate::CallerIDName},
    {"CallerIDNum", &RawEventNewstate::CallerIDNum},
    {"Channel", &RawEventNewstate::Channel},
    {"ChannelState", &RawEventNewstate::ChannelState},
    {"ChannelStateDesc", &RawEventNewstate::ChannelStateDesc},
    {"ConnectedLineName", &RawEventNewstate::ConnectedLineName},
    {"ConnectedLineNum", &RawEventNewstate::ConnectedLineNum},
    {"exten", &RawEventNewstate::exten},
    {"Event", &RawEventNewstate::Event},
    {"Privilege", &RawEventNewstate::Privilege},
    {"Linkedid", &RawEventNewstate::Linkedid},
    {"Uniqueid", &RawEventNewstate::Uniqueid},
}};

const std::array<RawField<RawEventDialBegin>, 21> RawEventDialBegin::kFields{{
    {"CallerIDName", &RawEventDialBegin::CallerIDName},
    {"CallerIDNum", &RawEventDialBegin::CallerIDNum},
    {"Channel", &RawEventDialBegin::Channel},
    {"ChannelState", &RawEventDialBegin::ChannelState},
    {"ChannelStateDesc", &RawEventDialBegin::ChannelStateDesc},
    {"ConnectedLineName", &RawEventDialBegin::ConnectedLineName},
    {"ConnectedLineNum", &RawEventDialBegin::ConnectedLineNum},
    {"Context", &RawEventDialBegin::Context},
    {"DestCallerIDName", &RawEventDialBegin::DestCallerIDName},
    {"DestCallerIDNum", &RawEventDialBegin::DestCallerIDNum},
    {"DestChannel", &RawEventDialBegin::DestChannel},
    {"DestChannelState", &RawEventDialBegin::DestChannelState},
    {"DestChannelStateDesc", &RawEventDialBegin::DestChannelStateDesc},
    {"DestConnectedLineName", &RawEventDialBegin::DestConnectedLineName},
    {"DestConnectedLineNum", &RawEventDialBegin::DestConnectedLineNum},
    {"DestContext", &RawEventDialBegin::DestContext},
    {"DestExten", &RawEventDialBegin::DestExten},
    {"DialString", &RawEventDialBegin::DialString},
    {"Event", &RawEventDialBegin::Event},
    {"Exten", &RawEventDialBegin::Exten},
    {"Linkedid", &RawEventDialBegin::Linkedid},
}};

const std::array<RawField<RawEventBridgeEnter>, 18> RawEventBridgeEnter::kFields{{
    {"BridgeCreator", &RawEventBridgeEnter::BridgeCreator},
    {"BridgeName", &RawEventBridgeEnter::BridgeName},
    {"BridgeNumChannels", &RawEventBridgeEnter::BridgeNumChannels},
    {"BridgeTechnology", &RawEventBridgeEnter::BridgeTechnology},
    {"BridgeType", &RawEventBridgeEnter::BridgeType},
    {"BridgeUniqueid", &RawEventBridgeEnter::BridgeUniqueid},
    {"BridgeVideoSourceMode", &RawEventBridgeEnter::BridgeVideoSourceMode},
    {"CallerIDName", &RawEventBridgeEnter::CallerIDName},
    {"CallerIDNum", &RawEventBridgeEnter::CallerIDNum},
    {"Channel", &RawEventBridgeEnter::Channel},
    {"ChannelState", &RawEventBridgeEnter::ChannelState},
    {"ChannelStateDesc", &RawEventBridgeEnter::ChannelStateDesc},
    {"ConnectedLineName", &RawEventBridgeEnter::ConnectedLineName},
    {"ConnectedLineNum", &RawEventBridgeEnter::ConnectedLineNum},
    {"Context", &RawEventBridgeEnter::Context},
    {"Event", &RawEventBridgeEnter::Event},
    {"Exten", &RawEventBridgeEnter::Exten},
    {"Linkedid", &RawEventBridgeEnter::Linkedid},
}};

const std::array<RawField<RawEventHangup>, 11> RawEventHangup::kFields{{
    {"CallerIDName", &RawEventHangup::CallerIDName},
    {"CallerIDNum", &RawEventHangup::CallerIDNum},
    {"Cause", &RawEventHangup::Cause},
    {"Cause-txt", &RawEventHangup::Cause_txt},
    {"Channel", &RawEventHangup::Channel},
    {"ConnectedLineName", &RawEventHangup::ConnectedLineName},
    {"ConnectedLineNum", &RawEventHangup::ConnectedLineNum},
    {"Event", &RawEventHangup::Event},
    {"Privilege", &RawEventHangup::Privilege},
    {"Linkedid", &RawEventHangup::Linkedid},
    {"Uniqueid", &RawEventHangup::Uniqueid},
}};

const std::array<RawField<RawEventHold>, 14> RawEventHold::kFields{{
    {"CallerIDName", &RawEventHold::CallerIDName},
    {"CallerIDNum", &RawEventHold::CallerIDNum},
    {"ChanVariable", &RawEventHold::ChanVariable},
    {"Channel", &RawEventHold::Channel},
    {"ChannelState", &RawEventHold::ChannelState},
    {"ChannelStateDesc", &RawEventHold::ChannelStateDesc},
    {"ConnectedLineName", &RawEventHold::ConnectedLineName},
    {"ConnectedLineNum", &RawEventHold::ConnectedLineNum},
    {"Context", &RawEventHold::Context},
    {"Event", &RawEventHold::Event},
    {"Exten", &RawEventHold::Exten},
    {"Linkedid", &RawEventHold::Linkedid},
    {"Time", &RawEventHold::Time},
    {"Uniqueid", &RawEventHold::Uniqueid},
}};

const std::array<RawField<RawEventJoin>, 12> RawEventJoin::kFields{{
    {"CallerIDName", &RawEventJoin::CallerIDName},
    {"CallerIDNum", &RawEventJoin::CallerIDNum},
    {"Channel", &RawEventJoin::Channel},
    {"ConnectedLineName", &RawEventJoin::ConnectedLineName},
    {"ConnectedLineNum", &RawEventJoin::ConnectedLineNum},
    {"Count", &RawEventJoin::Count},
    {"Event", &RawEventJoin::Event},
    {"Exten", &RawEventJoin::Exten},
    {"Position", &RawEventJoin::Position},
    {"Privilege", &RawEventJoin::Privilege},
    {"Queue", &RawEventJoin::Queue},
    {"Uniqueid", &RawEventJoin::Uniqueid},
}};

const std::array<RawField<RawEventNewCallerid>, 7> RawEventNewCallerid::kFields{{
    {"CID-CallingPres", &RawEventNewCallerid::CID_CallingPres},
    {"CallerIDName", &RawEventNewCallerid::CallerIDName},
    {"CallerIDNum", &RawEventNewCallerid::CallerIDNum},
    {"Channel", &RawEventNewCallerid::Channel},
    {"Event", &RawEventNewCallerid::Event},
    {"Privilege", &RawEventNewCallerid::Privilege},
    {"Uniqueid", &RawEventNewCallerid::Uniqueid},
}};

const std::array<RawField<RawEventBlindTransfer>, 18> RawEventBlindTransfer::kFields{{
    {"Event", &RawEventBlindTransfer::Event},
    {"Extension", &RawEventBlindTransfer::Extension},
    {"Result", &RawEventBlindTransfer::Result},
    {"Time", &RawEventBlindTransfer::Time},
    {"TransfereeCallerIDName", &RawEventBlindTransfer::TransfereeCallerIDName},
    {"TransfereeCallerIDNum", &RawEventBlindTransfer::TransfereeCallerIDNum},
    {"TransfereeChannel", &RawEventBlindTransfer::TransfereeChannel},
    {"TransfereeConnectedLineName", &RawEventBlindTransfer::TransfereeConnectedLineName},
    {"TransfereeConnectedLineNum", &RawEventBlindTransfer::TransfereeConnectedLineNum},
    {"TransfereeExten", &RawEventBlindTransfer::TransfereeExten},
    {"TransfereeLinkedid", &RawEventBlindTransfer::TransfereeLinkedid},
    {"TransfererCallerIDName", &RawEventBlindTransfer::TransfererCallerIDName},
    {"TransfererCallerIDNum", &RawEventBlindTransfer::TransfererCallerIDNum},
    {"TransfererChannel", &RawEventBlindTransfer::TransfererChannel},
    {"TransfererConnectedLineName", &RawEventBlindTransfer::TransfererConnectedLineName},
    {"TransfererConnectedLineNum", &RawEventBlindTransfer::TransfererConnectedLineNum},
    {"TransfererExten", &RawEventBlindTransfer::TransfererExten},
    {"TransfererLinkedid", &RawEventBlindTransfer::TransfererLinkedid},
}};

const std::array<RawField<RawEventPickup>, 23> RawEventPickup::kFields{{
    {"CallerIDName", &RawEventPickup::CallerIDName},
    {"CallerIDNum", &RawEventPickup::CallerIDNum},
    {"Channel", &RawEventPickup::Channel},
    {"ChannelState", &RawEventPickup::ChannelState},
    {"ChannelStateDesc", &RawEventPickup::ChannelStateDesc},
    {"ConnectedLineName", &RawEventPickup::ConnectedLineName},
    {"ConnectedLineNum", &RawEventPickup::ConnectedLineNum},
    {"Context", &RawEventPickup::Context},
    {"Event", &RawEventPickup::Event},
    {"Exten", &RawEventPickup::Exten},
    {"Linkedid", &RawEventPickup::Linkedid},
    {"TargetCallerIDName", &RawEventPickup::TargetCallerIDName},
    {"TargetCallerIDNum", &RawEventPickup::TargetCallerIDNum},
    {"TargetChannel", &RawEventPickup::TargetChannel},
    {"TargetChannelState", &RawEventPickup::TargetChannelState},
    {"TargetChannelStateDesc", &RawEventPickup::TargetChannelStateDesc},
    {"TargetConnectedLineName", &RawEventPickup::TargetConnectedLineName},
    {"TargetConnectedLineNum", &RawEventPickup::TargetConnectedLineNum},
    {"TargetContext", &RawEventPickup::TargetContext},
    {"TargetExten", &RawEventPickup::TargetExten},
    {"TargetUniqueid", &RawEventPickup::TargetUniqueid},
    {"TargetLinkedid", &RawEventPickup::TargetLinkedid},
    {"Uniqueid", &RawEventPickup::Uniqueid},
}};

const std::array<RawField<RawEventParkedCall>, 17> RawEventParkedCall::kFields{{
    {"CallerIDName", &RawEventParkedCall::CallerIDName},
    {"CallerIDNum", &RawEventParkedCall::CallerIDNum},
    {"Channel", &RawEventParkedCall::Channel},
    {"ConnectedLineName", &RawEventParkedCall::ConnectedLineName},
    {"ConnectedLineNum", &RawEventParkedCall::ConnectedLineNum},
    {"Event", &RawEventParkedCall::Event},
    {"Exten", &RawEventParkedCall::Exten},
    {"From", &RawEventParkedCall::From},
    {"Parkinglot", &RawEventParkedCall::Parkinglot},
    {"Privilege", &RawEventParkedCall::Privilege},
    {"Timeout", &RawEventParkedCall::Timeout},
    {"Uniqueid", &RawEventParkedCall::Uniqueid},
    {"ParkerDialString", &RawEventParkedCall::ParkerDialString},
    {"ParkeeCallerIDNum", &RawEventParkedCall::ParkeeCallerIDNum},
    {"ParkeeConnectedLineNum", &RawEventParkedCall::ParkeeConnectedLineNum},
    {"ParkeeChannel", &RawEventParkedCall::ParkeeChannel},
    {"ParkingSpace", &RawEventParkedCall::ParkingSpace},
}};

const std::array<RawField<RawEventUserEvent>, 10> RawEventUserEvent::kFields{{
    {"Event", &RawEventUserEvent::Event},
    {"CallerIDNum", &RawEventUserEvent::CallerIDNum},
    {"Channel", &RawEventUserEvent::Channel},
    {"Exten", &RawEventUserEvent::Exten},
    {"FROM_DID", &RawEventUserEvent::FromDid},
    {"linkedid", &RawEventUserEvent::linkedid},
    {"UserEvent", &RawEventUserEvent::UserEvent},
    {"recchan", &RawEventUserEvent::recchan},
    {"recordingfile", &RawEventUserEvent::recordingfile},
    {"vm-recordingfile", &RawEventUserEvent::VoiceMail},
}};

const std::array<RawField<RawEventMessageWaiting>, 8> RawEventMessageWaiting::kFields{{
    {"CallerIDName", &RawEventMessageWaiting::CallerIDName},
    {"CallerIDNum", &RawEventMessageWaiting::CallerIDNum},
    {"Channel", &RawEventMessageWaiting::Channel},
    {"ChannelState", &RawEventMessageWaiting::ChannelState},
    {"Context", &RawEventMessageWaiting::Context},
    {"Exten", &RawEventMessageWaiting::Exten},
    {"Linkedid", &RawEventMessageWaiting::Linkedid},
    {"Mailbox", &RawEventMessageWaiting::Mailbox},
}};

const std::array<RawField<RawEventCdr>, 22> RawEventCdr::kFields{{
    {"AMAFlags", &RawEventCdr::AMAFlags},
    {"AccountCode", &RawEventCdr::AccountCode},
    {"AnswerTime", &RawEventCdr::AnswerTime},
    {"BillableSeconds", &RawEventCdr::BillableSeconds},
    {"CallerID", &RawEventCdr::CallerID},
    {"Channel", &RawEventCdr::Channel},
    {"Destination", &RawEventCdr::Destination},
    {"DestinationChannel", &RawEventCdr::DestinationChannel},
    {"DestinationContext", &RawEventCdr::DestinationContext},
    {"Disposition", &RawEventCdr::Disposition},
    {"Duration", &RawEventCdr::Duration},
    {"EndTime", &RawEventCdr::EndTime},
    {"Event", &RawEventCdr::Event},
    {"LastApplication", &RawEventCdr::LastApplication},
    {"LastData", &RawEventCdr::LastData},
    {"Privilege", &RawEventCdr::Privilege},
    {"Source", &RawEventCdr::Source},
    {"StartTime", &RawEventCdr::StartTime},
    {"UniqueID", &RawEventCdr::UniqueID},
    {"UserField", &RawEventCdr::UserField},
    {"linkedid", &RawEventCdr::linkedid},
    {"recordingfile", &RawEventCdr::recordingfile},
}};

}  // namespace pbxlink
