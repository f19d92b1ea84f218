// Units of chats that need no peers: errors and the log hook, the configuration, JIDs, status
// texts, the device-store file rules, media strings, thumbnails, QR codes, and the link
// client against replies with fields of another type.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "chats/config.h"
#include "chats/errors/errors.h"
#include "chats/logger/logger.h"
#include "chats/service.h"
#include "chats/wa_link.h"
#include "chats/whatsapp.h"
#include "testing/temp_dir.h"

namespace chats {
namespace {

using errors::Error;

TEST(Errors, TextFollowsTheCauseChain) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"new", Error::New("x"), "x"},
      {"errorf", Error::Errorf("Unknown mime type {}", "model/gltf"),
       "Unknown mime type model/gltf"},
      {"wrap plain", Error::Wrap(base::Error("x"), "y"), "y\n  as: x"},
      {"wrap an Error ends the chain", Error::Wrap(Error::Wrap(base::Error("x"), "y"), "z"),
       "z\n  as: y\n  as: x"},
      {"wrap a fresh Error", Error::Wrap(Error::New("x"), "y"), "y\n  as: x"},
      {"wrapf", Error::Wrapf(base::Error("busy"), "cannot register RPC ({})", "daemon.chats.a.ping"),
       "cannot register RPC (daemon.chats.a.ping)\n  as: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_EQ(c.err.ToBase().message, c.want);
  }
}

TEST(LogHook, ErrorFieldGoesOnAsLinesAndStaysForTheNextHook) {
  std::string out;
  logger::Logger hook([&](std::string_view b) { out += b; return base::Ok(); },
                      base::log::TextFormatter(false));
  base::log::Record r{base::log::Level::kError, base::Time::Now(), "failed to setup database connection",
                      {{"database", "/var/db"}, {"error", Error::Wrap(base::Error("x"), "y")}}};
  ASSERT_TRUE(hook.Fire(r).has_value());
  std::istringstream lines(out);
  std::string first, second, third, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_NE(first.find("msg=\"failed to setup database connection\""), std::string::npos);
  EXPECT_NE(first.find("database=/var/db"), std::string::npos);
  EXPECT_EQ(first.find("error="), std::string::npos);
  EXPECT_EQ(second, "  as: y");
  EXPECT_EQ(third, "  as: x");
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(r.Get("error"), "y\n  as: x");  // the record itself is untouched

  out.clear();
  base::log::Record plain{base::log::Level::kInfo, base::Time::Now(), "read config", {{"file", "c.json"}}};
  ASSERT_TRUE(hook.Fire(plain).has_value());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(hook.Levels().size(), 7u);

  logger::Logger failing([](std::string_view) { return base::Status(base::Fail("disk full")); },
                         base::log::TextFormatter(false));
  auto st = failing.Fire(r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "disk full");
}

