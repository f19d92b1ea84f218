#pragma once

// JSON coding of the client boundary's records as the loopback link carries them
// (docs/wa-link.md). Byte fields travel as standard base64.

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "chats/whatsapp_client.h"

namespace chats::wa {

nlohmann::json ToJson(const Message& m);
nlohmann::json ToJson(const MessageInfo& info);
nlohmann::json ToJson(const Device& d);

// Lenient: absent keys leave zero values; a key of the wrong type fails with the decoder's text.
base::Result<Message> MessageFromJson(const nlohmann::json& j);
base::Result<MessageInfo> MessageInfoFromJson(const nlohmann::json& j);
base::Result<Device> DeviceFromJson(const nlohmann::json& j);

// The events the link reports about incoming traffic, from their event lines: a "message"
// ("info" and "message"; an error when either does not decode) and a "call-terminate".
base::Result<EvMessage> MessageEventFromJson(const nlohmann::json& j);
EvCallTerminate CallTerminateFromJson(const nlohmann::json& j);
// The time of a "timestamp" key in Unix seconds; the zero time when it is absent, not a
// number, or too far from 1970 for a Time to hold.
base::Time TimestampFromJson(const nlohmann::json& j);

std::string_view MediaTypeName(MediaType t);  // "image", "video", "audio", "document"
std::optional<MediaType> MediaTypeFromName(std::string_view name);

}  // namespace chats::wa
