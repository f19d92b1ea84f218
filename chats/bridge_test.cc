// End to end through the WhatsApp bridge: the real chats binary, a real nats-server and store
// file, and the bridge of bridges/whatsapp in Node.js with a stand-in for the library's socket
// (test/fake_socket.js), which this test drives over its admin port.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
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
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace chats {
namespace {

using nlohmann::json;
using testing_support::WaitFor;

using testing_support::Http;
using testing_support::HttpReply;

// The rows of the link store in the device store file: kind and id.
std::vector<std::pair<std::string, std::string>> StoredKeys(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {{"<cannot open>", ""}};
  }
  sqlite3_exec(
      db, "SELECT kind, id FROM link_keys ORDER BY kind, id",
      [](void* ctx, int, char** v, char**) {
        static_cast<decltype(out)*>(ctx)->emplace_back(v[0] ? v[0] : "", v[1] ? v[1] : "");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

bool HasKey(const std::vector<std::pair<std::string, std::string>>& keys, const std::string& kind) {
  for (const auto& k : keys) {
    if (k.first == kind) return true;
  }
  return false;
}

class ChatsBridgeTest : public ::testing::Test {
 protected:
  static constexpr const char* kAnn = "79005550101@s.whatsapp.net";

  void SetUp() override {
    ASSERT_TRUE(nats_.Start().has_value());
    bus_ = bus::New("nats");
    ASSERT_TRUE(bus_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    ASSERT_TRUE(bus_->Subscribe("messenger.v1.event", &events_).has_value());
    port_ = testing_support::FreePort();
    link_port_ = testing_support::FreePort();
    fake_port_ = testing_support::FreePort();
    const std::string dir = testing_support::SourcePath("bridges/whatsapp");
    bridge_ = std::make_unique<testing_support::Subprocess>();
    ASSERT_TRUE(bridge_
                    ->Start({"/usr/bin/env", "FAKE_WA_ADMIN_PORT=" + std::to_string(fake_port_),
                             "node", "src/main.js", "--port", std::to_string(link_port_),
                             "--socket-module", dir + "/test/fake_socket.js"},
                            dir)
                    .has_value());
    ASSERT_TRUE(WaitFor([&] { return bridge_->Output().find("listening on") != std::string::npos; }))
        << bridge_->Output();
    ASSERT_TRUE(WaitFor([&] { return Fake("GET", "/state").status == 200; }));
  }
  void TearDown() override {
    chats_.reset();
    bridge_.reset();
    bus_->Close();
  }

  void StartChats() {
    auto p = testing_support::StartChats(dir_, nats_, link_port_, port_,
                                         {{"test", {{"send_pause_ms", 0}}}});
    ASSERT_TRUE(p.has_value()) << p.error().what();
    chats_ = std::move(*p);
    ASSERT_TRUE(WaitFor([&] { return Get("/chats/status").status == 200; }))
        << chats_->Output();
  }
  void StopChats() {
    chats_->Kill(SIGTERM);
    ASSERT_TRUE(chats_->Wait(std::chrono::seconds(20)).has_value());
    chats_.reset();
  }

  std::string Status() {
    return Get("/chats/status").Json().value("/result/status"_json_pointer, std::string());
  }
  HttpReply Get(const std::string& path) {
    return Http("GET", "http://127.0.0.1:" + std::to_string(port_) + path);
  }
  HttpReply Post(const std::string& path, const json& body) {
    return Http("POST", "http://127.0.0.1:" + std::to_string(port_) + path, body.dump());
  }
  HttpReply Fake(const std::string& method, const std::string& path, const json& body = json::object()) {
    return Http(method, "http://127.0.0.1:" + std::to_string(fake_port_) + path, body.dump());
  }
  json FakeState() { return Fake("GET", "/state").Json(); }

  // The next bus event that holds `needle`, or empty after the deadline.
  std::string EventWith(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = events_.ReceiveFor(std::chrono::milliseconds(200));
      if (e && e->find(needle) != std::string::npos) return *e;
    }
    return "";
  }

  std::string Diagnostics() {
    return "chats:\n" + (chats_ ? chats_->Output() : std::string()) + "\nbridge:\n" +
           bridge_->Output();
  }

  testing_support::TempDir dir_;
  testing_support::NatsServer nats_;
  std::unique_ptr<bus::Queue> bus_;
  base::Chan<std::string> events_{1000};
  std::unique_ptr<testing_support::Subprocess> chats_;
  std::unique_ptr<testing_support::Subprocess> bridge_;
  int port_ = 0;
  int link_port_ = 0;
  int fake_port_ = 0;
};

TEST_F(ChatsBridgeTest, PairsSignsInAgainReceivesSendsAndResetsOnLogout) {
  const std::string store = dir_.File("e2e-whatsappSession.db");
  StartChats();

  // The code the socket offers becomes chats' QR picture.
  HttpReply png;
  ASSERT_TRUE(WaitFor([&] {
    png = Get("/chats/qrcode");
    return png.status == 200;
  })) << Diagnostics();
  EXPECT_EQ(FakeState()["qrCount"], 1);
  auto picture = base::Base64Decode(png.Json().value("/result/qr_code"_json_pointer, std::string()));
  ASSERT_TRUE(picture) << png.body;
  EXPECT_EQ(picture->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Pairing: the keys land in chats' store file, readable by its owner only.
  ASSERT_EQ(Fake("POST", "/scan", {{"phone", "79001234567"}}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return Status() == "authenticated"; })) << Diagnostics();
  auto keys = StoredKeys(store);
  EXPECT_TRUE(HasKey(keys, "creds")) << Diagnostics();
  EXPECT_TRUE(HasKey(keys, "pre-key"));
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_TRUE(WaitFor([&] { return FakeState()["presence"] == json::array({"available"}); }))
      << Diagnostics();

  // A restart signs in with the stored keys, without a new code.
  StopChats();
  StartChats();
  ASSERT_TRUE(WaitFor([&] { return FakeState()["signIns"] == 2; })) << Diagnostics();
  EXPECT_EQ(FakeState()["keysChecked"], 2);
  EXPECT_EQ(FakeState()["qrCount"], 1);
  ASSERT_TRUE(WaitFor([&] { return Status() == "authenticated"; })) << Diagnostics();

  // Incoming text, image and missed call reach the bus.
  ASSERT_EQ(Fake("POST", "/message",
                 {{"key", {{"remoteJid", kAnn}, {"fromMe", false}, {"id", "IN-TEXT"}}},
                  {"pushName", "Ann"},
                  {"messageTimestamp", 1766000001},
                  {"message", {{"conversation", "hello from the phone"}}}})
                .status,
            200);
  std::string text = EventWith("IN-TEXT");
  EXPECT_NE(text.find(R"("text":"hello from the phone")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("push_name":"Ann")"), std::string::npos) << text;

  const std::string photo = "\xff\xd8\xff\xe0 not really a jpeg, but bytes all the same";
  ASSERT_EQ(Fake("POST", "/message",
                 {{"key", {{"remoteJid", kAnn}, {"fromMe", false}, {"id", "IN-IMAGE"}}},
                  {"messageTimestamp", 1766000002},
                  {"media", {{"directPath", "/v/photo1"}, {"data", base::Base64Encode(photo)}}},
                  {"message",
                   {{"imageMessage",
                     {{"url", "https://mmg.example/v/photo1"},
                      {"directPath", "/v/photo1"},
                      {"mimetype", "image/jpeg"},
                      {"caption", "a photo"}}}}}})
                .status,
            200);
  std::string image = EventWith("IN-IMAGE");
  ASSERT_NE(image.find(R"("text":"a photo")"), std::string::npos) << image << Diagnostics();
  json stored = Get("/chats/messages").Json();
  std::string media;
  for (const json& m : stored["result"]["messages"]) {
    if (m["id"] == "IN-IMAGE") media = m.value("media", "");
  }
  ASSERT_FALSE(media.empty()) << stored.dump();
  HttpReply file = Get("/chats/getMedia/" + media);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, photo);
  // WhatsApp learns of the delivery once chats acknowledged each message (well before the
  // bridge's fallback of 10 s).
  EXPECT_TRUE(WaitFor([&] { return FakeState()["receipts"] == json({"IN-TEXT", "IN-IMAGE"}); },
                      std::chrono::seconds(5)))
      << Diagnostics();

  ASSERT_EQ(Fake("POST", "/call", {{"from", kAnn}, {"id", "CALL-1"}}).status, 200);
  std::string call = EventWith("CALL-1");
  EXPECT_NE(call.find(R"("type":"call")"), std::string::npos) << call;

  // A send reaches the socket with the JID, the content and the client's id.
  HttpReply sent = Post("/chats/sendMessage",
                        {{"id", "crm-1"}, {"remote_jid", kAnn}, {"text", "hello from chats"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(WaitFor([&] { return FakeState()["sent"].size() == 1; })) << Diagnostics();
  json s = FakeState()["sent"][0];
  EXPECT_EQ(s["jid"], kAnn);
  EXPECT_EQ(s["content"], json({{"text", "hello from chats"}}));
  const std::string wa_id = s["opts"]["messageId"];
  EXPECT_FALSE(wa_id.empty());
  std::string delivery = EventWith(R"("status":"sent")");
  EXPECT_NE(delivery.find("crm-1"), std::string::npos) << delivery;

  // The phone unlinks the device: chats resets and offers a new code; the keys are gone.
  ASSERT_EQ(Fake("POST", "/logout").status, 200);
  ASSERT_TRUE(WaitFor([&] { return chats_->Output().find("instance restarted") != std::string::npos; },
                      std::chrono::seconds(20)))
      << Diagnostics();
  EXPECT_EQ(Status(), "qrcode");
  keys = StoredKeys(store);
  EXPECT_FALSE(HasKey(keys, "creds"));
  ASSERT_TRUE(WaitFor([&] { return Get("/chats/qrcode").status == 200; })) << Diagnostics();
  EXPECT_EQ(FakeState()["qrCount"], 2);
  keys = StoredKeys(store);
  EXPECT_FALSE(HasKey(keys, "pre-key"));
  EXPECT_FALSE(HasKey(keys, "link-inbox"));
}

}  // namespace
}  // namespace chats
