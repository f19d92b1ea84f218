// End to end: the real chats binary against wa-emulator, a real nats-server and a real store
// file, driven over HTTP and the bus as a CRM would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/chan.h"
#include "bus/bus.h"
#include "testing/chats_process.h"
#include "testing/free_port.h"
#include "testing/http_client.h"
#include "testing/jetstream_reader.h"
#include "testing/nats_server.h"
#include "testing/prometheus_text.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/wa_emulator_process.h"

namespace chats {
namespace {

using nlohmann::json;
using testing_support::WaitFor;

using testing_support::Http;
using testing_support::HttpReply;

// Sends raw bytes and returns what comes back until the server closes.
std::string RawHttp(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// One chats daemon with its own bus, emulator and store directory.
class ChatsApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kJid = "79001112233@s.whatsapp.net";

  void SetUp() override {
    if (jetstream_) nats_.EnableJetStream();
    ASSERT_TRUE(nats_.Start().has_value());
    ASSERT_TRUE(emu_.Start().has_value());
    bus_ = bus::New("nats");
    ASSERT_TRUE(bus_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    ASSERT_TRUE(bus_->Subscribe("messenger.v1.event", &events_).has_value());
    port_ = testing_support::FreePort();
  }
  void TearDown() override {
    chats_.reset();
    bus_->Close();
  }

  // Starts chats with the test settings `test` (and `extra` sections) and waits for its API.
  void StartChats(json test, json extra = json::object()) {
    extra["test"] = std::move(test);
    auto p = testing_support::StartChats(dir_, nats_, emu_.LinkPort(), port_, extra);
    ASSERT_TRUE(p.has_value()) << p.error().what();
    chats_ = std::move(*p);
    ASSERT_TRUE(WaitFor([&] { return Get("/chats/status").status == 200; }))
        << chats_->Output();
  }

  void Pair() {
    ASSERT_EQ(Get("/chats/qrcode").status, 200) << chats_->Output();
    auto scan = emu_.Admin("POST", "/admin/scan", json::object());
    ASSERT_TRUE(scan && scan->status == 200);
    ASSERT_TRUE(WaitFor([&] { return Status() == "authenticated"; })) << chats_->Output();
  }

  std::string Status() {
    HttpReply r = Get("/chats/status");
    json j = r.Json();
    if (!j.is_object()) {
      ADD_FAILURE() << "status answered " << r.status << " " << r.body;
      return "";
    }
    return j.value("/result/status"_json_pointer, std::string());
  }
  HttpReply Get(const std::string& path) { return Http("GET", Url(path)); }
  HttpReply Post(const std::string& path, const json& body) {
    return Http("POST", Url(path), body.dump());
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  json Admin(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = emu_.Admin(method, path, body);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : json();
  }

  // The stored messages handed out now (a copy: the list outlives the reply).
  std::vector<json> Messages() {
    json j = Get("/chats/messages").Json();
    return j["result"]["messages"].get<std::vector<json>>();
  }

  // The next bus event, or empty after the deadline.
  std::string NextEvent(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto e = events_.ReceiveFor(wait);
    return e ? *e : std::string();
  }

  json SendText(const std::string& id, const std::string& text) {
    return Post("/chats/sendMessage", {{"id", id}, {"remote_jid", kJid}, {"text", text}}).Json();
  }

  testing_support::TempDir dir_;
  testing_support::NatsServer nats_;
  wa_emulator::Process emu_;
  std::unique_ptr<bus::Queue> bus_;
  base::Chan<std::string> events_{1000};
  std::unique_ptr<testing_support::Subprocess> chats_;
  int port_ = 0;
  bool jetstream_ = false;  // the server keeps streams: set before SetUp
};

TEST_F(ChatsApiTest, RequestsBeforeAndAfterPairing) {
  StartChats(json::object());
  EXPECT_EQ(Get("/chats/status").body, R"({"ok":true,"code":200,"result":{"status":"qrcode"}})");

  struct Case {
    const char* name;
    std::string method, path, body;
    long want_status;
    std::string want_error;
  };
  const Case kCases[] = {
      {"not POST", "GET", "/chats/sendMessage", "", 405, "POST method only allowed"},
      {"not POST either", "PUT", "/chats/markRead", "[]", 405, "POST method only allowed"},
      {"not paired", "POST", "/chats/sendMessage", R"({"id":"x","remote_jid":"1@s.whatsapp.net"})",
       500, "service not ready"},
      {"timestamp of the wrong type", "POST", "/chats/sendMessage", R"({"timestamp":"soon"})", 400,
       R"(cannot decode "timestamp": want an unsigned integer)"},
      {"ids of the wrong type", "POST", "/chats/markRead", R"({"ids":"a"})", 400,
       R"(cannot decode "ids": want a list of texts)"},
      {"garbled media", "GET", "/chats/getMedia/%%%", "", 400, "invalid URL escape"},
      {"media string not base64", "GET", "/chats/getMedia/not-base64!", "", 404,
       "cannot decode media string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Http(c.method, Url(c.path), c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.content_type, "application/json");
    json j = r.Json();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["code"], c.want_status);
    EXPECT_EQ(j["error"].get<std::string>().substr(0, c.want_error.size()), c.want_error);
  }
  HttpReply bad = Http("POST", Url("/chats/sendMessage"), "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.Json()["error"].get<std::string>().find("parse error"), std::string::npos);

  HttpReply nf = Get("/chats/unknown");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  // A body announced larger than the server takes is refused before it is read.
  std::string big = RawHttp(port_,
                            "POST /chats/sendMessage HTTP/1.1\r\nHost: x\r\n"
                            "Content-Length: 900000000\r\n\r\n{");
  EXPECT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big;
  EXPECT_NE(big.find(R"("error":"request body too large")"), std::string::npos);

  auto pong = bus_->Request("daemon.chats.e2e.ping", "", std::chrono::seconds(5));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, "PONG");
  auto status = bus_->Request("daemon.chats.e2e.status", "", std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json::parse(*status)["name"], "chats");

  Pair();
  EXPECT_EQ(Get("/chats/status").body,
            R"({"ok":true,"code":200,"result":{"status":"authenticated"}})");
  EXPECT_EQ(Post("/chats/sendStatus", json::array()).body,
            R"({"ok":true,"code":200,"result":{"statuses":[]}})");
  EXPECT_EQ(Get("/chats/messages").body, R"({"ok":true,"code":200,"result":{"messages":[]}})");
}

// /healthz follows the WhatsApp link and the bus; /metrics parses strictly and counts what
// comes in and goes out.
TEST_F(ChatsApiTest, HealthAndMetricsFollowTheLinksAndTheTraffic) {
  StartChats({{"send_pause_ms", 0}});
  auto scrape = [&]() -> testing_support::PromFamilies {
    HttpReply r = Get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
    auto f = testing_support::ParsePrometheusText(r.body);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message) << "\n" << r.body;
    return f.value_or(testing_support::PromFamilies{});
  };
  using testing_support::PromValue;
  HttpReply unpaired = Get("/healthz");
  EXPECT_EQ(unpaired.status, 503);
  EXPECT_EQ(unpaired.body, "whatsapp link down\n");
  auto first = scrape();
  EXPECT_EQ(PromValue(first, "chats_whatsapp_up"), 0);
  EXPECT_EQ(PromValue(first, "chats_bus_up"), 1);
  EXPECT_EQ(PromValue(first, "chats_messages_in_total"), 0);

  Pair();
  ASSERT_TRUE(WaitFor([&] { return Get("/healthz").status == 200; }));
  EXPECT_EQ(Get("/healthz").body, "ok\n");
  Admin("POST", "/admin/message",
        {{"info", {{"id", "m-in"}, {"chat", kJid}, {"sender", kJid}, {"timestamp", 1713867243}}},
         {"message", {{"conversation", "hi"}}}});
  ASSERT_EQ(NextEvent().substr(0, 8), "message,");
  EXPECT_EQ(SendText("m-out", "hello").dump(),
            R"({"code":200,"ok":true,"result":{"id":"message queued"}})");
  ASSERT_EQ(NextEvent().substr(0, 9), "delivery,");
  auto second = scrape();
  EXPECT_EQ(PromValue(second, "chats_whatsapp_up"), 1);
  EXPECT_EQ(PromValue(second, "chats_messages_in_total"), 1);
  EXPECT_EQ(PromValue(second, "chats_messages_out_total", {{"status", "sent"}}), 1);
  EXPECT_EQ(PromValue(second, "chats_messages_out_total", {{"status", "error"}}), 0);
  EXPECT_EQ(PromValue(second, "chats_queue_depth", {{"queue", "outgoing"}}), 0);
  EXPECT_GE(PromValue(second, "chats_bus_messages_out_total").value_or(0), 2);

  ASSERT_TRUE(nats_.Stop().has_value());
  ASSERT_TRUE(WaitFor([&] { return Get("/healthz").status == 503; }));
  EXPECT_EQ(Get("/healthz").body, "bus link down\n");
  ASSERT_TRUE(nats_.Restart().has_value());
  ASSERT_TRUE(WaitFor([&] { return Get("/healthz").status == 200; }));
  // The count follows the NATS client's reconnected notice, which comes after the link is up.
  EXPECT_TRUE(WaitFor([&] { return PromValue(scrape(), "chats_bus_reconnects_total").value_or(0) >= 1; }));
}

TEST_F(ChatsApiTest, SendsTextAndAttachmentsAndReportsDeliveryOnce) {
  StartChats({{"send_pause_ms", 0}});
  Pair();
  EXPECT_EQ(SendText("t1", "hello").dump(),
            R"({"code":200,"ok":true,"result":{"id":"message queued"}})");
  std::string ev = NextEvent();
  ASSERT_EQ(ev.substr(0, 9), "delivery,") << ev;
  json delivered = json::parse(ev.substr(9));
  EXPECT_EQ(delivered["id"], "t1");
  EXPECT_EQ(delivered["status"], "sent");
  EXPECT_EQ(delivered["attempts"], 0);
  const std::int64_t sent_at = delivered["sent_timestamp"];

  json sent = Admin("GET", "/admin/sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["to"], kJid);
  EXPECT_EQ(sent[0]["message"]["conversation"], "hello");

  EXPECT_EQ(Post("/chats/sendStatus", {"t1", "nobody"}).Json()["result"]["statuses"],
            json::parse(R"([{"id":"t1","status":"sent","sent_timestamp":)" +
                        std::to_string(sent_at) +
                        R"(,"attempts":1},{"id":"","status":"","attempts":0}])"));
  EXPECT_EQ(Post("/chats/sendStatus", {"t1"}).Json()["result"]["statuses"],
            json::parse(R"([{"id":"","status":"","attempts":0}])"))
      << "a final state is reported once";

  // An image and a PDF: the image carries the text, the document its file name.
  const std::string png = "\x89PNG-not-really", pdf = "%PDF-1.4 tiny";
  json two = {{"id", "t2"},
              {"remote_jid", kJid},
              {"text", "see attached"},
              {"attachments",
               {{{"content_type", "image/png"}, {"data", base::Base64Encode(png)}},
                {{"content_type", "application/pdf"},
                 {"data", base::Base64Encode(pdf)},
                 {"file_name", "offer.pdf"}}}}};
  EXPECT_EQ(Post("/chats/sendMessage", two).status, 200);
  ev = NextEvent();
  EXPECT_EQ(json::parse(ev.substr(9))["status"], "sent") << ev;
  sent = Admin("GET", "/admin/sent");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["message"]["image"]["caption"], "see attached");
  EXPECT_EQ(sent[1]["message"]["image"]["data"], base::Base64Encode(png));
  EXPECT_EQ(sent[2]["message"]["document"]["caption"], "");
  EXPECT_EQ(sent[2]["message"]["document"]["file_name"], "offer.pdf");
  EXPECT_EQ(sent[2]["message"]["document"]["data"], base::Base64Encode(pdf));

  // A lone voice file cannot be sent: nothing goes out and the failure is reported at once.
  json audio = {{"id", "t3"},
                {"remote_jid", kJid},
                {"attachments", {{{"content_type", "audio/ogg"}, {"data", "T2dnUw=="}}}}};
  EXPECT_EQ(Post("/chats/sendMessage", audio).status, 200);
  ev = NextEvent();
  EXPECT_EQ(ev, R"(delivery,{"id":"t3","status":"error","attempts":0})");
  EXPECT_EQ(Admin("GET", "/admin/sent").size(), 3u);

  // Refused before anything is queued.
  json bad64 = two;
  bad64["attachments"][0]["data"] = "***";
  HttpReply r = Post("/chats/sendMessage", bad64);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], "attachment data is not valid base64");
  json huge = two;
  huge["attachments"] = {{{"content_type", "video/mp4"},
                          {"data", std::string(((16 << 20) / 3 + 2048) * 4, 'A')}}};
  r = Post("/chats/sendMessage", huge);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], "attachment too large");
  EXPECT_EQ(NextEvent(std::chrono::milliseconds(300)), "") << "nothing else was sent";
}