TEST(Config, DecodesWithoutDefaults) {
  auto full = ParseConfig(R"({"log_level":5,"log_path":"/var/log","mq":{"host":"nats","port":"4222"},
      "database":{"path":"/var/db"},"whatsapp":{"host":"127.0.0.1","port":"5380"},
      "http":{"address":"127.0.0.1","token":"t0k"}})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->log_level, 5);
  EXPECT_EQ(full->log_path, "/var/log");
  EXPECT_EQ(full->mq.host, "nats");
  EXPECT_EQ(full->mq.port, "4222");
  EXPECT_EQ(full->database.path, "/var/db");
  EXPECT_EQ(full->whatsapp.port, "5380");
  EXPECT_EQ(full->http.address, "127.0.0.1");
  EXPECT_EQ(full->http.token, "t0k");

  auto empty = ParseConfig("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->log_level, 0);
  EXPECT_EQ(empty->mq.port, "");
  EXPECT_EQ(empty->database.path, "");
  EXPECT_EQ(empty->http.address, "");
  EXPECT_EQ(empty->http.token, "");

  struct Bad {
    const char* name;
    const char* json;
  };
  const Bad bad[] = {
      {"mq.port as a number", R"({"mq":{"host":"h","port":4222}})"},
      {"log_level as text", R"({"log_level":"6"})"},
      {"log_level fractional", R"({"log_level":4.5})"},
      {"mq not an object", R"({"mq":"nats:4222"})"},
      {"http not an object", R"({"http":"127.0.0.1"})"},
      {"http.token as a number", R"({"http":{"token":1234}})"},
      {"not JSON", "log_level: 6"},
      {"not an object", "[1,2]"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(ParseConfig(b.json).has_value());
  }
}

TEST(Jid, ParsesAndPrints) {
  struct Case {
    const char* in;
    bool ok;
    const char* user;
    int agent, device;
    const char* server;
  };
  const Case cases[] = {
      {"79001234567@s.whatsapp.net", true, "79001234567", 0, 0, "s.whatsapp.net"},
      {"79001234567.0:12@s.whatsapp.net", true, "79001234567", 0, 12, "s.whatsapp.net"},
      {"120363025246125486@g.us", true, "120363025246125486", 0, 0, "g.us"},
      {"status@broadcast", true, "status", 0, 0, "broadcast"},
      {"", false, "", 0, 0, ""},
      {"79001234567", false, "", 0, 0, ""},
      {"@s.whatsapp.net", false, "", 0, 0, ""},
      {"7900@", false, "", 0, 0, ""},
      {"a@b@c", false, "", 0, 0, ""},
      {"7900:x@s.whatsapp.net", false, "", 0, 0, ""},
      {"7900:70000@s.whatsapp.net", false, "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto j = wa::ParseJID(c.in);
    ASSERT_EQ(j.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(j->User, c.user);
    EXPECT_EQ(j->Device, c.device);
    EXPECT_EQ(j->Server, c.server);
    EXPECT_EQ(j->String(), c.in);
  }
}

TEST(Status, TextsAndRecord) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {{0, "init"}, {1, "qrcode"}, {2, "authenticated"}, {3, "error"},
                        {4, "ok"},   {5, "init"},   {255, "init"}};
  for (const auto& c : cases) {
    EXPECT_EQ(StatusText(static_cast<ServiceStatus>(c.value)), c.text) << c.value;
  }
  EXPECT_EQ(myUptime(std::chrono::seconds(90)), "1m30s");
  Service s("", false, "a");
  EXPECT_EQ(s.Status().first, ServiceStatus::Init);
  auto j = nlohmann::json::parse(s.status());
  EXPECT_EQ(j["state"], "ok");
  EXPECT_EQ(j["name"], "chats");
  EXPECT_EQ(j["version"], "1.9.20240423.348");
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_TRUE(j.contains("uptime"));
  EXPECT_TRUE(j.contains("start"));
}

TEST(DeviceStore, PathFallsBackToTmpdirThenTmp) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/chats-tmp", 1);
  EXPECT_EQ(WhatsApp::StorePath("", "east"), "/var/chats-tmp/east-whatsappSession.db");
  EXPECT_EQ(WhatsApp::StorePath("/data", "east"), "/data/east-whatsappSession.db");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(WhatsApp::StorePath("", ""), "/tmp/-whatsappSession.db");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

ClientFactory offline() {
  return [](std::shared_ptr<wa::DeviceStore> d, std::shared_ptr<wa::Logger> log) {
    return wa::NewLinkClient(std::move(d), std::move(log), wa::LinkOptions{});
  };
}

TEST(DeviceStore, CorruptOrForeignFilesAreRefusedAndKept) {
  testing_support::TempDir dir;
  base::Chan<WhatsAppEvent> events(0);
  const std::string path = WhatsApp::StorePath(dir.Path().string(), "a");

  testing_support::WriteFile(path, std::string(4096, 'z'));
  auto corrupt = WhatsApp::NewWhatsApp(dir.Path().string(), "a", &events, offline());
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().message.rfind("failed to upgrade database: ", 0), 0u)
      << corrupt.error().message;
  EXPECT_NE(corrupt.error().message.find("not a database"), std::string::npos);
  EXPECT_EQ(testing_support::ReadFile(path), std::string(4096, 'z'));

  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE invoices (n INTEGER); INSERT INTO invoices VALUES (7);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string before = testing_support::ReadFile(path);
  auto foreign = WhatsApp::NewWhatsApp(dir.Path().string(), "a", &events, offline());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().message.find("another program"), std::string::npos)
      << foreign.error().message;
  EXPECT_EQ(testing_support::ReadFile(path), before);

  std::filesystem::remove(path);
  auto fresh = WhatsApp::NewWhatsApp(dir.Path().string(), "a", &events, offline());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_TRUE((*fresh)->NeedAuthentication());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(wa::GetDeviceProps().OS, "diziviv");
  EXPECT_EQ(wa::GetDeviceProps().Major, 2u);
}

