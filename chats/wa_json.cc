#include "chats/wa_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "base/base64.h"

namespace chats::wa {
namespace {

using nlohmann::json;

// Raises a decoder-style error for a byte field that is not base64.
std::string bytes(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  auto out = base::Base64Decode(it->get<std::string>());
  if (!out) throw std::invalid_argument(std::string("field ") + key + " is not base64");
  return *out;
}

// The value of `v` as a T. A fraction given for an integer field is cut to its whole part, as
// long as that fits the field; one that does not is an error, not a conversion.
template <class T>
T value(const json& v, const char* key) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
            d < std::ldexp(1.0, std::numeric_limits<T>::digits))) {
        throw std::invalid_argument(std::string("field ") + key + " is out of range");
      }
    }
  }
  return v.get<T>();
}

template <class T>
void get(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) *out = value<T>(*it, key);
}

template <class T>
void getOpt(const json& j, const char* key, std::optional<T>* out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) *out = value<T>(*it, key);
}

json media(const MediaFields& m) {
  json j;
  j["url"] = m.URL;
  j["direct_path"] = m.DirectPath;
  j["media_key"] = base::Base64Encode(m.MediaKey);
  j["mimetype"] = m.Mimetype;
  j["file_enc_sha256"] = base::Base64Encode(m.FileEncSHA256);
  j["file_sha256"] = base::Base64Encode(m.FileSHA256);
  j["file_length"] = m.FileLength;
  return j;
}

void media(const json& j, MediaFields* m) {
  get(j, "url", &m->URL);
  get(j, "direct_path", &m->DirectPath);
  m->MediaKey = bytes(j, "media_key");
  get(j, "mimetype", &m->Mimetype);
  m->FileEncSHA256 = bytes(j, "file_enc_sha256");
  m->FileSHA256 = bytes(j, "file_sha256");
  get(j, "file_length", &m->FileLength);
}

