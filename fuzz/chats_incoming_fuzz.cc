// One event line of the WhatsApp link through the link's event decoder (any event: a field
// of another type must give an ignored event, never an exception), then a "message" or
// "call-terminate" through the incoming converters, and the message that comes out through
// the JSON it is published and stored as. What is stored must read back as what was
// published.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chats/convert.h"
#include "chats/message.h"
#include "chats/wa_json.h"
#include "chats/wa_link.h"

namespace {

bool sameMessage(const chats::Message& a, const chats::Message& b) {
  return a.type == b.type && a.timestamp == b.timestamp && a.id == b.id && a.text == b.text &&
         a.chat_jid == b.chat_jid && a.push_name == b.push_name &&
         a.sender_jid == b.sender_jid && a.incoming == b.incoming &&
         a.quoted_message == b.quoted_message && a.media == b.media &&
         a.file_name == b.file_name && a.is_from_me == b.is_from_me && a.is_group == b.is_group;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return 0;
  chats::wa::LinkEvent decoded = chats::wa::DecodeLinkEvent(j);
  if (decoded.event.has_value() == !decoded.error.empty()) std::abort();
  auto name = j.find("event");
  if (name == j.end() || !name->is_string()) return 0;

  std::optional<chats::Message> m;
  if (*name == "message") {
    auto ev = chats::wa::MessageEventFromJson(j);
    if (!ev) return 0;
    m = chats::convertMessageEvent(*ev);
  } else if (*name == "call-terminate") {
    m = chats::convertCallEvent(chats::wa::CallTerminateFromJson(j));
  }
  if (!m) return 0;

  const std::string text = chats::EncodeMessage(*m);
  auto back = chats::DecodeMessage(text);
  if (!back || !sameMessage(*m, *back)) std::abort();
  return 0;
}