TEST(Session, FailsEarlyOnBadInput) {
  testing_support::TempDir dir;
  base::Chan<WhatsAppEvent> events(0);
  auto w = WhatsApp::NewWhatsApp(dir.Path().string(), "a", &events, offline());
  ASSERT_TRUE(w.has_value()) << w.error().message;
  auto json64 = [](const std::string& j) { return base::Base64Encode(j); };
  struct Case {
    const char* name;
    std::string media;
    std::string want_prefix;
    std::string want_type;
  };
  const Case cases[] = {
      {"not base64", "%%%", "cannot decode media string\n  as: ", ""},
      {"not JSON", base::Base64Encode("hello"), "media string incorrect\n  as: ", ""},
      {"unknown type", json64(R"({"type":"model/gltf","url":"u"})"),
       "Unknown mime type model/gltf", "model/gltf"},
      // A known type goes to the client, which is offline here.
      {"text is a document", json64(R"({"type":"text/plain","url":"u"})"), "not connected",
       "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = (*w)->DownloadMedia(c.media);
    ASSERT_TRUE(d.err.has_value());
    EXPECT_EQ(d.err->message.rfind(c.want_prefix, 0), 0u) << d.err->message;
    EXPECT_EQ(d.type, c.want_type);
  }
  // A JID that cannot be parsed fails before anything is uploaded.
  auto s = (*w)->SendImage("not a jid", "", "image/png", "x");
  ASSERT_TRUE(s.err.has_value());
  EXPECT_NE(s.err->message.find("failed to parse JID"), std::string::npos);
}

std::string makePng(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      px[(y * w + x) * 3] = static_cast<unsigned char>(x);
      px[(y * w + x) * 3 + 1] = static_cast<unsigned char>(y);
      px[(y * w + x) * 3 + 2] = static_cast<unsigned char>((x / 40 + y / 40) % 2 * 255);
    }
  }
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
      },
      &out, w, h, 3, px.data(), w * 3);
  return out;
}

TEST(Thumbnail, KeepsAspectAtFixedHeight) {
  struct Case {
    int w, h, tw, th;
  };
  const Case cases[] = {{800, 600, 40, 30}, {600, 800, 45, 60}, {500, 500, 60, 60},
                        {3000, 100, 900, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto thumb = getImageThumbnail(makePng(c.w, c.h));
    ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
    ASSERT_GE(thumb->size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>((*thumb)[0]), 0xFF);  // JPEG SOI
    EXPECT_EQ(static_cast<unsigned char>((*thumb)[1]), 0xD8);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(thumb->data()),
                                              static_cast<int>(thumb->size()), &w, &h, &n, 0);
    ASSERT_NE(px, nullptr) << "thumbnail does not decode";
    stbi_image_free(px);
    EXPECT_EQ(w, c.tw);
    EXPECT_EQ(h, c.th);
  }
  EXPECT_FALSE(getImageThumbnail("not an image").has_value());
}

std::string zbar(const std::string& png_path) {
  std::string cmd = "zbarimg --raw -q " + png_path + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QRCode, PngDecodesBackToTheCode) {
  testing_support::TempDir dir;
  const std::string codes[] = {
      "pair@00112233445566778899aabbccddeeff",
      "2@Wm9vbWJh,aGVsbG8gd29ybGQ=,c2VjcmV0IGtleQ==,Zm9yIHRlc3Rpbmc=,cXIgY29kZQ==",
  };
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    auto png = QRCodePNG(code);
    ASSERT_TRUE(png.has_value()) << png.error().message;
    int w = 0, h = 0, n = 0;
    ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(png->data()),
                                    static_cast<int>(png->size()), &w, &h, &n),
              1);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    std::string path = dir.File("qr.png");
    testing_support::WriteFile(path, *png);
    EXPECT_EQ(zbar(path), code);
    std::string art = QRCodeTerminal(code);
    EXPECT_NE(art.find("\x1b[100m"), std::string::npos);
    EXPECT_NE(art.find("\x1b[107m"), std::string::npos);
  }
}

}  // namespace
}  // namespace chats

