#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {

// The request records of the commands. Missing keys leave their fields empty; unknown keys
// are ignored.

struct RequestDial {
  uni::UniversalCaller Caller;  // "from"
  std::string ToNumber;
  bool AutoAnswer = false;
  std::string CallerID;
  std::map<std::string, std::string> UserData;
};

struct RequestCall {  // answer, redirect-abort, hold, unhold
  std::string CallID;
};

struct RequestHangup {
  std::string CallID;
  uni::UniversalCaller Whom;
};

struct RequestRedirect {
  std::string CallID;
  std::string Method;
  std::string ToNumber;
  uni::UniversalCaller Whom;
};

struct RequestDtmf {
  std::string CallID;
  std::string Digit;
};

struct RequestSpy {
  std::string CallID;
  std::string Method;
  uni::UniversalCaller Spy;
  bool AutoAnswer = false;
};

struct RequestRecord {
  std::string Record;
};

struct RequestListenRecord {
  std::string Record;
  uni::UniversalCaller Listener;
  bool AutoAnswer = false;
};

struct RequestMeetingCreate {
  uni::UniversalCaller Organizer;
  bool AutoAnswer = false;
  std::vector<uni::UniversalCaller> Members;
};

struct RequestMeetingTransform {
  std::string CallID;
  uni::UniversalCaller Organizer;
};

struct RequestMeetingInvite {
  std::string Room;
  std::vector<uni::UniversalCaller> Members;
  bool AutoAnswer = false;
};

struct RequestMeetingMember {  // kick and mute
  std::string Room;
  uni::UniversalCaller Member;
  bool Status = false;
};

struct RequestMeetingDetials {
  std::string Room;
};

struct RequestDetail {
  std::string Number;
};

struct RequestHistory {
  std::string Number;
  long long Limit = 0;
};

// Decoders: the error is the decoder's description of what is wrong with the payload.
base::Result<RequestDial> decodeDial(std::string_view payload);
base::Result<RequestCall> decodeCall(std::string_view payload);
base::Result<RequestHangup> decodeHangup(std::string_view payload);
base::Result<RequestRedirect> decodeRedirect(std::string_view payload);
base::Result<RequestDtmf> decodeDtmf(std::string_view payload);
base::Result<RequestSpy> decodeSpy(std::string_view payload);
base::Result<RequestRecord> decodeRecord(std::string_view payload);
base::Result<RequestListenRecord> decodeListenRecord(std::string_view payload);
base::Result<RequestMeetingCreate> decodeMeetingCreate(std::string_view payload);
base::Result<RequestMeetingTransform> decodeMeetingTransform(std::string_view payload);
base::Result<RequestMeetingInvite> decodeMeetingInvite(std::string_view payload);
base::Result<RequestMeetingMember> decodeMeetingMember(std::string_view payload);
base::Result<RequestMeetingDetials> decodeMeetingDetails(std::string_view payload);
base::Result<RequestDetail> decodeDetail(std::string_view payload);
base::Result<RequestHistory> decodeHistory(std::string_view payload);

// The request's top-level fields as "key" = compact value, for the debug log line.
std::vector<std::pair<std::string, std::string>> requestFields(std::string_view payload);

}  // namespace pbxlink
