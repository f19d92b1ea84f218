// One request to the chats HTTP API (the request target on the first line, the body after it)
// through the route matcher and the body decoders the handlers use. A message the send route
// accepts must come back whole from the form the outgoing queue stores it in: a message that
// cannot be read back would be lost at the next start. Whatever a decoder accepts names ids that
// the store can key: none too long, and a message to send always has its id and chat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chats/http_server.h"
#include "chats/message.h"
#include "chats/store.h"

namespace {

bool sameItem(const chats::MessageQueueItem& a, const chats::MessageQueueItem& b) {
  if (a.id != b.id || a.remoteJid != b.remoteJid || a.text != b.text ||
      a.timestamp != b.timestamp || a.attachments.size() != b.attachments.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.attachments.size(); ++i) {
    const chats::Attachment& x = a.attachments[i];
    const chats::Attachment& y = b.attachments[i];
    if (x.content_type != y.content_type || x.data != y.data || x.file_name != y.file_name) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  if (auto path = chats::percentDecode(target.substr(0, target.find('?')))) {
    chats::RouteMatch m = chats::matchRoute(*path);
    const bool with_segment =
        m.route == chats::Route::kGetMedia || m.route == chats::Route::kCheckPhone;
    if (with_segment && (m.segment.empty() || m.segment.find('/') != std::string::npos)) {
      std::abort();
    }
    if (!with_segment && !m.segment.empty()) std::abort();
  }

  auto keyable = [](const std::string& id) { return id.size() <= chats::kMaxIdBytes; };
  if (auto item = chats::decodeSendMessage(body)) {
    if (item->id.empty() || item->remoteJid.empty() || !keyable(item->id)) std::abort();
    auto stored = chats::DecodeQueueItem(chats::EncodeQueueItem(*item));
    if (!stored || !sameItem(*item, *stored)) std::abort();
  }
  if (auto ids = chats::decodeSendStatus(body)) {
    for (const std::string& id : *ids) {
      if (!keyable(id)) std::abort();
    }
  }
  if (auto r = chats::decodeMarkRead(body)) {
    for (const std::string& id : r->ids) {
      if (id.size() > chats::kMaxIncomingIdBytes) std::abort();
    }
  }
  return 0;
}
