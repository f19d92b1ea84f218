// End to end, the real chats binary against wa-emulator and a real nats-server: who may use
// the HTTP API (the bearer token, the listening address), pairing routes on a linked service,
// and input that cannot be stored.


#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "bus/bus.h"
#include "testing/chats_process.h"
#include "testing/free_port.h"
#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/wa_emulator_process.h"

namespace chats {
namespace {

using nlohmann::json;
using testing_support::WaitFor;

constexpr const char* kToken = "s3cret-T0ken";
constexpr const char* kJid = "79001112233@s.whatsapp.net";

using testing_support::Http;
using testing_support::HttpReply;

class ChatsAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  // Starts chats with the "http" section `http` (none when null) and waits for its API on
  // `host`.
  void StartChats(const json& http, const std::string& host = "127.0.0.1") {
    host_ = host;
    json extra = {{"test", {{"send_pause_ms", 0}}}};
    if (!http.is_null()) extra["http"] = http;
    auto p = testing_support::StartChats(dir_, nats_, emu_.LinkPort(), port_, extra, "acc");
    ASSERT_TRUE(p.has_value()) << p.error().what();
    chats_ = std::move(*p);
    ASSERT_TRUE(WaitFor([&] { return Get("/healthz").status != 0; })) << chats_->Output();
  }

  // Pairs through the API, with the token when one is configured.
  void Pair(const std::string& auth = "") {
    ASSERT_EQ(Call("GET", "/chats/qrcode", "", auth).status, 200) << chats_->Output();
    auto scan = emu_.Admin("POST", "/admin/scan", json::object());
    ASSERT_TRUE(scan && scan->status == 200);
    ASSERT_TRUE(WaitFor([&] { return Status(auth) == "authenticated"; })) << chats_->Output();
  }

  std::string Status(const std::string& auth = "") {
    json j = Call("GET", "/chats/status", "", auth).Json();
    return j.is_object() ? j.value("/result/status"_json_pointer, std::string()) : "";
  }
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& auth = "") {
    return Http(method, Url(path), body, auth);
  }
  HttpReply Get(const std::string& path) { return Call("GET", path, ""); }
  std::string Url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  json Admin(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = emu_.Admin(method, path, body);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : json();
  }
  std::string NextEvent(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto e = events_.ReceiveFor(wait);
    return e ? *e : std::string();
  }

  testing_support::TempDir dir_;
  testing_support::NatsServer nats_;
  wa_emulator::Process emu_;
  std::unique_ptr<bus::Queue> bus_;
  base::Chan<std::string> events_{1000};
  std::unique_ptr<testing_support::Subprocess> chats_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
};

struct RouteCase {
  const char* method;
  std::string path;
  std::string body;
  long with_token;  // the status once the token is given
};

// Every route under /chats/ of a paired service (the reset last: it unpairs).
std::vector<RouteCase> ChatsRoutes() {
  const std::string send =
      json{{"id", "m1"}, {"remote_jid", kJid}, {"text", "hello"}}.dump();
  return {
      {"GET", "/chats/status", "", 200},
      {"GET", "/chats/status/more", "", 200},
      {"GET", "/chats/qrcode", "", 409},
      {"POST", "/chats/sendMessage", send, 200},
      {"GET", "/chats/sendMessage", "", 405},
      {"GET", "/chats/messages", "", 200},
      {"POST", "/chats/sendStatus", R"(["m1"])", 200},
      {"POST", "/chats/markRead", R"({"ids":["x"]})", 200},
      {"GET", "/chats/getMedia/bm90LWpzb24=", "", 404},
      {"GET", "/chats/checkPhone/79001112233", "", 200},
      {"GET", "/chats/unknown", "", 404},
      {"GET", "/chats/getMedia/%%%", "", 400},
      {"GET", "/chats/exit", "", 200},
  };
}

