#include "chats/convert.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "chats/message.h"
#include "chats/whatsapp.h"

namespace chats {
namespace {

wa::JID Jid(const std::string& user, const std::string& server, std::uint16_t device = 0) {
  return wa::JID{user, 0, device, server};
}

wa::EvMessage Event(wa::Message content) {
  wa::EvMessage ev;
  ev.Info.Chat = Jid("79001234567", "s.whatsapp.net");
  ev.Info.Sender = Jid("79001234567", "s.whatsapp.net", 12);
  ev.Info.ID = "3EB0C0FFEE";
  ev.Info.PushName = "Ivan";
  ev.Info.Timestamp = base::Time::FromUnixNanos(1713867243'000000000LL);
  ev.Content = std::move(content);
  return ev;
}

wa::MediaFields Media(const std::string& mime) {
  wa::MediaFields f;
  f.URL = "https://mmg.example/d/f/abc.enc";
  f.DirectPath = "/d/f/abc.enc";
  f.MediaKey = std::string(32, '\x01');
  f.Mimetype = mime;
  f.FileEncSHA256 = std::string(32, '\x02');
  f.FileSHA256 = std::string(32, '\x03');
  f.FileLength = 1234;
  return f;
}

template <class T>
T WithMedia(const std::string& mime) {
  T m;
  static_cast<wa::MediaFields&>(m) = Media(mime);
  return m;
}

// The media string a media message of `mime` above carries.
std::string MediaString(const std::string& mime) {
  return base::Base64Encode(
      R"({"type":")" + mime +
      R"(","url":"https://mmg.example/d/f/abc.enc","media_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","file_length":1234,"file_enc_sha_256":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","file_sha_256":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="})");
}

TEST(ConvertTest, EveryKindGivesItsMessageJson) {
  wa::Message text;
  text.Conversation = "привет";

  wa::Message image;
  image.Image = WithMedia<wa::ImageMessage>("image/jpeg");
  image.Image->Caption = "фото";

  wa::Message voice;
  voice.Audio = WithMedia<wa::AudioMessage>("audio/ogg; codecs=opus");
  voice.Audio->Seconds = 7;
  voice.Audio->PTT = true;

  wa::Message doc;
  doc.Document = WithMedia<wa::DocumentMessage>("application/pdf");
  doc.Document->Title = "Счёт";
  doc.Document->FileName = "invoice.pdf";

  wa::Message video;
  video.Video = WithMedia<wa::VideoMessage>("video/mp4");

  wa::Message location;
  location.Location = wa::LocationMessage{"Кремль", "Москва", 55.75, 37.6167};

  wa::Message contact;
  contact.Contact = wa::ContactMessage{
      "Test", "BEGIN:VCARD\nVERSION:3.0\nFN:Test Contact\nitem1.TEL;type=CELL:+1 555 0100\n"
              "END:VCARD"};

  wa::Message reply;
  reply.ExtendedText = wa::ExtendedTextMessage{"ответ", wa::ContextInfo{}};
  reply.ExtendedText->Context->QuotedMessage = std::make_shared<wa::Message>(image);
  reply.ExtendedText->Context->QuotedMessage->Image->Caption = "";

  const std::string head =
      R"({"type":"TYPE","timestamp":1713867243,"id":"3EB0C0FFEE","text":"TEXT",)"
      R"("chat_jid":"79001234567@s.whatsapp.net","push_name":"Ivan",)"
      R"("sender_jid":"79001234567@s.whatsapp.net","incoming":false,)";
  auto want = [&](const std::string& type, const std::string& text, const std::string& extra) {
    std::string s = head;
    s.replace(s.find("TYPE"), 4, type);
    s.replace(s.find("TEXT"), 4, text);
    return s + extra + R"("is_from_me":false,"is_group":false,"area":""})";
  };

  struct Case {
    const char* name;
    wa::Message content;
    std::string want;
  };
  const Case kCases[] = {
      {"plain text", text, want("text/plain", "привет", "")},
      {"image", image,
       want("image/jpeg", "фото", R"("media":")" + MediaString("image/jpeg") + R"(",)")},
      {"voice note", voice,
       want("audio/ogg; codecs=opus", "Голосовое сообщение (00:07)",
            R"("media":")" + MediaString("audio/ogg; codecs=opus") + R"(",)")},
      {"document titled", doc,
       want("application/pdf", "Счёт",
            R"("media":")" + MediaString("application/pdf") +
                R"(","file_name":"invoice.pdf",)")},
      {"video without caption", video,
       want("video/mp4", "", R"("media":")" + MediaString("video/mp4") + R"(",)")},
      {"location", location, want("text/plain", R"(Кремль\nМосква\nN55.750000, E37.616700)", "")},
      {"contact", contact, want("text/plain", R"(FN: Test Contact\nTEL: +1 555 0100)", "")},
      {"reply to a photo", reply,
       want("text/plain", "ответ", R"("quoted_message":"[Изображение]",)")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = convertMessageEvent(Event(c.content));
    ASSERT_TRUE(m);
    EXPECT_EQ(EncodeMessage(*m), c.want);
  }
}

TEST(ConvertTest, TheFirstKindPresentWins) {
  wa::Message both;
  both.Conversation = "text";
  both.Video = WithMedia<wa::VideoMessage>("video/mp4");
  both.Document = WithMedia<wa::DocumentMessage>("application/pdf");
  auto m = convertMessageEvent(Event(both));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "application/pdf") << "document comes before text and video";
}

TEST(ConvertTest, WhatProducesNothing) {
  wa::Message text;
  text.Conversation = "hi";
  wa::Message sticker;
  sticker.Sticker = wa::StickerMessage{};
  wa::Message reaction;
  reaction.Reaction = wa::ReactionMessage{"👍", "X"};
  wa::Message poll;
  poll.Poll = wa::PollMessage{"?", {"a", "b"}};

  wa::EvMessage status = Event(text);
  status.Info.Chat = Jid("status", "broadcast");
  wa::EvMessage nobody = Event(text);
  nobody.Info.Chat = wa::JID{};
  nobody.Info.Sender = wa::JID{};

  struct Case {
    const char* name;
    wa::EvMessage ev;
  };
  const Case kCases[] = {
      {"status update", status}, {"sticker", Event(sticker)}, {"reaction", Event(reaction)},
      {"poll", Event(poll)},     {"empty", Event({})},        {"no chat, no sender", nobody},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(convertMessageEvent(c.ev));
  }
}

TEST(ConvertTest, GroupMessageKeepsChatAndReducesSender) {
  wa::Message text;
  text.Conversation = "всем привет";
  wa::EvMessage ev = Event(text);
  ev.Info.Chat = Jid("120363025246125486", "g.us");
  ev.Info.Sender = wa::JID{"79007654321", 1, 3, "s.whatsapp.net"};
  ev.Info.IsGroup = true;
  ev.Info.IsFromMe = true;
  auto m = convertMessageEvent(ev);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chat_jid, "120363025246125486@g.us");
  EXPECT_EQ(m->sender_jid, "79007654321@s.whatsapp.net");
  EXPECT_TRUE(m->is_group);
  EXPECT_TRUE(m->is_from_me);