TEST_F(ChatsApiTest, FailingSendsAreTriedThreeTimesBehindNewerMessages) {
  StartChats({{"send_pause_ms", 300}});
  Pair();
  // Both are queued before the first attempt is answered, so each failure goes behind the
  // other message.
  Admin("POST", "/admin/send-result", {{"fail", -1}, {"hold", true}});
  SendText("a", "first");
  ASSERT_TRUE(WaitFor([&] { return Admin("GET", "/admin/state")["held"] == 1; }));
  SendText("b", "second");
  Admin("POST", "/admin/send-result", {{"fail", -1}});
  // While a retry is to come the record reads "queued" with the attempts made so far, under
  // the client's id, and reading it leaves it; the third failure is final: "error", reported
  // once and then forgotten.
  std::vector<json> seen;
  ASSERT_TRUE(WaitFor([&] {
    json s = Post("/chats/sendStatus", {"a"}).Json()["result"]["statuses"][0];
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    return s["status"] != "queued";
  }, std::chrono::seconds(20)));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), json::parse(R"({"id":"a","status":"error","attempts":3})"));
  std::vector<int> retries;
  for (std::size_t i = 0; i + 1 < seen.size(); i++) {
    EXPECT_EQ(seen[i]["id"], "a") << seen[i];
    EXPECT_EQ(seen[i]["status"], "queued") << seen[i];
    retries.push_back(seen[i]["attempts"]);
  }
  EXPECT_TRUE(std::is_sorted(retries.begin(), retries.end()));
  EXPECT_NE(std::find(retries.begin(), retries.end(), 1), retries.end()) << "seen: " << json(seen);
  EXPECT_NE(std::find(retries.begin(), retries.end(), 2), retries.end()) << "seen: " << json(seen);
  EXPECT_EQ(Post("/chats/sendStatus", {"a"}).Json()["result"]["statuses"][0],
            json::parse(R"({"id":"","status":"","attempts":0})"));

  std::vector<std::string> got;
  for (int i = 0; i < 2; i++) got.push_back(NextEvent());
  EXPECT_EQ(got, (std::vector<std::string>{R"(delivery,{"id":"a","status":"error","attempts":0})",
                                           R"(delivery,{"id":"b","status":"error","attempts":0})"}));
  std::vector<std::string> order;
  for (const json& s : Admin("GET", "/admin/sent")) order.push_back(s["message"]["conversation"]);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second", "first",
                                             "second"}));

  // One failure, then success: one "sent" event, two attempts.
  Admin("POST", "/admin/send-result", {{"fail", 1}});
  SendText("c", "third");
  std::string ev = NextEvent();
  EXPECT_EQ(json::parse(ev.substr(9))["status"], "sent") << ev;
  EXPECT_EQ(Post("/chats/sendStatus", {"c"}).Json()["result"]["statuses"][0]["attempts"], 2);
  EXPECT_EQ(NextEvent(std::chrono::milliseconds(500)), "");
}

