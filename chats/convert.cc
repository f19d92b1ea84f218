#include "chats/convert.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "chats/whatsapp.h"

namespace chats {

namespace {

constexpr std::string_view kTextPlain = "text/plain";

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

}  // namespace

std::string timeFormat(std::uint64_t t) {
  const std::uint64_t h = (t / 3600) % 60, m = (t / 60) % 60, s = t % 60;
  if (h != 0) return fmt::format("{:02}:{:02}:{:02}", h, m, s);
  return fmt::format("{:02}:{:02}", m, s);
}

std::string getAudioText(const wa::AudioMessage& m) {
  return fmt::format("Голосовое сообщение ({})", timeFormat(m.Seconds.value_or(0)));
}

std::string getLocationText(const wa::LocationMessage& m) {
  std::vector<std::string> lines;
  if (!m.Name.empty()) lines.push_back(m.Name);
  if (!m.Address.empty()) lines.push_back(m.Address);
  lines.push_back(fmt::format("N{:.6f}, E{:.6f}", m.DegreesLatitude.value_or(0),
                              m.DegreesLongitude.value_or(0)));
  return join(lines);
}

std::string getVcardInfo(std::string_view vcard) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(vcard)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    name = name.substr(0, name.find(';'));
    if (auto dot = name.find('.'); dot != std::string_view::npos) {
      std::string_view rest = name.substr(dot + 1);
      name = rest.substr(0, rest.find('.'));
    }
    if (name != "FN" && name != "ADR" && name != "TEL" && name != "EMAIL") continue;
    std::string_view value = line.substr(colon + 1);
    value = value.substr(0, value.find(':'));
    out.push_back(std::string(name) + ": " + std::string(value));
  }
  return join(out);
}

std::string extractJid(std::string_view jid) {
  const auto at = jid.find('@');
  const auto sep = jid.find_first_of(".:");
  if (at == std::string_view::npos || sep == std::string_view::npos || at < sep) {
    return std::string(jid);
  }
  return std::string(jid.substr(0, sep)) + std::string(jid.substr(at));
}

std::string getMediaInfo(const std::string& mime_type, const wa::MediaFields& media) {
  MediaInfo info;
  info.type = mime_type;
  info.url = media.URL;
  info.media_key = media.MediaKey;
  info.file_length = media.FileLength;
  info.file_enc_sha_256 = media.FileEncSHA256;
  info.file_sha_256 = media.FileSHA256;
  return EncodeMediaString(info);
}

Message getImageMessage(const wa::ImageMessage& m) {
  Message out;
  out.type = m.Mimetype;
  out.text = m.Caption;
  out.media = getMediaInfo(m.Mimetype, m);
  return out;
}

Message getAudioMessage(const wa::AudioMessage& m) {
  Message out;
  out.type = m.Mimetype;
  out.text = getAudioText(m);
  out.media = getMediaInfo(m.Mimetype, m);
  return out;
}

Message getDocumentMessage(const wa::DocumentMessage& m) {
  Message out;
  out.type = m.Mimetype;
  out.text = firstNonEmpty({m.Caption, m.Title});
  out.media = getMediaInfo(m.Mimetype, m);
  out.file_name = m.FileName;
  return out;
}

Message getVideoMessage(const wa::VideoMessage& m) {
  Message out;
  out.type = m.Mimetype;
  out.text = m.Caption;
  out.media = getMediaInfo(m.Mimetype, m);
  return out;
}

Message getContactMessage(const wa::ContactMessage& m) {
  Message out;
  out.type = kTextPlain;
  out.text = getVcardInfo(m.Vcard.value_or(""));
  return out;
}

std::string getQuotedText(const wa::Message& q) {
  if (q.ExtendedText) return q.ExtendedText->Text;
  if (q.Conversation) return *q.Conversation;
  if (q.Product) {
    if (q.Product->URL.empty()) return q.Product->Title;
    return q.Product->Title + "\n" + q.Product->URL;
  }
  if (q.Image) return firstNonEmpty({q.Image->Caption, "[Изображение]"});
  if (q.Audio) return getAudioText(*q.Audio);
  if (q.Document) {
    return firstNonEmpty(
        {q.Document->Caption, q.Document->Title, q.Document->FileName, "[Документ]"});
  }
  if (q.Location) return getLocationText(*q.Location);
  if (q.Contact) return q.Contact->Vcard ? getVcardInfo(*q.Contact->Vcard) : "[Контакт]";
  if (q.Video) return firstNonEmpty({q.Video->Caption, "[Видео]"});
  return {};
}

Message getExtendedTextMessage(const wa::ExtendedTextMessage& m) {
  Message out;
  out.type = kTextPlain;
  out.text = m.Text;
  if (m.Context && m.Context->QuotedMessage) {
    out.quoted_message = getQuotedText(*m.Context->QuotedMessage);
  }
  return out;
}

std::optional<Message> convertMessageEvent(const wa::EvMessage& ev) {
  const wa::MessageInfo& info = ev.Info;
  if (info.Chat.String() == "status@broadcast") return std::nullopt;
  const wa::Message& c = ev.Content;
  Message out;
  if (c.Image) {
    out = getImageMessage(*c.Image);
  } else if (c.Audio) {
    out = getAudioMessage(*c.Audio);
  } else if (c.Document) {
    out = getDocumentMessage(*c.Document);
  } else if (c.ExtendedText) {
    out = getExtendedTextMessage(*c.ExtendedText);
  } else if (c.Conversation) {
    out.type = kTextPlain;
    out.text = *c.Conversation;
  } else if (c.Location) {
    out.type = kTextPlain;
    out.text = getLocationText(*c.Location);
  } else if (c.Video) {
    out = getVideoMessage(*c.Video);
  } else if (c.Contact) {
    out = getContactMessage(*c.Contact);
  } else {
    return std::nullopt;
  }
  out.id = info.ID;
  out.timestamp = info.Timestamp.Unix();
  out.sender_jid = extractJid(info.Sender.String());
  out.chat_jid = info.Chat.String();
  if (out.chat_jid.empty()) out.chat_jid = out.sender_jid;
  if (out.chat_jid.empty()) return std::nullopt;
  out.push_name = info.PushName;
  out.is_from_me = info.IsFromMe;
  out.is_group = info.IsGroup;
  return out;
}

std::optional<Message> convertCallEvent(const wa::EvCallTerminate& ev) {
  std::string reason = ev.Reason;
  std::transform(reason.begin(), reason.end(), reason.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (reason != "timeout") return std::nullopt;
  Message out;
  out.type = "call";
  out.text = "Пропущен звонок";
  out.incoming = true;
  out.id = ev.CallID;
  out.timestamp = ev.Timestamp.Unix();
  out.sender_jid = ev.From.String();
  return out;
}

// What yields no message is acknowledged at once; a message is acknowledged by the service
// once it is stored.
void WhatsApp::handleMessageEvent(const wa::EvMessage& ev) {
  if (auto m = convertMessageEvent(ev)) {
    deliver(WhatsAppEvent{WhatsAppEventType::WhatsAppEventMessage, std::move(*m), std::nullopt,
                          ev.Ack});
  } else {
    Ack(ev.Ack);
  }
}

void WhatsApp::handleCallEvent(const wa::EvCallTerminate& ev) {
  if (auto m = convertCallEvent(ev)) {
    deliver(WhatsAppEvent{WhatsAppEventType::WhatsAppEventMessage, std::move(*m), std::nullopt,
                          ev.Ack});
  } else {
    Ack(ev.Ack);
  }
}

}  // namespace chats