  ev.Info.Chat = wa::JID{};
  m = convertMessageEvent(ev);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chat_jid, "79007654321@s.whatsapp.net") << "no chat: the sender's";
}

TEST(ConvertTest, QuotedTexts) {
  auto quoted = [](auto fill) {
    wa::Message q;
    fill(q);
    return getQuotedText(q);
  };
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case kCases[] = {
      {"extended", quoted([](wa::Message& q) { q.ExtendedText = wa::ExtendedTextMessage{"ext", {}}; }), "ext"},
      {"plain", quoted([](wa::Message& q) { q.Conversation = "plain"; }), "plain"},
      {"product with url",
       quoted([](wa::Message& q) { q.Product = wa::ProductMessage{"Чай", "https://shop/tea"}; }),
       "Чай\nhttps://shop/tea"},
      {"product", quoted([](wa::Message& q) { q.Product = wa::ProductMessage{"Чай", ""}; }), "Чай"},
      {"image caption",
       quoted([](wa::Message& q) { q.Image = wa::ImageMessage{}; q.Image->Caption = "c"; }), "c"},
      {"image", quoted([](wa::Message& q) { q.Image = wa::ImageMessage{}; }), "[Изображение]"},
      {"voice 65 s",
       quoted([](wa::Message& q) { q.Audio = wa::AudioMessage{}; q.Audio->Seconds = 65; }),
       "Голосовое сообщение (01:05)"},
      {"audio of unknown length", quoted([](wa::Message& q) { q.Audio = wa::AudioMessage{}; }),
       "Голосовое сообщение (00:00)"},
      {"document title",
       quoted([](wa::Message& q) {
         q.Document = wa::DocumentMessage{};
         q.Document->Title = "t";
         q.Document->FileName = "f.pdf";
       }),
       "t"},
      {"document file name",
       quoted([](wa::Message& q) {
         q.Document = wa::DocumentMessage{};
         q.Document->FileName = "f.pdf";
       }),
       "f.pdf"},
      {"document", quoted([](wa::Message& q) { q.Document = wa::DocumentMessage{}; }),
       "[Документ]"},
      {"location",
       quoted([](wa::Message& q) { q.Location = wa::LocationMessage{"", "", -33.5, -70.25}; }),
       "N-33.500000, E-70.250000"},
      {"contact card",
       quoted([](wa::Message& q) { q.Contact = wa::ContactMessage{"x", "EMAIL:a@b.c"}; }),
       "EMAIL: a@b.c"},
      {"contact without card",
       quoted([](wa::Message& q) { q.Contact = wa::ContactMessage{"x", std::nullopt}; }),
       "[Контакт]"},
      {"video", quoted([](wa::Message& q) { q.Video = wa::VideoMessage{}; }), "[Видео]"},
      {"sticker", quoted([](wa::Message& q) { q.Sticker = wa::StickerMessage{}; }), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ConvertTest, TextHelpers) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case kCases[] = {
      {"7 s", timeFormat(7), "00:07"},
      {"65 s", timeFormat(65), "01:05"},
      {"3725 s", timeFormat(3725), "01:02:05"},
      {"hours wrap at 60", timeFormat(61 * 3600 + 1), "01:00:01"},
      {"location without name", getLocationText({"", "Addr", 1.5, std::nullopt}),
       "Addr\nN1.500000, E0.000000"},
      {"vcard without wanted lines", getVcardInfo("BEGIN:VCARD\nN:Doe;John\nEND:VCARD"), ""},
      {"vcard keeps carriage returns and cuts at the second colon",
       getVcardInfo("FN:Jane\r\nADR;TYPE=home:;;Street 1:2\r\nfn:lower\nTEL"),
       "FN: Jane\r\nADR: ;;Street 1"},
      {"vcard group prefix", getVcardInfo("item2.EMAIL;type=INTERNET:x@y.z"), "EMAIL: x@y.z"},
      {"device jid", extractJid("79001234567.0:12@s.whatsapp.net"), "79001234567@s.whatsapp.net"},
      {"device only", extractJid("79001234567:3@s.whatsapp.net"), "79001234567@s.whatsapp.net"},
      {"plain jid", extractJid("79001234567@s.whatsapp.net"), "79001234567@s.whatsapp.net"},
      {"no at", extractJid("a.b:c"), "a.b:c"},
      {"server only", extractJid("s.whatsapp.net"), "s.whatsapp.net"},
      {"empty", extractJid(""), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ConvertTest, MissedCallOnlyOnTimeout) {
  wa::EvCallTerminate ev;
  ev.From = wa::JID{"79001234567", 0, 5, "s.whatsapp.net"};
  ev.CallID = "CALL42";
  ev.Timestamp = base::Time::FromUnixNanos(1713867300'000000000LL);
  for (const char* reason : {"Timeout", "timeout", "TIMEOUT"}) {
    SCOPED_TRACE(reason);
    ev.Reason = reason;
    auto m = convertCallEvent(ev);
    ASSERT_TRUE(m);
    EXPECT_EQ(EncodeMessage(*m),
              R"({"type":"call","timestamp":1713867300,"id":"CALL42","text":"Пропущен звонок",)"
              R"("chat_jid":"","push_name":"","sender_jid":"79001234567.0:5@s.whatsapp.net",)"
              R"("incoming":true,"is_from_me":false,"is_group":false,"area":""})");
  }
  for (const char* reason : {"", "accepted", "rejected", "timeout2"}) {
    SCOPED_TRACE(reason);
    ev.Reason = reason;
    EXPECT_FALSE(convertCallEvent(ev));
  }
}

}  // namespace
}  // namespace chats