TEST_F(ChatsApiTest, QueueRefusesWhenFull) {
  StartChats({{"send_pause_ms", 60000}, {"queue_capacity", 2}});
  Pair();
  SendText("q0", "goes out, then the queue pauses");
  ASSERT_EQ(NextEvent().find(R"("status":"sent")") != std::string::npos, true);
  EXPECT_EQ(SendText("q1", "waits")["ok"], true);
  EXPECT_EQ(SendText("q2", "waits")["ok"], true);
  json full = SendText("q3", "refused");
  EXPECT_EQ(full["code"], 503);
  EXPECT_EQ(full["error"], "outgoing queue is full");
  EXPECT_EQ(Post("/chats/sendStatus", {"q1", "q3"}).Json()["result"]["statuses"],
            json::parse(R"([{"id":"q1","status":"queued","attempts":0},
                            {"id":"","status":"","attempts":0}])"));
}

// The media string of a message the emulator describes with `fields`.
std::string MediaString(const json& fields) {
  nlohmann::ordered_json info;
  info["type"] = fields["mimetype"];
  info["url"] = fields["url"];
  info["media_key"] = fields["media_key"];
  info["file_length"] = fields["file_length"];
  info["file_enc_sha_256"] = fields["file_enc_sha256"];
  info["file_sha_256"] = fields["file_sha256"];
  return base::Base64Encode(info.dump());
}