template <class T>
void putOpt(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

Message decode(const json& j);

json encode(const Message& m) {
  json j = json::object();
  if (m.Conversation) j["conversation"] = *m.Conversation;
  if (m.ExtendedText) {
    json e;
    e["text"] = m.ExtendedText->Text;
    if (m.ExtendedText->Context) {
      const ContextInfo& c = *m.ExtendedText->Context;
      json cj;
      cj["stanza_id"] = c.StanzaID;
      cj["participant"] = c.Participant;
      if (c.QuotedMessage) cj["quoted_message"] = encode(*c.QuotedMessage);
      e["context_info"] = cj;
    }
    j["extended_text"] = e;
  }
  if (m.Image) {
    json e = media(*m.Image);
    e["caption"] = m.Image->Caption;
    e["jpeg_thumbnail"] = base::Base64Encode(m.Image->JPEGThumbnail);
    e["width"] = m.Image->Width;
    e["height"] = m.Image->Height;
    j["image"] = e;
  }
  if (m.Audio) {
    json e = media(*m.Audio);
    putOpt(e, "seconds", m.Audio->Seconds);
    e["ptt"] = m.Audio->PTT;
    j["audio"] = e;
  }
  if (m.Document) {
    json e = media(*m.Document);
    e["caption"] = m.Document->Caption;
    e["title"] = m.Document->Title;
    e["file_name"] = m.Document->FileName;
    j["document"] = e;
  }
  if (m.Video) {
    json e = media(*m.Video);
    e["caption"] = m.Video->Caption;
    putOpt(e, "seconds", m.Video->Seconds);
    j["video"] = e;
  }
  if (m.Location) {
    json e;
    e["name"] = m.Location->Name;
    e["address"] = m.Location->Address;
    putOpt(e, "degrees_latitude", m.Location->DegreesLatitude);
    putOpt(e, "degrees_longitude", m.Location->DegreesLongitude);
    j["location"] = e;
  }
  if (m.Contact) {
    json e;
    e["display_name"] = m.Contact->DisplayName;
    putOpt(e, "vcard", m.Contact->Vcard);
    j["contact"] = e;
  }
  if (m.Product) j["product"] = {{"title", m.Product->Title}, {"url", m.Product->URL}};
  if (m.Sticker) j["sticker"] = media(*m.Sticker);
  if (m.Reaction) j["reaction"] = {{"text", m.Reaction->Text}, {"target_id", m.Reaction->TargetID}};
  if (m.Poll) j["poll"] = {{"name", m.Poll->Name}, {"options", m.Poll->Options}};
  return j;
}

Message decode(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("message is not an object");
  Message m;
  getOpt(j, "conversation", &m.Conversation);
  if (auto it = j.find("extended_text"); it != j.end()) {
    ExtendedTextMessage e;
    get(*it, "text", &e.Text);
    if (auto c = it->find("context_info"); c != it->end()) {
      ContextInfo ci;
      get(*c, "stanza_id", &ci.StanzaID);
      get(*c, "participant", &ci.Participant);
      if (auto q = c->find("quoted_message"); q != c->end() && !q->is_null()) {
        ci.QuotedMessage = std::make_shared<Message>(decode(*q));
      }
      e.Context = std::move(ci);
    }
    m.ExtendedText = std::move(e);
  }
  if (auto it = j.find("image"); it != j.end()) {
    ImageMessage e;
    media(*it, &e);
    get(*it, "caption", &e.Caption);
    e.JPEGThumbnail = bytes(*it, "jpeg_thumbnail");
    get(*it, "width", &e.Width);
    get(*it, "height", &e.Height);
    m.Image = std::move(e);
  }
  if (auto it = j.find("audio"); it != j.end()) {
    AudioMessage e;
    media(*it, &e);
    getOpt(*it, "seconds", &e.Seconds);
    get(*it, "ptt", &e.PTT);
    m.Audio = std::move(e);
  }
  if (auto it = j.find("document"); it != j.end()) {
    DocumentMessage e;
    media(*it, &e);
    get(*it, "caption", &e.Caption);
    get(*it, "title", &e.Title);
    get(*it, "file_name", &e.FileName);
    m.Document = std::move(e);
  }
  if (auto it = j.find("video"); it != j.end()) {
    VideoMessage e;
    media(*it, &e);
    get(*it, "caption", &e.Caption);
    getOpt(*it, "seconds", &e.Seconds);
    m.Video = std::move(e);
  }
  if (auto it = j.find("location"); it != j.end()) {
    LocationMessage e;
    get(*it, "name", &e.Name);
    get(*it, "address", &e.Address);
    getOpt(*it, "degrees_latitude", &e.DegreesLatitude);
    getOpt(*it, "degrees_longitude", &e.DegreesLongitude);
    m.Location = std::move(e);
  }
  if (auto it = j.find("contact"); it != j.end()) {
    ContactMessage e;
    get(*it, "display_name", &e.DisplayName);
    getOpt(*it, "vcard", &e.Vcard);
    m.Contact = std::move(e);
  }
  if (auto it = j.find("product"); it != j.end()) {
    ProductMessage e;
    get(*it, "title", &e.Title);
    get(*it, "url", &e.URL);
    m.Product = std::move(e);
  }
  if (auto it = j.find("sticker"); it != j.end()) {
    StickerMessage e;
    media(*it, &e);
    m.Sticker = std::move(e);
  }
  if (auto it = j.find("reaction"); it != j.end()) {
    ReactionMessage e;
    get(*it, "text", &e.Text);
    get(*it, "target_id", &e.TargetID);
    m.Reaction = std::move(e);
  }
  if (auto it = j.find("poll"); it != j.end()) {
    PollMessage e;
    get(*it, "name", &e.Name);
    get(*it, "options", &e.Options);
    m.Poll = std::move(e);
  }
  return m;
}

std::string jidText(const json& j, const char* key) {
  std::string s;
  get(j, key, &s);
  return s;
}

JID jidOrEmpty(const std::string& s) {
  if (s.empty()) return JID{};
  auto j = ParseJID(s);
  if (!j) return JID{"", 0, 0, s};
  return *j;
}

}  // namespace

nlohmann::json ToJson(const Message& m) { return encode(m); }