namespace chats {
namespace {

// A link endpoint that answers each request line with the next scripted reply, its "reply"
// set to the request's id.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(std::vector<nlohmann::json> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedEndpoint() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  void serve() {
    std::size_t next = 0;
    while (next < replies_.size()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char chunk[4096];
      while (next < replies_.size()) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos && next < replies_.size()) {
          auto req = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
          buf.erase(0, nl + 1);
          if (!req.is_object() || !req.contains("id")) continue;
          nlohmann::json r = replies_[next++];
          r["reply"] = req["id"];
          std::string line = r.dump() + "\n";
          (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  std::vector<nlohmann::json> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(LinkReplies, FieldsOfAnotherTypeFailTheRequestNotTheProcess) {
  using nlohmann::json;
  ScriptedEndpoint peer({
      {{"ok", 1}},                                              // hello
      {{"ok", true}},                                           // hello
      {{"ok", true}, {"results", {{{"query", "1"}, {"is_in", 1}}}}},
      {{"ok", true}, {"results", "none"}},
      {{"ok", false}, {"error", 5}},
      {{"ok", true}, {"timestamp", "noon"}},
      {{"ok", true}, {"results", {{{"query", "7"}, {"jid", "7@s.whatsapp.net"}, {"is_in", true}}}}},
  });
  auto device = std::make_shared<wa::DeviceStore>(nullptr, wa::Device{});
  auto c = wa::NewLinkClient(device, nullptr, wa::LinkOptions{"127.0.0.1", peer.Port()});
  auto st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(malformed reply: "ok" is not a boolean)");
  ASSERT_TRUE(c->Connect()) << "a new connection after the refused one";
  auto r = c->IsOnWhatsApp({"1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(malformed reply to is-on-whatsapp: "is_in" is not a boolean)");
  r = c->IsOnWhatsApp({"1"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("\"results\" is not an array"), std::string::npos);
  auto p = c->SendPresence(wa::Presence::Available);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, R"(malformed reply: "error" is not a string)");
  auto jid = wa::ParseJID("7@s.whatsapp.net");
  ASSERT_TRUE(jid);
  wa::Message m;
  m.Conversation = "x";
  auto sent = c->SendMessage(*jid, m, "ID1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, R"(malformed reply to send: "timestamp" is not a number)");
  // The connection still serves requests.
  r = c->IsOnWhatsApp({"7"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].IsIn);
  c->Disconnect();
}

// A store of the older layout (no link store) is upgraded in place; the link store keeps
// entries by kind and id, writes a batch all at once, and goes with the device.
TEST(DeviceStore, LinkKeysUpgradeFromAnOlderStoreAndGoWithTheDevice) {
  testing_support::TempDir dir;
  const std::string path = dir.File("a-whatsappSession.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE device_store_version (version INTEGER NOT NULL);"
                         "CREATE TABLE device (jid TEXT PRIMARY KEY, secret TEXT NOT NULL,"
                         "  platform TEXT NOT NULL, business_name TEXT NOT NULL,"
                         "  push_name TEXT NOT NULL);"
                         "CREATE TABLE device_props (jid TEXT NOT NULL REFERENCES device(jid)"
                         "  ON DELETE CASCADE, os TEXT NOT NULL, version TEXT NOT NULL);"
                         "INSERT INTO device_store_version (version) VALUES (1);"
                         "INSERT INTO device VALUES ('7900@s.whatsapp.net', 's', 'p', '', '');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto db = wa::SqlDB::Open("sqlite3", "file:" + path + "?_foreign_keys=on");
  ASSERT_TRUE(db) << db.error().message;
  wa::Container container(*db, "sqlite3", nullptr);
  ASSERT_TRUE(container.Upgrade());
  auto device = container.GetFirstDevice();
  ASSERT_TRUE(device);
  wa::DeviceStore& d = **device;
  ASSERT_TRUE(d.Get().ID) << "the device of the older store is kept";

  using Map = std::map<std::string, std::string>;
  ASSERT_TRUE(d.SetKeys({{"creds", "creds", "{\"a\":1}"},
                         {"pre-key", "1", "one"},
                         {"pre-key", "2", "two"},
                         {"session", "1", "other kind"}}));
  ASSERT_TRUE(d.SetKeys({{"pre-key", "1", std::nullopt}, {"pre-key", "2", "TWO"}}));
  EXPECT_EQ(*d.GetKeys("pre-key", {}), (Map{{"2", "TWO"}}));
  EXPECT_EQ(*d.GetKeys("pre-key", {"1", "2", "3"}), (Map{{"2", "TWO"}}));
  EXPECT_EQ(*d.GetKeys("creds", {"creds"}), (Map{{"creds", "{\"a\":1}"}}));
  EXPECT_EQ(*d.GetKeys("none", {}), Map{});

  // Deleting the device (a logout) takes the keys with it.
  ASSERT_TRUE(d.Delete());
  EXPECT_EQ(*d.GetKeys("creds", {}), Map{});
  EXPECT_EQ(*d.GetKeys("session", {}), Map{});
  ASSERT_TRUE(d.SetKeys({{"session", "9", "x"}}));
  ASSERT_TRUE(d.ClearKeys());
  EXPECT_EQ(*d.GetKeys("session", {}), Map{});

  // Reopened: the store is of the new layout and opens without a further upgrade.
  (*db)->Close();
  auto again = wa::SqlDB::Open("sqlite3", "file:" + path + "?_foreign_keys=on");
  ASSERT_TRUE(again);
  wa::Container c2(*again, "sqlite3", nullptr);
  ASSERT_TRUE(c2.Upgrade());
}

// The endpoint's store requests are answered while the client's hello waits for its reply.
TEST(LinkStore, RequestsOfTheEndpointAreServedFromTheDeviceStore) {
  using nlohmann::json;
  testing_support::TempDir dir;
  auto db = wa::SqlDB::Open("sqlite3", "file:" + dir.File("s.db") + "?_foreign_keys=on");
  ASSERT_TRUE(db);
  wa::Container container(*db, "sqlite3", nullptr);
  ASSERT_TRUE(container.Upgrade());
  auto device = container.GetFirstDevice();
  ASSERT_TRUE(device);

  struct Case {
    const char* name;
    json request;
    json want;  // the reply without "reply"
  };
  const std::vector<Case> cases = {
      {"set", {{"op", "store-set"}, {"entries", {{{"kind", "k"}, {"id", "1"}, {"value", "v1"}},
                                                 {{"kind", "k"}, {"id", "2"}, {"value", "v2"}}}}},
       {{"ok", true}}},
      {"get some", {{"op", "store-get"}, {"kind", "k"}, {"ids", {"2", "3"}}},
       {{"ok", true}, {"values", {{"2", "v2"}}}}},
      {"get none", {{"op", "store-get"}, {"kind", "k"}, {"ids", json::array()}},
       {{"ok", true}, {"values", json::object()}}},
      {"remove", {{"op", "store-set"}, {"entries", {{{"kind", "k"}, {"id", "1"}, {"value", nullptr}}}}},
       {{"ok", true}}},
      {"get all", {{"op", "store-get"}, {"kind", "k"}}, {{"ok", true}, {"values", {{"2", "v2"}}}}},
      {"value of another type", {{"op", "store-set"}, {"entries", {{{"kind", "k"}, {"id", "3"}, {"value", 3}}}}},
       {{"ok", false}, {"error", R"(malformed request: "value" is not a string)"}}},
      {"batch with a bad entry writes nothing",
       {{"op", "store-set"}, {"entries", {{{"kind", "k"}, {"id", "4"}, {"value", "v4"}}, {{"kind", 4}}}}},
       {{"ok", false}, {"error", R"(malformed request: "kind" is not a string)"}}},
      {"no kind", {{"op", "store-get"}}, {{"ok", false}, {"error", R"(malformed request: "kind" is empty)"}}},
      {"unknown", {{"op", "store-drop"}}, {{"ok", false}, {"error", R"(unknown request "store-drop")"}}},
      {"after the refusals", {{"op", "store-get"}, {"kind", "k"}}, {{"ok", true}, {"values", {{"2", "v2"}}}}},
      {"clear", {{"op", "store-clear"}}, {{"ok", true}}},
      {"cleared", {{"op", "store-get"}, {"kind", "k"}}, {{"ok", true}, {"values", json::object()}}},
  };

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<json> replies;
  std::thread peer([&] {
    int c = ::accept(listener, nullptr, nullptr);
    std::string buf;
    auto line = [&]() -> json {
      char chunk[4096];
      std::size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return json();
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      json j = json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      return j;
    };
    auto write = [&](const json& j) {
      std::string s = j.dump() + "\n";
      (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL);
    };
    json hello = line();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      json r = cases[i].request;
      r["id"] = 100 + i;
      write(r);
      replies.push_back(line());
    }
    write({{"reply", hello.value("id", 0)}, {"ok", true}});
    line();  // until the client ends
    ::close(c);
  });
  auto c = wa::NewLinkClient(*device, nullptr,
                             wa::LinkOptions{"127.0.0.1", std::to_string(ntohs(a.sin_port))});
  ASSERT_TRUE(c->Connect());
  c->Disconnect();
  peer.join();
  ::close(listener);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json want = cases[i].want;
    want["reply"] = 100 + i;
    EXPECT_EQ(replies[i], want) << cases[i].name;
  }
  EXPECT_EQ(*(*device)->GetKeys("k", {}), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace chats