TEST_F(ChatsApiTest, IncomingMessagesArePublishedStoredAndHandedOutUntilRead) {
  StartChats({{"send_pause_ms", 0}});
  Pair();
  const std::string voice = "OggS voice bytes", photo = "JPEG photo bytes";
  const json info = {{"chat", kJid},
                     {"sender", "79001112233.0:7@s.whatsapp.net"},
                     {"push_name", "Ivan"},
                     {"timestamp", 1713867243}};
  auto inject = [&](const std::string& id, json message, json extra_info = json::object()) {
    json i = info;
    i["id"] = id;
    i.update(extra_info);
    return Admin("POST", "/admin/message", {{"info", i}, {"message", message}})["message"];
  };
  const std::string head =
      R"({"type":"TYPE","timestamp":1713867243,"id":"ID","text":"TEXT","chat_jid":"79001112233@s.whatsapp.net","push_name":"Ivan","sender_jid":"79001112233@s.whatsapp.net","incoming":false,)";
  auto want = [&](const std::string& id, const std::string& type, const std::string& text,
                  const std::string& extra) {
    std::string w = head;
    w.replace(w.find("TYPE"), 4, type);
    w.replace(w.find("ID"), 2, id);
    w.replace(w.find("TEXT"), 4, text);
    return "message," + w + extra + R"("is_from_me":false,"is_group":false,"area":"e2e","module":"chats"})";
  };

  struct Kind {
    std::string id;
    json message;
    std::string want;  // filled for media kinds from what the emulator stored
  };
  std::vector<Kind> kinds = {
      {"k1-text", {{"conversation", "привет"}}, want("k1-text", "text/plain", "привет", "")},
      {"k2-location",
       {{"location", {{"name", "Кремль"}, {"address", "Москва"}, {"degrees_latitude", 55.75},
                      {"degrees_longitude", 37.6167}}}},
       want("k2-location", "text/plain", R"(Кремль\nМосква\nN55.750000, E37.616700)", "")},
      {"k3-contact",
       {{"contact", {{"display_name", "T"}, {"vcard", "BEGIN:VCARD\nFN:Test Contact\nitem1.TEL;type=CELL:+1 555 0100\nEND:VCARD"}}}},
       want("k3-contact", "text/plain", R"(FN: Test Contact\nTEL: +1 555 0100)", "")},
      {"k4-reply",
       {{"extended_text",
         {{"text", "ок"},
          {"context_info", {{"stanza_id", "Q"}, {"quoted_message", {{"audio", {{"seconds", 65}, {"ptt", true}}}}}}}}}},
       want("k4-reply", "text/plain", "ок", R"x("quoted_message":"Голосовое сообщение (01:05)",)x")},
      {"k5-voice",
       {{"audio", {{"data", base::Base64Encode(voice)}, {"mimetype", "audio/ogg; codecs=opus"}, {"seconds", 7}, {"ptt", true}}}},
       ""},
      {"k6-image", {{"image", {{"data", base::Base64Encode(photo)}, {"mimetype", "image/jpeg"}, {"caption", "фото"}}}}, ""},
      {"k7-document",
       {{"document", {{"data", "JVBERg=="}, {"mimetype", "application/pdf"}, {"title", "Счёт"}, {"file_name", "inv.pdf"}}}},
       ""},
      {"k8-video", {{"video", {{"data", "AAAA"}, {"mimetype", "video/mp4"}}}}, ""},
  };
  for (Kind& k : kinds) {
    SCOPED_TRACE(k.id);
    json stored = inject(k.id, k.message);
    if (k.want.empty()) {
      const std::string kind = stored.begin().key();
      const json& f = stored[kind];
      std::string text = kind == "audio"      ? "Голосовое сообщение (00:07)"
                         : kind == "image"    ? "фото"
                         : kind == "document" ? "Счёт"
                                              : "";
      std::string extra = R"("media":")" + MediaString(f) + R"(",)";
      if (kind == "document") extra += R"("file_name":"inv.pdf",)";
      k.want = want(k.id, f["mimetype"], text, extra);
    }
    EXPECT_EQ(NextEvent(), k.want);
  }

  // Nothing for a status update, a sticker, a reaction or an answered call; the missed call
  // that follows them is the next event.
  inject("n1", {{"conversation", "status"}}, {{"chat", "status@broadcast"}});
  inject("n2", {{"sticker", {{"data", "AAAA"}, {"mimetype", "image/webp"}}}});
  inject("n3", {{"reaction", {{"text", "+"}, {"target_id", "k1-text"}}}});
  Admin("POST", "/admin/call", {{"call_id", "c-answered"}, {"reason", "accepted"}});
  Admin("POST", "/admin/call",
        {{"from", "79001112233.0:3@s.whatsapp.net"}, {"call_id", "c-missed"}, {"reason", "Timeout"},
         {"timestamp", 1713867300}});
  EXPECT_EQ(NextEvent(),
            R"(message,{"type":"call","timestamp":1713867300,"id":"c-missed","text":"Пропущен звонок","chat_jid":"","push_name":"","sender_jid":"79001112233.0:3@s.whatsapp.net","incoming":true,"is_from_me":false,"is_group":false,"area":"e2e","module":"chats"})");

  // Everything is handed out, in key order, again and again until it is acknowledged.
  std::vector<std::string> want_ids = {"c-missed"};
  for (const Kind& k : kinds) want_ids.push_back(k.id);
  std::sort(want_ids.begin(), want_ids.end());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const json& m : Messages()) out.push_back(m["id"]);
    return out;
  };
  EXPECT_TRUE(WaitFor([&] { return ids() == want_ids; }));
  EXPECT_EQ(ids(), want_ids);

  // The voice note's media string downloads the file.
  json voice_msg;
  for (const json& m : Messages()) {
    if (m["id"] == "k5-voice") voice_msg = m;
  }
  HttpReply media = Get("/chats/getMedia/" + voice_msg["media"].get<std::string>());
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.content_type, "audio/ogg; codecs=opus");
  EXPECT_EQ(media.body, voice);

  EXPECT_EQ(Post("/chats/markRead", {{"ids", {"k1-text"}}}).body,
            R"({"ok":true,"code":200,"result":{"status":"ok"}})");
  EXPECT_EQ(Admin("GET", "/admin/receipts").size(), 0u) << "no receipt without mark_read";
  EXPECT_EQ(Post("/chats/markRead", {"k2-location", "k3-contact", "unknown"}).status, 200);
  json receipts = Admin("GET", "/admin/receipts");
  EXPECT_EQ(receipts.size(), 2u) << receipts.dump();
  want_ids.erase(std::remove_if(want_ids.begin(), want_ids.end(),
                                [](const std::string& id) {
                                  return id == "k1-text" || id == "k2-location" ||
                                         id == "k3-contact";
                                }),
                 want_ids.end());
  EXPECT_EQ(ids(), want_ids);
}

