#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pbxlink {

// The envelope of every command's answer.
struct Response {
  std::string Result;                         // "Success" or "Error: " and a text
  int No = 0;                                 // left out when 0
  int Total = 0;                              // left out when 0
  std::optional<nlohmann::ordered_json> Data;  // left out when absent

  std::string Json() const;
};

// {"result":"Success"}
std::string success();
// {"result":"Success","data":...}
std::string successWith(nlohmann::ordered_json data);
// One piece of a multi-piece answer: "no" of "total", with its item as "data".
std::string wrapPiece(int no, int total, nlohmann::ordered_json data);
// {"result":"Error: <error>"}
std::string wrapError(std::string_view error);

// The fixed error texts of the commands.
inline constexpr const char* errCallNotFound = "call not found";
inline constexpr const char* errCallNotParked = "call not parked";
inline constexpr const char* errCannotRegister = "cannot register RPC";
inline constexpr const char* errCannotDial = "cannot dial";
inline constexpr const char* errCannotAnswer = "cannot answer call";
inline constexpr const char* errCannotHangup = "cannot hangup call";
inline constexpr const char* errCannotRedirect = "cannot redirect call";
inline constexpr const char* errCannotAbortRedirect = "cannot abort redirection";
inline constexpr const char* errCannotHold = "cannot hold call";
inline constexpr const char* errCannotUnhold = "cannot return call from holding";
inline constexpr const char* errCannotDTMF = "cannot play dtmf";
inline constexpr const char* errCannotSpy = "cannot spy on a call";
inline constexpr const char* errCannotSpyStop = "cannot stop spy on a call";
inline constexpr const char* errCannotGetRecord = "cannot get call record path";
inline constexpr const char* errCannotListenRecord = "cannot listen call record";
inline constexpr const char* errCannotConference = "cannot create conference call";
inline constexpr const char* errCannotTransform = "cannot transform call to conference";
inline constexpr const char* errCannotInvite = "cannot invite to conference";
inline constexpr const char* errCannotKick = "cannot kick from conference";
inline constexpr const char* errCannotMute = "cannot mute conference member";
inline constexpr const char* errUnknownRedirectMethod = "unknown redirect method";
inline constexpr const char* errUnknownHolder = "unknown parked call holder";
inline constexpr const char* errUnknownSpyMethod = "unknown spy method";
inline constexpr const char* errHintNotFound = "extension not found";
inline constexpr const char* errRecordNotFound = "call record not found";
inline constexpr const char* errRoomNotFound = "conference room not found";
inline constexpr const char* errMemberNotFound = "conference member not found";
inline constexpr const char* errCommandNotFound = "command not found";
inline constexpr const char* errNothingToDial = "number has nothing to dial";
inline constexpr const char* errBadDtmf = "dtmf digits must be 1 to 64 of 0-9, *, #, A-D";
inline constexpr const char* errValueTooLong = "command value too long";

}  // namespace pbxlink
