#pragma once

// Records that travel between the session, the service and the API of chats. Their JSON
// coding lives with the units that publish and store them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chats {

// One file of an outgoing message.
struct Attachment {
  std::string content_type;
  std::string data;  // standard base64, as the client sent it
  std::string file_name;
};

// One queued outgoing message.
struct MessageQueueItem {
  std::string id;  // the client's own id
  std::string remoteJid;
  std::string text;
  std::uint64_t timestamp = 0;
  std::vector<Attachment> attachments;
};

// The delivery record and the delivery event of an outgoing message.
struct MessageStatus {
  std::string id;
  std::string status;  // "queued", "sent" or "error"
  std::int64_t sent_timestamp = 0;  // left out when 0
  int attempts = 0;
};

// The service area and module every published message carries.
struct Base {
  std::string area;
  std::string module;  // left out when empty
};

// One incoming message or missed call, as published and stored.
struct Message {
  std::string type;
  std::int64_t timestamp = 0;
  std::string id;
  std::string text;
  std::string chat_jid;
  std::string push_name;
  std::string sender_jid;
  bool incoming = false;
  std::string quoted_message;  // left out when empty
  std::string media;           // left out when empty
  std::string file_name;       // left out when empty
  bool is_from_me = false;
  bool is_group = false;
  Base base;  // area and module, at the top level of the JSON after is_group
};

enum class WhatsAppEventType : std::uint8_t {
  WhatsAppEventAuthenticated = 0,
  WhatsAppEventLoggedOut = 1,
  WhatsAppEventMessage = 2,
};

// What the session hands to the service's event loop.
struct WhatsAppEvent {
  WhatsAppEventType event = WhatsAppEventType::WhatsAppEventAuthenticated;
  std::optional<Message> data;  // the message of kind 2
  std::optional<std::string> err;  // no producer fills it
  // The link's delivery tag of the event behind a message (0: none); acknowledged once the
  // message is stored, so that the service delivers it again otherwise.
  std::uint64_t ack = 0;
};

}  // namespace chats