TEST_F(ChatsApiTest, TheEchoOfASentMessageIsDropped) {
  StartChats({{"send_pause_ms", 0}});
  Pair();
  SendText("e1", "echo me");
  ASSERT_NE(NextEvent().find(R"("status":"sent")"), std::string::npos);
  const std::string wa_id = Admin("GET", "/admin/sent")[0]["id"];
  ASSERT_FALSE(wa_id.empty());
  const json info = {{"chat", kJid}, {"sender", "79990000001@s.whatsapp.net"}, {"id", wa_id}};
  json mine = info;
  mine["is_from_me"] = true;
  Admin("POST", "/admin/message", {{"info", mine}, {"message", {{"conversation", "echo me"}}}});
  // The same id from someone else is a message of its own.
  Admin("POST", "/admin/message", {{"info", info}, {"message", {{"conversation", "not an echo"}}}});
  std::string ev = NextEvent();
  EXPECT_NE(ev.find(R"("text":"not an echo")"), std::string::npos) << ev;
  ASSERT_TRUE(WaitFor([&] { return !Messages().empty(); }));
  std::vector<json> stored = Messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["text"], "not an echo");
}

json TextMessage(const std::string& id, const std::string& text) {
  return {{"info", {{"chat", "79001112233@s.whatsapp.net"},
                    {"sender", "79001112233@s.whatsapp.net"},
                    {"id", id},
                    {"timestamp", 1713867243}}},
          {"message", {{"conversation", text}}}};
}

