#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "chats/device_store.h"
#include "chats/whatsapp_client.h"

namespace chats::wa {

// Where the WhatsApp service endpoint listens.
struct LinkOptions {
  std::string host;
  std::string port;
  // How long a request waits for its reply.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

// A client that speaks the loopback protocol of docs/wa-link.md (JSON lines over TCP) to
// the WhatsApp service endpoint, keeping its identity in `device`. Thread-safe; events are
// reported in order on a dispatcher thread of each connection, apart from the reader, so a
// handler may make requests of the client.
std::unique_ptr<Client> NewLinkClient(std::shared_ptr<DeviceStore> device,
                                      std::shared_ptr<Logger> log, LinkOptions options);

// One event line of the link, decoded by the types of its fields.
struct LinkEvent {
  std::string name;       // "event"
  std::uint64_t tag = 0;  // "seq": the delivery tag to acknowledge; 0 when absent
  // The client event; nothing when a field has another type or the event does not decode
  // (`error` says why). A "pair-success" gives an empty EvPairSuccess: the client reads its
  // identity from the line itself.
  std::optional<Event> event;
  std::string error;
};
LinkEvent DecodeLinkEvent(const nlohmann::json& j);

}  // namespace chats::wa
