#pragma once

// The JSON forms of the records chats keeps and publishes (chats/records.h): incoming
// messages, outgoing queue items and their delivery state. Plain functions; no shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "chats/records.h"

namespace chats {

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusSent = "sent";
inline constexpr std::string_view kStatusError = "error";

// JSON texts. Invalid UTF-8 in a text is written as U+FFFD rather than failing.
std::string EncodeMessage(const Message& m);
std::string EncodeMessageStatus(const MessageStatus& s);
std::string EncodeQueueItem(const MessageQueueItem& item);
nlohmann::ordered_json MessageJson(const Message& m);
nlohmann::ordered_json MessageStatusJson(const MessageStatus& s);

// Decoding. Keys are matched exactly and then without regard to case; unknown keys are
// passed over; a key of the wrong type, or text that is not JSON, fails with a message that
// names the problem. `null` leaves a field as it was.
base::Result<Message> DecodeMessage(std::string_view text);
base::Result<MessageStatus> DecodeMessageStatus(std::string_view text);
// Decodes over `into`, keeping the values of keys the text does not carry.
base::Status DecodeMessageStatusInto(std::string_view text, MessageStatus* into);
base::Result<MessageQueueItem> DecodeQueueItem(std::string_view text);
// Parses JSON text, turning the parser's exception into an error.
base::Result<nlohmann::json> ParseJson(std::string_view text);

// Helpers shared with the request decoders of the HTTP API.
namespace json_fields {
// The member of `obj` named `key` (exactly, else without regard to case), or null.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);
base::Status Text(const nlohmann::json& obj, std::string_view key, std::string* out);
base::Status Flag(const nlohmann::json& obj, std::string_view key, bool* out);
base::Status Int64(const nlohmann::json& obj, std::string_view key, std::int64_t* out);
base::Status Uint64(const nlohmann::json& obj, std::string_view key, std::uint64_t* out);
base::Status Int(const nlohmann::json& obj, std::string_view key, int* out);
base::Status TextList(const nlohmann::json& v, std::string_view what, std::vector<std::string>* out);
base::Status Attachments(const nlohmann::json& obj, std::string_view key,
                         std::vector<Attachment>* out);
}  // namespace json_fields

}  // namespace chats