TEST_F(ChatsApiTest, WhatArrivesWhileDownComesAfterTheRestartStoredOnce) {
  StartChats({{"send_pause_ms", 0}});
  Pair();
  Admin("POST", "/admin/message", TextMessage("up0", "while up"));
  ASSERT_NE(NextEvent().find(R"("id":"up0")"), std::string::npos);
  // Acknowledged once stored: the service keeps nothing for the device.
  ASSERT_TRUE(WaitFor([&] { return Admin("GET", "/admin/state")["unacked"] == 0; }));

  chats_->Kill(SIGKILL);
  ASSERT_TRUE(chats_->Wait(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(WaitFor([&] { return Admin("GET", "/admin/state")["connections"] == 0; }));
  for (int i = 0; i < 5; i++) {
    json r = Admin("POST", "/admin/message", TextMessage("down" + std::to_string(i), "while down"));
    EXPECT_EQ(r["delivered"], 0);
    EXPECT_EQ(r["kept"], 1);
  }
  EXPECT_EQ(Admin("GET", "/admin/state")["unacked"], 5);

  StartChats({{"send_pause_ms", 0}});
  // The outbox may publish "up0" again: the kill can come before it noted the publish done.
  for (int i = 0; i < 5; i++) {
    std::string ev = NextEvent();
    if (ev.find(R"("id":"up0")") != std::string::npos) ev = NextEvent();
    EXPECT_NE(ev.find("\"id\":\"down" + std::to_string(i) + "\""), std::string::npos) << ev;
  }
  ASSERT_TRUE(WaitFor([&] { return Admin("GET", "/admin/state")["unacked"] == 0; }));

  // A message delivered again (its acknowledgement lost) is neither stored nor published a
  // second time: the next event is the new message behind it.
  json again = TextMessage("down2", "while down");
  again["event"] = "message";
  again["seq"] = 1000000;
  Admin("POST", "/admin/event", again);
  Admin("POST", "/admin/message", TextMessage("after", "new"));
  std::string ev = NextEvent();
  EXPECT_NE(ev.find(R"("id":"after")"), std::string::npos) << ev;
  std::vector<std::string> ids;
  for (const json& m : Messages()) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "down0", "down1", "down2", "down3", "down4",
                                           "up0"}));
}