nlohmann::json ToJson(const MessageInfo& info) {
  json j;
  j["chat"] = info.Chat.String();
  j["sender"] = info.Sender.String();
  j["is_from_me"] = info.IsFromMe;
  j["is_group"] = info.IsGroup;
  j["id"] = info.ID;
  j["push_name"] = info.PushName;
  j["timestamp"] = info.Timestamp.Unix();
  return j;
}

nlohmann::json ToJson(const Device& d) {
  json j;
  j["jid"] = d.ID ? d.ID->String() : "";
  j["secret"] = d.Secret;
  j["platform"] = d.Platform;
  j["business_name"] = d.BusinessName;
  j["push_name"] = d.PushName;
  return j;
}

base::Result<Message> MessageFromJson(const nlohmann::json& j) {
  try {
    return decode(j);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<MessageInfo> MessageInfoFromJson(const nlohmann::json& j) {
  try {
    MessageInfo info;
    info.Chat = jidOrEmpty(jidText(j, "chat"));
    info.Sender = jidOrEmpty(jidText(j, "sender"));
    get(j, "is_from_me", &info.IsFromMe);
    get(j, "is_group", &info.IsGroup);
    get(j, "id", &info.ID);
    get(j, "push_name", &info.PushName);
    if (auto it = j.find("timestamp"); it != j.end() && !it->is_number()) {
      std::int64_t wrong_type = 0;
      get(j, "timestamp", &wrong_type);  // a text or an object fails the message
    }
    info.Timestamp = TimestampFromJson(j);
    return info;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<EvMessage> MessageEventFromJson(const nlohmann::json& j) {
  const json none = json::object();
  auto info_it = j.find("info");
  auto msg_it = j.find("message");
  auto info = MessageInfoFromJson(info_it != j.end() ? *info_it : none);
  if (!info) return tl::unexpected(info.error());
  auto msg = MessageFromJson(msg_it != j.end() ? *msg_it : none);
  if (!msg) return tl::unexpected(msg.error());
  return EvMessage{std::move(*info), std::move(*msg)};
}

EvCallTerminate CallTerminateFromJson(const nlohmann::json& j) {
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  EvCallTerminate ev;
  if (auto from = ParseJID(text("from"))) ev.From = *from;
  ev.CallID = text("call_id");
  ev.Timestamp = TimestampFromJson(j);
  ev.Reason = text("reason");
  return ev;
}

base::Time TimestampFromJson(const nlohmann::json& j) {
  // A Time holds nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000LL;
  auto it = j.find("timestamp");
  if (it == j.end() || !it->is_number()) return {};
  std::int64_t s = 0;
  if (it->is_number_unsigned()) {
    const std::uint64_t u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxSeconds)) return {};
    s = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    s = it->get<std::int64_t>();
  } else {
    const double d = it->get<double>();
    if (!(d > -static_cast<double>(kMaxSeconds) && d < static_cast<double>(kMaxSeconds))) return {};
    s = static_cast<std::int64_t>(d);
  }
  if (s > kMaxSeconds || s < -kMaxSeconds) return {};
  return base::Time::FromUnixNanos(s * 1000000000LL);
}

base::Result<Device> DeviceFromJson(const nlohmann::json& j) {
  try {
    Device d;
    std::string jid = jidText(j, "jid");
    if (!jid.empty()) {
      auto parsed = ParseJID(jid);
      if (!parsed) return tl::unexpected(parsed.error());
      d.ID = *parsed;
    }
    get(j, "secret", &d.Secret);
    get(j, "platform", &d.Platform);
    get(j, "business_name", &d.BusinessName);
    get(j, "push_name", &d.PushName);
    return d;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::string_view MediaTypeName(MediaType t) {
  switch (t) {
    case MediaType::Image: return "image";
    case MediaType::Video: return "video";
    case MediaType::Audio: return "audio";
    default: return "document";
  }
}

std::optional<MediaType> MediaTypeFromName(std::string_view name) {
  if (name == "image") return MediaType::Image;
  if (name == "video") return MediaType::Video;
  if (name == "audio") return MediaType::Audio;
  if (name == "document") return MediaType::Document;
  return std::nullopt;
}

}  // namespace chats::wa