TEST_F(ChatsAccessTest, TokenGuardsEveryChatsRouteAndLeavesTheProbesOpen) {
  StartChats({{"token", kToken}});
  const std::string good = std::string("Authorization: Bearer ") + kToken;
  Pair(good);
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no header", ""},
      {"another token", "Authorization: Bearer s3cret-T0kem"},
      {"a prefix of the token", "Authorization: Bearer s3cret"},
      {"the token with more behind", std::string("Authorization: Bearer ") + kToken + "2"},
      {"another scheme", std::string("Authorization: Basic ") + kToken},
      {"no space after the scheme", std::string("Authorization: Bearer") + kToken},
      {"the bare token", std::string("Authorization: ") + kToken},
      {"an empty token", "Authorization: Bearer "},
  };
  for (const RouteCase& r : ChatsRoutes()) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    for (const auto& [name, header] : refused) {
      SCOPED_TRACE(name);
      HttpReply no = Call(r.method, r.path, r.body, header);
      EXPECT_EQ(no.status, 401) << no.body;
      EXPECT_EQ(no.body, R"({"ok":false,"code":401,"error":"unauthorized"})");
      EXPECT_NE(no.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << no.headers;
    }
    HttpReply yes = Call(r.method, r.path, r.body, good);
    EXPECT_EQ(yes.status, r.with_token) << yes.body;
  }
  // Nothing refused had an effect: the one send went out once, the session was reset once.
  std::string ev = NextEvent();
  EXPECT_NE(ev.find(R"("id":"m1","status":"sent")"), std::string::npos) << ev;
  EXPECT_EQ(Admin("GET", "/admin/sent").size(), 1u);
  EXPECT_EQ(Status(good), "qrcode");

  // The scheme in any case and more than one space are taken.
  EXPECT_EQ(Call("GET", "/chats/status", "", std::string("Authorization: bearer ") + kToken).status,
            200);
  EXPECT_EQ(Call("GET", "/chats/status", "", std::string("Authorization: BEARER   ") + kToken).status,
            200);

  // Probes and scrapers carry no token.
  HttpReply health = Get("/healthz");
  EXPECT_EQ(health.status, 503) << "open, and telling that the link is down: " << health.body;
  EXPECT_EQ(health.body, "whatsapp link down\n");
  EXPECT_EQ(Get("/metrics").status, 200);
  // The bus subjects keep working.
  auto pong = bus_->Request("daemon.chats.acc.ping", "", std::chrono::seconds(5));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, "PONG");
}

TEST_F(ChatsAccessTest, WithoutATokenEveryRouteIsOpen) {
  for (const json& http : {json(nullptr), json{{"token", ""}, {"address", ""}}}) {
    SCOPED_TRACE(http.dump());
    StartChats(http);
    Pair();
    for (const RouteCase& r : ChatsRoutes()) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path);
      EXPECT_EQ(Call(r.method, r.path, r.body).status, r.with_token);
    }
    chats_.reset();
    while (!NextEvent(std::chrono::milliseconds(200)).empty()) {
    }
  }
}

// "http.address" names the one address the API listens on: 127.0.0.2 answers, 127.0.0.1 (the
// same machine) does not.
TEST_F(ChatsAccessTest, ListensOnTheConfiguredAddressOnly) {
  StartChats({{"address", "127.0.0.2"}}, "127.0.0.2");
  EXPECT_EQ(Get("/chats/status").status, 200) << chats_->Output();
  host_ = "127.0.0.1";
  HttpReply other = Get("/chats/status");
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(other.body.find("curl: "), std::string::npos) << other.body;
}

TEST_F(ChatsAccessTest, AnAddressThatCannotBeUsedEndsTheStart) {
  auto p = testing_support::StartChats(dir_, nats_, emu_.LinkPort(), port_,
                                       {{"log_level", 4}, {"http", {{"address", "not-an-address"}}}},
                                       "acc");
  ASSERT_TRUE(p.has_value()) << p.error().what();
  auto rc = (*p)->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1);
  EXPECT_NE((*p)->Output().find("cannot start http server"), std::string::npos) << (*p)->Output();
}

