#include "chats/message.h"

#include <cctype>
#include <limits>

namespace chats {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

base::Status TypeError(std::string_view key, std::string_view want) {
  return base::Fail("cannot decode \"" + std::string(key) + "\": want " + std::string(want));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

base::Status WantObject(const json& j) {
  if (j.is_null() || j.is_object()) return base::Ok();
  return base::Fail("cannot decode " + std::string(j.type_name()) + " into an object");
}

}  // namespace

namespace json_fields {

const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

base::Status Text(const json& obj, std::string_view key, std::string* out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return TypeError(key, "text");
  *out = v->get<std::string>();
  return base::Ok();
}

base::Status Flag(const json& obj, std::string_view key, bool* out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return TypeError(key, "true or false");
  *out = v->get<bool>();
  return base::Ok();
}

base::Status Int64(const json& obj, std::string_view key, std::int64_t* out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return TypeError(key, "a 64-bit integer");
    }
    *out = static_cast<std::int64_t>(u);
    return base::Ok();
  }
  if (!v->is_number_integer()) return TypeError(key, "an integer");
  *out = v->get<std::int64_t>();
  return base::Ok();
}

base::Status Uint64(const json& obj, std::string_view key, std::uint64_t* out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (v->is_number_unsigned()) {
    *out = v->get<std::uint64_t>();
    return base::Ok();
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    *out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return base::Ok();
  }
  return TypeError(key, "an unsigned integer");
}

base::Status Int(const json& obj, std::string_view key, int* out) {
  std::int64_t v = *out;
  if (auto st = Int64(obj, key, &v); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return TypeError(key, "a 32-bit integer");
  }
  *out = static_cast<int>(v);
  return base::Ok();
}

base::Status TextList(const json& v, std::string_view what, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_array()) return TypeError(what, "a list of texts");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const json& e : v) {
    if (!e.is_string()) return TypeError(what, "a list of texts");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return base::Ok();
}

base::Status Attachments(const json& obj, std::string_view key, std::vector<Attachment>* out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return TypeError(key, "a list of attachments");
  std::vector<Attachment> list;
  for (const json& e : *v) {
    if (!e.is_object() && !e.is_null()) return TypeError(key, "a list of attachments");
    Attachment a;
    if (auto st = Text(e, "content_type", &a.content_type); !st) return st;
    if (auto st = Text(e, "data", &a.data); !st) return st;
    if (auto st = Text(e, "file_name", &a.file_name); !st) return st;
    list.push_back(std::move(a));
  }
  *out = std::move(list);
  return base::Ok();
}

}  // namespace json_fields

base::Result<json> ParseJson(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

ordered_json MessageJson(const Message& m) {
  ordered_json j;
  j["type"] = m.type;
  j["timestamp"] = m.timestamp;
  j["id"] = m.id;
  j["text"] = m.text;
  j["chat_jid"] = m.chat_jid;
  j["push_name"] = m.push_name;
  j["sender_jid"] = m.sender_jid;
  j["incoming"] = m.incoming;
  if (!m.quoted_message.empty()) j["quoted_message"] = m.quoted_message;
  if (!m.media.empty()) j["media"] = m.media;
  if (!m.file_name.empty()) j["file_name"] = m.file_name;
  j["is_from_me"] = m.is_from_me;
  j["is_group"] = m.is_group;
  j["area"] = m.base.area;
  if (!m.base.module.empty()) j["module"] = m.base.module;
  return j;
}

ordered_json MessageStatusJson(const MessageStatus& s) {
  ordered_json j;
  j["id"] = s.id;
  j["status"] = s.status;
  if (s.sent_timestamp != 0) j["sent_timestamp"] = s.sent_timestamp;
  j["attempts"] = s.attempts;
  return j;
}

std::string EncodeMessage(const Message& m) { return Dump(MessageJson(m)); }
std::string EncodeMessageStatus(const MessageStatus& s) { return Dump(MessageStatusJson(s)); }

std::string EncodeQueueItem(const MessageQueueItem& item) {
  ordered_json j;
  j["id"] = item.id;
  j["remote_jid"] = item.remoteJid;
  j["text"] = item.text;
  j["timestamp"] = item.timestamp;
  ordered_json list = ordered_json::array();
  for (const Attachment& a : item.attachments) {
    list.push_back({{"content_type", a.content_type},
                    {"data", a.data},
                    {"file_name", a.file_name}});
  }
  j["attachments"] = std::move(list);
  return Dump(j);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return tl::unexpected(j.error());
  if (auto st = WantObject(*j); !st) return tl::unexpected(st.error());
  namespace f = json_fields;
  Message m;
  base::Status st;
  if (!(st = f::Text(*j, "type", &m.type)) || !(st = f::Int64(*j, "timestamp", &m.timestamp)) ||
      !(st = f::Text(*j, "id", &m.id)) || !(st = f::Text(*j, "text", &m.text)) ||
      !(st = f::Text(*j, "chat_jid", &m.chat_jid)) ||
      !(st = f::Text(*j, "push_name", &m.push_name)) ||
      !(st = f::Text(*j, "sender_jid", &m.sender_jid)) ||
      !(st = f::Flag(*j, "incoming", &m.incoming)) ||
      !(st = f::Text(*j, "quoted_message", &m.quoted_message)) ||
      !(st = f::Text(*j, "media", &m.media)) || !(st = f::Text(*j, "file_name", &m.file_name)) ||
      !(st = f::Flag(*j, "is_from_me", &m.is_from_me)) ||
      !(st = f::Flag(*j, "is_group", &m.is_group)) ||
      !(st = f::Text(*j, "area", &m.base.area)) ||
      !(st = f::Text(*j, "module", &m.base.module))) {
    return tl::unexpected(st.error());
  }
  return m;
}

base::Status DecodeMessageStatusInto(std::string_view text, MessageStatus* into) {
  auto j = ParseJson(text);
  if (!j) return tl::unexpected(j.error());
  if (auto st = WantObject(*j); !st) return st;
  namespace f = json_fields;
  MessageStatus s = *into;
  base::Status st;
  if (!(st = f::Text(*j, "id", &s.id)) || !(st = f::Text(*j, "status", &s.status)) ||
      !(st = f::Int64(*j, "sent_timestamp", &s.sent_timestamp)) ||
      !(st = f::Int(*j, "attempts", &s.attempts))) {
    return st;
  }
  *into = std::move(s);
  return base::Ok();
}

base::Result<MessageStatus> DecodeMessageStatus(std::string_view text) {
  MessageStatus s;
  if (auto st = DecodeMessageStatusInto(text, &s); !st) return tl::unexpected(st.error());
  return s;
}

base::Result<MessageQueueItem> DecodeQueueItem(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return tl::unexpected(j.error());
  if (auto st = WantObject(*j); !st) return tl::unexpected(st.error());
  namespace f = json_fields;
  MessageQueueItem item;
  base::Status st;
  if (!(st = f::Text(*j, "id", &item.id)) || !(st = f::Text(*j, "remote_jid", &item.remoteJid)) ||
      !(st = f::Text(*j, "text", &item.text)) ||
      !(st = f::Uint64(*j, "timestamp", &item.timestamp)) ||
      !(st = f::Attachments(*j, "attachments", &item.attachments))) {
    return tl::unexpected(st.error());
  }
  return item;
}

}  // namespace chats