TEST_F(ChatsApiTest, IncomingIdsLongerThanAStoreKeyAreKept) {
  StartChats({{"send_pause_ms", 0}});
  Pair();
  const std::string long_id(600, 'L'), other(600, 'M');
  Admin("POST", "/admin/message", TextMessage(long_id, "long"));
  Admin("POST", "/admin/message", TextMessage(other, "longer"));
  EXPECT_NE(NextEvent().find(long_id), std::string::npos);
  EXPECT_NE(NextEvent().find(other), std::string::npos);
  std::set<std::string> ids;
  for (const json& m : Messages()) ids.insert(m["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{long_id, other}));
  EXPECT_EQ(Post("/chats/markRead", {{"ids", {long_id}}}).status, 200);
  std::vector<json> left = Messages();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], other);
}

TEST_F(ChatsApiTest, EventsWithFieldsOfAnotherTypeAreIgnored) {
  StartChats({{"send_pause_ms", 0}});
  Pair();
  const json info = TextMessage("x", "x")["info"];
  auto with = [](json j, const std::string& key, json v) {
    j[key] = std::move(v);
    return j;
  };
  const std::vector<json> events = {
      {{"event", "logged-out"}, {"on_connect", 1}},
      {{"event", "logged-out"}, {"on_connect", false}, {"reason", 401}},
      {{"event", 7}},
      {{"event", "qr"}, {"codes", "one"}},
      {{"event", "qr"}, {"codes", {1, 2}}},
      {{"event", "pair-success"}, {"jid", 5}, {"secret", "s"}},
      {{"event", "pair-error"}, {"error", {{"a", 1}}}},
      {{"event", "connect-failure"}, {"reason", json::array()}},
      {{"event", "stream-error"}, {"code", 515}},
      {{"event", "temporary-ban"}, {"text", true}},
      {{"event", "call-offer"}, {"from", 1}, {"call_id", "c"}},
      {{"event", "call-offer"}, {"from", "1@s.whatsapp.net"}, {"timestamp", "noon"}},
      {{"event", "call-terminate"}, {"call_id", 5}, {"reason", "timeout"}},
      {{"event", "call-terminate"}, {"call_id", "c"}, {"reason", false}},
      {{"event", "message"}, {"info", "x"}, {"message", {{"conversation", "x"}}}},
      {{"event", "message"}, {"info", info}, {"message", json::array()}},
      {{"event", "message"}, {"info", with(info, "id", 5)}, {"message", {{"conversation", "x"}}}},
      {{"event", "message"}, {"info", with(info, "is_from_me", "yes")},
       {"message", {{"conversation", "x"}}}},
      {{"event", "message"}, {"info", info}, {"message", {{"conversation", "x"}}}, {"seq", -1}},
      {{"event", "message"}, {"info", info}, {"message", {{"conversation", "x"}}}, {"seq", "1"}},
      {{"reply", "1"}, {"ok", true}},
  };
  int n = 0;
  for (const json& ev : events) {
    SCOPED_TRACE(ev.dump());
    Admin("POST", "/admin/event", ev);
    // Events are handled in order: once the probe behind it is out, the bad one was handled.
    const std::string probe = "probe" + std::to_string(n++);
    Admin("POST", "/admin/message", TextMessage(probe, "probe"));
    std::string got = NextEvent();
    ASSERT_NE(got.find("\"id\":\"" + probe + "\""), std::string::npos) << got << chats_->Output();
    ASSERT_EQ(Post("/chats/markRead", {{"ids", {probe}}}).status, 200);
    ASSERT_FALSE(chats_->Wait(std::chrono::milliseconds(0)).has_value()) << chats_->Output();
    EXPECT_EQ(Status(), "authenticated");
  }
  // Nothing but the probes was stored; the link is the one signed in before.
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Admin("GET", "/admin/state")["logged_in"], 1);
}

