#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "pbxlink/ami/ami_event.h"

namespace pbxlink {

// How one field of a raw event record is filled: from the header of this name, matched
// without regard to case (an exact match wins over one that differs in case; of repeated
// headers the last wins). A field is text, or a decimal integer that must parse.
template <class R>
struct RawField {
  std::string_view header;
  std::string R::*text = nullptr;
  std::int64_t R::*number = nullptr;
};

inline constexpr std::size_t kMaxRawFields = 64;

base::Status AssignRawNumber(std::string_view header, std::string_view value, std::int64_t* out);

// Fills `out` from the event's headers by its table (R::kFields); headers without a field
// are ignored and a missing header leaves its field as it was. Fails when a number field
// does not hold a decimal integer.
// The header names of a record's fields, placed by AmiEvent::KeyOf in an open-addressed table,
// so that each header of an event finds the field it fills in about one probe.
struct RawFieldTable {
  static constexpr std::size_t kSlots = 2 * kMaxRawFields;  // a power of two
  std::array<std::string_view, kMaxRawFields> names{};
  std::array<std::uint32_t, kMaxRawFields> keys{};
  std::array<std::uint8_t, kSlots> slots{};  // a field's index + 1; 0 when empty
  std::size_t count = 0;

  static std::size_t SlotOf(std::uint32_t key) {
    return static_cast<std::uint32_t>(key * 2654435761u) >> 25;  // the top 7 bits
  }
  void Add(std::string_view name) {
    names[count] = name;
    keys[count] = AmiEvent::KeyOf(name);
    std::size_t i = SlotOf(keys[count]);
    while (slots[i] != 0) i = (i + 1) % kSlots;
    slots[i] = static_cast<std::uint8_t>(++count);
  }
};
static_assert(RawFieldTable::kSlots == 128);

base::Status DecodeRawFields(const AmiEvent& ev, void* out, const RawFieldTable& fields,
                             base::Status (*assign)(void*, std::size_t, std::string_view));

template <class R>
base::Status DecodeRawEvent(const AmiEvent& ev, R* out) {
  constexpr std::size_t n = std::tuple_size_v<decltype(R::kFields)>;
  static_assert(n <= kMaxRawFields);
  static const RawFieldTable kTable = [] {
    RawFieldTable t;
    for (std::size_t i = 0; i < n; i++) t.Add(R::kFields[i].header);
    return t;
  }();
  return DecodeRawFields(
      ev, out, kTable,
      [](void* rec, std::size_t i, std::string_view value) -> base::Status {
        const RawField<R>& f = R::kFields[i];
        R* r = static_cast<R*>(rec);
        if (f.text != nullptr) {
          (r->*f.text).assign(value);
          return base::Ok();
        }
        return AssignRawNumber(f.header, value, &(r->*f.number));
      });
}

// The event's headers as one JSON object of text values, for failure logs.
std::string RawEventJson(const AmiEvent& ev);

struct RawEventNewchannel {
  std::string AccountCode, CallerIDName, CallerIDNum, Channel, ChannelState, ChannelStateDesc, Context, Event, Exten, Privilege, Linkedid, Uniqueid;
  static const std::array<RawField<RawEventNewchannel>, 12> kFields;
};

struct RawEventNewstate {
  std::string CallerIDName, CallerIDNum, Channel, ChannelState, ChannelStateDesc, ConnectedLineName, ConnectedLineNum, exten, Event, Privilege, Linkedid, Uniqueid;
  static const std::array<RawField<RawEventNewstate>, 12> kFields;
};

struct RawEventDialBegin {
  std::string CallerIDName, CallerIDNum, Channel, ChannelState, ChannelStateDesc, ConnectedLineName, ConnectedLineNum, Context, DestCallerIDName, DestCallerIDNum, DestChannel, DestChannelState, DestChannelStateDesc, DestConnectedLineName, DestConnectedLineNum, DestContext, DestExten, DialString, Event, Exten, Linkedid;
  static const std::array<RawField<RawEventDialBegin>, 21> kFields;
};

struct RawEventBridgeEnter {
  std::string BridgeCreator, BridgeName, BridgeNumChannels, BridgeTechnology, BridgeType, BridgeUniqueid, BridgeVideoSourceMode, CallerIDName, CallerIDNum, Channel, ChannelState, ChannelStateDesc, ConnectedLineName, ConnectedLineNum, Context, Event, Exten, Linkedid;
  static const std::array<RawField<RawEventBridgeEnter>, 18> kFields;
};
using RawEventBridgeLeave = RawEventBridgeEnter;

struct RawEventHangup {
  std::string CallerIDName, CallerIDNum, Cause, Cause_txt, Channel, ConnectedLineName, ConnectedLineNum, Event, Privilege, Linkedid, Uniqueid;
  static const std::array<RawField<RawEventHangup>, 11> kFields;
};

struct RawEventHold {
  std::string CallerIDName, CallerIDNum, ChanVariable, Channel, ChannelState, ChannelStateDesc, ConnectedLineName, ConnectedLineNum, Context, Event, Exten, Linkedid, Time, Uniqueid;
  static const std::array<RawField<RawEventHold>, 14> kFields;
};

struct RawEventJoin {
  std::string CallerIDName, CallerIDNum, Channel, ConnectedLineName, ConnectedLineNum, Count, Event, Exten, Position, Privilege, Queue, Uniqueid;
  static const std::array<RawField<RawEventJoin>, 12> kFields;
};

struct RawEventNewCallerid {
  std::string CID_CallingPres, CallerIDName, CallerIDNum, Channel, Event, Privilege, Uniqueid;
  static const std::array<RawField<RawEventNewCallerid>, 7> kFields;
};

struct RawEventBlindTransfer {
  std::string Event, Extension, Result, Time, TransfereeCallerIDName, TransfereeCallerIDNum, TransfereeChannel, TransfereeConnectedLineName, TransfereeConnectedLineNum, TransfereeExten, TransfereeLinkedid, TransfererCallerIDName, TransfererCallerIDNum, TransfererChannel, TransfererConnectedLineName, TransfererConnectedLineNum, TransfererExten, TransfererLinkedid;
  static const std::array<RawField<RawEventBlindTransfer>, 18> kFields;
};

struct RawEventPickup {
  std::string CallerIDName, CallerIDNum, Channel, ChannelState, ChannelStateDesc, ConnectedLineName, ConnectedLineNum, Context, Event, Exten, Linkedid, TargetCallerIDName, TargetCallerIDNum, TargetChannel, TargetChannelState, TargetChannelStateDesc, TargetConnectedLineName, TargetConnectedLineNum, TargetContext, TargetExten, TargetUniqueid, TargetLinkedid, Uniqueid;
  static const std::array<RawField<RawEventPickup>, 23> kFields;
};

struct RawEventParkedCall {
  std::string CallerIDName, CallerIDNum, Channel, ConnectedLineName, ConnectedLineNum, Event, Exten, From, Parkinglot, Privilege, Timeout, Uniqueid, ParkerDialString, ParkeeCallerIDNum, ParkeeConnectedLineNum, ParkeeChannel, ParkingSpace;
  static const std::array<RawField<RawEventParkedCall>, 17> kFields;
};

struct RawEventUserEvent {
  std::string Event, CallerIDNum, Channel, Exten, FromDid, linkedid, UserEvent, recchan, recordingfile, VoiceMail;
  static const std::array<RawField<RawEventUserEvent>, 10> kFields;
};

struct RawEventMessageWaiting {
  std::string CallerIDName, CallerIDNum, Channel, ChannelState, Context, Exten, Linkedid, Mailbox;
  static const std::array<RawField<RawEventMessageWaiting>, 8> kFields;
};

struct RawEventCdr {
  std::string AMAFlags, AccountCode, AnswerTime, BillableSeconds, CallerID, Channel, Destination, DestinationChannel, DestinationContext, Disposition, Duration, EndTime, Event, LastApplication, LastData, Privilege, Source, StartTime, UniqueID, UserField, linkedid, recordingfile;
  static const std::array<RawField<RawEventCdr>, 22> kFields;
};

}  // namespace pbxlink
