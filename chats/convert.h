#pragma once

// The incoming side of chats: what the WhatsApp client reports as a message or a terminated
// call, turned into the flat Message the service publishes and stores. Plain functions over
// values; no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chats/records.h"
#include "chats/whatsapp_client.h"

namespace chats {

// The Message of an incoming message event; nothing for status updates, kinds the service
// does not handle (sticker, reaction, poll, ...) and a message without chat and sender.
std::optional<Message> convertMessageEvent(const wa::EvMessage& ev);
// The missed-call Message of a terminated call; nothing unless the call timed out.
std::optional<Message> convertCallEvent(const wa::EvCallTerminate& ev);

// Converters of the single kinds. Each fills `type`, `text` and, for media, `media` and
// `file_name`.
Message getImageMessage(const wa::ImageMessage& m);
Message getAudioMessage(const wa::AudioMessage& m);
Message getDocumentMessage(const wa::DocumentMessage& m);
Message getVideoMessage(const wa::VideoMessage& m);
Message getExtendedTextMessage(const wa::ExtendedTextMessage& m);
Message getContactMessage(const wa::ContactMessage& m);

// The text of the message a reply quotes; empty for kinds without one.
std::string getQuotedText(const wa::Message& quoted);
// The media string of a downloadable message: its MediaInfo as JSON, in standard base64.
std::string getMediaInfo(const std::string& mime_type, const wa::MediaFields& media);
// "Голосовое сообщение (00:07)" for a voice note of 7 seconds.
std::string getAudioText(const wa::AudioMessage& m);
// "00:07", "01:05", "01:02:05".
std::string timeFormat(std::uint64_t seconds);
// Name, address and "N55.750000, E37.616700", one a line.
std::string getLocationText(const wa::LocationMessage& m);
// The FN, ADR, TEL and EMAIL lines of a vCard as "NAME: value", one a line.
std::string getVcardInfo(std::string_view vcard);
// A JID without the agent and device parts a device JID carries: "7900.0:12@s.whatsapp.net"
// gives "7900@s.whatsapp.net"; any other text comes back as it is.
std::string extractJid(std::string_view jid);

}  // namespace chats