// A linked service offers no pairing code: the answer is an error, and the link, the status
// and sending go on as before; also after a restart, and until the session is reset.
TEST_F(ChatsAccessTest, PairingRoutesOnALinkedServiceLeaveItAlone) {
  StartChats(nullptr);
  Pair();
  auto sendAndWait = [&](const std::string& id) {
    HttpReply r = Call("POST", "/chats/sendMessage",
                       json{{"id", id}, {"remote_jid", kJid}, {"text", id}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The outbox may publish an earlier final event again after a restart; skip those.
    std::string want = R"("id":")" + id + R"(","status":"sent")";
    std::string ev, seen;
    while (!(ev = NextEvent()).empty() && ev.find(want) == std::string::npos) seen += ev + "\n";
    EXPECT_NE(ev.find(want), std::string::npos) << seen;
  };
  for (int i = 0; i < 3; i++) {
    HttpReply qr = Get("/chats/qrcode");
    EXPECT_EQ(qr.status, 409);
    EXPECT_EQ(qr.body, R"({"ok":false,"code":409,"error":"already paired"})");
  }
  EXPECT_EQ(Status(), "authenticated");
  EXPECT_EQ(Get("/healthz").status, 200);
  sendAndWait("after-qrcode");

  // A restored session is linked as well.
  chats_.reset();
  StartChats(nullptr);
  ASSERT_TRUE(WaitFor([&] { return Status() == "authenticated"; }));
  EXPECT_EQ(Get("/chats/qrcode").status, 409);
  EXPECT_EQ(Status(), "authenticated");
  sendAndWait("after-restart");

  // Once reset, a new phone can pair.
  EXPECT_EQ(Get("/chats/exit").Json()["result"]["status"], "qrcode");
  HttpReply qr = Get("/chats/qrcode");
  EXPECT_EQ(qr.status, 200) << qr.body;
  EXPECT_FALSE(qr.Json()["result"]["qr_code"].get<std::string>().empty());
}

// Bodies that are not what a route takes, and ids that cannot be stored, are refused with 400
// and a text that says why; nothing is queued, sent or stored.
TEST_F(ChatsAccessTest, BadInputIsRefusedAndNothingIsQueued) {
  StartChats(nullptr);
  Pair();
  const std::string longest(500, 'i');
  const std::string too_long = longest + "x";
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  };
  const Case kCases[] = {
      {"/chats/sendMessage", "null", "cannot decode null into a message"},
      {"/chats/sendMessage", "[]", "cannot decode array into a message"},
      {"/chats/sendMessage", R"(["a"])", "cannot decode array into a message"},
      {"/chats/sendMessage", R"("text")", "cannot decode string into a message"},
      {"/chats/sendMessage", "42", "cannot decode number into a message"},
      {"/chats/sendMessage", "true", "cannot decode boolean into a message"},
      {"/chats/sendMessage", "{}", "message id missing"},
      {"/chats/sendMessage", json{{"id", ""}, {"remote_jid", kJid}}.dump(), "message id missing"},
      {"/chats/sendMessage", json{{"id", "a"}}.dump(), "remote_jid missing"},
      {"/chats/sendMessage", json{{"id", "a"}, {"remote_jid", nullptr}}.dump(),
       "remote_jid missing"},
      {"/chats/sendMessage", json{{"id", too_long}, {"remote_jid", kJid}}.dump(),
       "message id longer than 500 bytes"},
      {"/chats/sendMessage", json{{"id", std::string(4096, 'L')}, {"remote_jid", kJid}}.dump(),
       "message id longer than 500 bytes"},
      {"/chats/sendStatus", "null", "cannot decode null into a list of ids"},
      {"/chats/sendStatus", R"({"ids":["a"]})", "cannot decode object into a list of ids"},
      {"/chats/sendStatus", R"("a")", "cannot decode string into a list of ids"},
      {"/chats/sendStatus", json{"a", too_long}.dump(), "message id longer than 500 bytes"},
      {"/chats/markRead", "null", "cannot decode null into a list of ids"},
      {"/chats/markRead", R"("a")", "cannot decode string into a list of ids"},
      {"/chats/markRead", "7", "cannot decode number into a list of ids"},
      {"/chats/markRead", json{std::string(16385, 'L')}.dump(),
       "message id longer than 16384 bytes"},
      {"/chats/markRead", json{{"ids", {std::string(16385, 'L')}}}.dump(),
       "message id longer than 16384 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
    HttpReply r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json(), (json{{"ok", false}, {"code", 400}, {"error", c.error}})) << r.body;
  }
  EXPECT_EQ(NextEvent(std::chrono::milliseconds(500)), "") << "nothing was sent";
  EXPECT_EQ(Admin("GET", "/admin/sent").size(), 0u);
  EXPECT_EQ(Call("POST", "/chats/sendStatus", json{"", "a", longest}.dump()).Json()["result"],
            json::parse(R"({"statuses":[{"id":"","status":"","attempts":0},
                                        {"id":"","status":"","attempts":0},
                                        {"id":"","status":"","attempts":0}]})"));

  // The longest id that is taken goes all the way, and its state is found under it.
  HttpReply ok = Call("POST", "/chats/sendMessage",
                      json{{"id", longest}, {"remote_jid", kJid}, {"text", "long id"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string ev = NextEvent();
  ASSERT_EQ(ev.substr(0, 9), "delivery,") << ev;
  EXPECT_EQ(json::parse(ev.substr(9))["id"], longest);
  json st = Call("POST", "/chats/sendStatus", json{longest}.dump()).Json();
  EXPECT_EQ(st["result"]["statuses"][0]["id"], longest);
  EXPECT_EQ(st["result"]["statuses"][0]["status"], "sent");
  EXPECT_EQ(Call("POST", "/chats/markRead", json{longest}.dump()).status, 200);
}

}  // namespace
}  // namespace chats