TEST_F(ChatsApiTest, KilledWhileBusyLosesNothing) {
  StartChats({{"send_pause_ms", 400}});
  Pair();
  for (int i = 0; i < 3; i++) {
    Admin("POST", "/admin/message",
          {{"info", {{"chat", kJid}, {"sender", kJid}, {"id", "in" + std::to_string(i)}}},
           {"message", {{"conversation", "incoming " + std::to_string(i)}}}});
  }
  for (int i = 0; i < 3; i++) ASSERT_EQ(NextEvent().substr(0, 8), "message,");
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(SendText("out" + std::to_string(i), "out " + std::to_string(i))["ok"], true);
  }
  for (int i = 0; i < 2; i++) ASSERT_NE(NextEvent().find(R"("status":"sent")"), std::string::npos);
  chats_->Kill(SIGKILL);
  ASSERT_TRUE(chats_->Wait(std::chrono::seconds(10)).has_value());

  StartChats({{"send_pause_ms", 0}});
  ASSERT_TRUE(WaitFor([&] { return Status() == "authenticated"; }));
  // A final event published just before the kill may come again, with the same payload.
  const std::set<std::string> rest{"out2", "out3", "out4", "out5"};
  std::set<std::string> delivered;
  for (int i = 0; i < 8 && !std::includes(delivered.begin(), delivered.end(), rest.begin(),
                                          rest.end());
       i++) {
    std::string ev = NextEvent();
    ASSERT_EQ(ev.substr(0, 9), "delivery,") << ev;
    delivered.insert(json::parse(ev.substr(9))["id"]);
  }
  EXPECT_TRUE(std::includes(delivered.begin(), delivered.end(), rest.begin(), rest.end()));
  for (const std::string& id : delivered) EXPECT_TRUE(id >= "out0" && id <= "out5") << id;
  std::map<std::string, int> times;
  for (const json& s : Admin("GET", "/admin/sent")) times[s["message"]["conversation"]]++;
  EXPECT_EQ(times, (std::map<std::string, int>{{"out 0", 1}, {"out 1", 1}, {"out 2", 1},
                                               {"out 3", 1}, {"out 4", 1}, {"out 5", 1}}));
  std::vector<std::string> ids;
  for (const json& m : Messages()) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"in0", "in1", "in2"}));
}

// With "mq.jetstream" the events go into a stream as well. A CRM that was away reads every
// incoming message once: those that arrived while the server was down stay in chats' outbox
// until the stream has them, even when chats itself is killed meanwhile.
class ChatsStreamTest : public ChatsApiTest {
 protected:
  void SetUp() override {
    jetstream_ = true;
    ChatsApiTest::SetUp();
  }
};

TEST_F(ChatsStreamTest, ACrmAwayReadsEveryMessageOnceAcrossAServerKill) {
  StartChats({{"send_pause_ms", 0}}, {{"mq", {{"jetstream", {{"stream", "CHATS"}}}}}});
  Pair();
  std::set<std::string> want;
  auto push = [&](const std::string& phase, int n) {
    for (int i = 0; i < n; i++) {
      const std::string id = phase + std::to_string(i);
      want.insert(id);
      Admin("POST", "/admin/message", TextMessage(id, "text " + id));
    }
  };
  push("before", 10);
  ASSERT_TRUE(WaitFor([&] { return Admin("GET", "/admin/state")["unacked"] == 0; }));
  nats_.Kill();
  push("down", 10);  // stored by chats, published once the server is back
  ASSERT_TRUE(WaitFor([&] { return Admin("GET", "/admin/state")["unacked"] == 0; }));
  // The outbox waited for an acknowledgement in vain and kept the message.
  ASSERT_TRUE(WaitFor(
      [&] { return chats_->Output().find("failed to publish from the outbox") != std::string::npos; },
      std::chrono::seconds(15)))
      << chats_->Output();
  chats_->Kill(SIGKILL);
  ASSERT_TRUE(chats_->Wait(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(nats_.Restart().has_value());
  StartChats({{"send_pause_ms", 0}}, {{"mq", {{"jetstream", {{"stream", "CHATS"}}}}}});
  ASSERT_TRUE(WaitFor([&] { return Status() == "authenticated"; })) << chats_->Output();
  push("after", 10);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto n = testing_support::StreamMessageCount(nats_.Url(), "CHATS");
        return n && *n >= want.size();
      },
      std::chrono::seconds(30)))
      << chats_->Output();

  auto crm = testing_support::DurableConsumer::Open(nats_.Url(), "CHATS", "messenger.v1.>",
                                                    "crm");
  ASSERT_TRUE(crm.has_value()) << crm.error().message;
  auto got = (*crm)->FetchAtLeast(want.size(), std::chrono::seconds(20));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::map<std::string, int> times;
  std::set<std::string> msg_ids;
  for (const testing_support::StreamMessage& m : *got) {
    EXPECT_EQ(m.subject, "messenger.v1.event");
    EXPECT_TRUE(msg_ids.insert(m.msg_id).second) << "id twice: " << m.msg_id;
    ASSERT_EQ(m.data.substr(0, 8), "message,") << m.data;
    times[json::parse(m.data.substr(8))["id"].get<std::string>()]++;
  }
  std::map<std::string, int> once;
  for (const std::string& id : want) once[id] = 1;
  EXPECT_EQ(times, once);
  // Nothing more is waiting behind them.
  auto more = (*crm)->Fetch(std::chrono::milliseconds(500));
  ASSERT_TRUE(more.has_value());
  EXPECT_TRUE(more->empty());
}

}  // namespace
}  // namespace chats
