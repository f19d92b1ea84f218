// The session and the daemon against their real peers: wa-emulator playing the WhatsApp
// service, a real nats-server, real SQLite and LMDB files in a temporary directory. The
// in-process tests drive one Service directly; the daemon tests run the chats binary.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "chats/service.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/wa_emulator_process.h"

namespace chats {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::WaitFor;

std::string zbar(const std::string& png, const testing_support::TempDir& dir) {
  std::string path = dir.File("code.png");
  testing_support::WriteFile(path, png);
  std::FILE* p = ::popen(("zbarimg --raw -q " + path + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[512];
  std::size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The device identities in a device-store file, read beside the open store.
std::vector<std::string> storedDevices(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  sqlite3_exec(
      db, "SELECT jid FROM device",
      [](void* ctx, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(v[0] ? v[0] : "");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

std::string makePng(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 128);
  for (std::size_t i = 0; i < px.size(); i += 7) px[i] = static_cast<unsigned char>(i);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
      },
      &out, w, h, 3, px.data(), w * 3);
  return out;
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Status st = nats_.Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    st = emu_.Start({"--registered", "79005550101"});
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  std::string writeConfig(int log_level = 6, const std::string& extra = "") {
    json c = {{"log_level", log_level},
              {"log_path", dir_.Path().string()},
              {"mq", {{"host", nats_.Host()}, {"port", std::to_string(nats_.Port())}}},
              {"database", {{"path", dir_.Path().string()}}},
              {"whatsapp", {{"host", "127.0.0.1"}, {"port", std::to_string(emu_.LinkPort())}}}};
    if (!extra.empty()) c.merge_patch(json::parse(extra));
    std::string path = dir_.File("config.json");
    testing_support::WriteFile(path, c.dump());
    return path;
  }

  json admin(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = emu_.Admin(method, path, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << path << " " << r->body.dump();
    return r->body;
  }

  // The pairing code the emulator has on offer (empty when none).
  std::string offeredCode() {
    json s = admin("GET", "/admin/state");
    return s["codes"].empty() ? "" : s["codes"][0].get<std::string>();
  }

  testing_support::TempDir dir_;
  testing_support::NatsServer nats_;
  wa_emulator::Process emu_;
};

// ---- in-process: one Service against the peers ----

class SessionTest : public Peers {
 protected:
  void SetUp() override {
    Peers::SetUp();
    if (HasFatalFailure()) return;
    capture_ = std::make_shared<base::log::CaptureHook>();
    base::log::Default().AddHook(capture_);
    service_ = std::make_unique<Service>(writeConfig(), false, "t");
  }
  void TearDown() override {
    service_.reset();
    base::log::Default().ClearHooks();
  }

  void start() {
    service_->TEST_Start();
    service_->wa()->TEST_SetRestartDelay(10ms);
  }

  void pair() {
    auto qr = service_->GetQRCode();
    ASSERT_TRUE(qr.has_value()) << qr.error().message;
    admin("POST", "/admin/scan", {{"phone", "79001112233"}});
    ASSERT_TRUE(WaitFor([&] { return service_->Status().first == ServiceStatus::Authenticated; }));
    ASSERT_TRUE(WaitFor([&] { return service_->wa()->IsLoggedIn(); }));
  }

  std::shared_ptr<base::log::CaptureHook> capture_;
  std::unique_ptr<Service> service_;
};

TEST_F(SessionTest, PairingCodeIsOfferedScannedAndKept) {
  start();
  EXPECT_EQ(service_->Status().first, ServiceStatus::QRCode);
  auto first = service_->GetQRCode();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::string code = offeredCode();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(zbar(first->png, dir_), code);

  // A second request while the code is on offer gets the same image and time.
  auto again = service_->GetQRCode();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->png, first->png);
  EXPECT_EQ(again->made, first->made);

  json scanned = admin("POST", "/admin/scan", {{"code", code}, {"phone", "79001112233"}});
  EXPECT_EQ(scanned["os"], "diziviv");
  EXPECT_EQ(scanned["version"], "2.0.0");
  ASSERT_TRUE(WaitFor([&] { return service_->Status().first == ServiceStatus::Authenticated; }));
  EXPECT_TRUE(capture_->Has("QR code has been successfully scanned"));
  EXPECT_TRUE(WaitFor([&] { return capture_->Has("connected to whatsapp server"); }));
  std::string store = service_->wa()->StoreFilename();
  EXPECT_EQ(store, dir_.File("t-whatsappSession.db"));
  EXPECT_EQ(storedDevices(store), std::vector<std::string>{scanned["jid"].get<std::string>()});
  EXPECT_TRUE(WaitFor([&] {
    return admin("GET", "/admin/state")["presence"] == json::array({"available"});
  }));
}

TEST_F(SessionTest, UnscannedCodeExpiresAndTheNextRequestShowsAnother) {
  service_->TEST_SetQRCodeLifetime(1500ms);
  start();
  auto first = service_->GetQRCode();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::string code = offeredCode();
  EXPECT_EQ(zbar(first->png, dir_), code);
  ASSERT_TRUE(WaitFor([&] { return capture_->Has("QR code scan timeout reached"); }));
  ASSERT_TRUE(WaitFor([&] { return admin("GET", "/admin/state")["connections"] == 0; }));
  auto second = service_->GetQRCode();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  std::string next = offeredCode();
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, code);
  EXPECT_EQ(zbar(second->png, dir_), next);
}

TEST_F(SessionTest, SendsMediaWithThumbnailAndHandlesFailures) {
  start();
  pair();
  if (HasFatalFailure()) return;
  WhatsApp* wa = service_->wa();
  const std::string to = "79005550101@s.whatsapp.net";

  std::string image = makePng(800, 600);
  auto img = wa->SendImage(to, "look", "image/png", image);
  ASSERT_FALSE(img.err) << img.err->message;
  auto doc = wa->SendDocument(to, "", "report.pdf", "application/pdf", "%PDF-1.4 tiny");
  ASSERT_FALSE(doc.err) << doc.err->message;
  auto text = wa->SendText(to, "hello");
  ASSERT_FALSE(text.err) << text.err->message;

  json sent = admin("GET", "/admin/sent");
  ASSERT_EQ(sent.size(), 3u);
  const json& im = sent[0]["message"]["image"];
  EXPECT_EQ(sent[0]["id"], img.id);
  EXPECT_EQ(im["caption"], "look");
  EXPECT_EQ(im["mimetype"], "image/png");
  EXPECT_EQ(im["file_length"], image.size());
  EXPECT_EQ(*base::Base64Decode(im["data"].get<std::string>()), image);
  std::string thumb = *base::Base64Decode(im["jpeg_thumbnail"].get<std::string>());
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(thumb.data()),
                                  static_cast<int>(thumb.size()), &w, &h, &n),
            1);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  EXPECT_EQ(sent[1]["message"]["document"]["file_name"], "report.pdf");
  EXPECT_EQ(sent[1]["message"]["document"]["caption"], "");
  EXPECT_EQ(sent[2]["message"]["conversation"], "hello");

  // A JID that cannot be parsed: nothing reaches the service.
  auto bad = wa->SendImage("nobody", "", "image/png", image);
  EXPECT_TRUE(bad.err.has_value());
  EXPECT_EQ(admin("GET", "/admin/sent").size(), 3u);

  // A refused send still names its message id.
  admin("POST", "/admin/send-result", {{"fail", 1}, {"error", "server returned error 479"}});
  auto refused = wa->SendText(to, "again");
  ASSERT_TRUE(refused.err.has_value());
  EXPECT_EQ(refused.err->message, "server returned error 479");
  EXPECT_FALSE(refused.id.empty());
  EXPECT_EQ(admin("GET", "/admin/sent")[3]["id"], refused.id);

  ASSERT_TRUE(wa->MarkAsRead("79005550101@s.whatsapp.net", "MSG1").has_value());
  json receipts = admin("GET", "/admin/receipts");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["ids"], json::array({"MSG1"}));
  EXPECT_EQ(receipts[0]["chat"], "79005550101@s.whatsapp.net");
  EXPECT_EQ(receipts[0]["sender"], "79005550101@s.whatsapp.net");

  struct Phone {
    const char* number;
    bool in;
    const char* jid;
  };
  const Phone phones[] = {{"+7 900 555-01-01", true, "79005550101@s.whatsapp.net"},
                          {"79009999999", false, "79009999999@s.whatsapp.net"}};
  for (const auto& p : phones) {
    auto r = wa->IsOnWhatsApp(p.number);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->is_in, p.in) << p.number;
    EXPECT_EQ(r->jid, p.jid);
  }
}

TEST_F(SessionTest, DownloadsMediaAndChecksItsHashes) {
  start();
  pair();
  if (HasFatalFailure()) return;
  const std::string plain = "plain text attachment\n";
  json f = admin("POST", "/admin/media",
                 {{"data", base::Base64Encode(plain)}, {"mimetype", "text/plain"}});
  MediaInfo info{"text/plain",
                 f["url"],
                 *base::Base64Decode(f["media_key"].get<std::string>()),
                 f["file_length"],
                 *base::Base64Decode(f["file_enc_sha256"].get<std::string>()),
                 *base::Base64Decode(f["file_sha256"].get<std::string>())};
  auto ok = service_->wa()->DownloadMedia(EncodeMediaString(info));
  ASSERT_FALSE(ok.err) << ok.err->message;
  EXPECT_EQ(ok.data, plain);
  EXPECT_EQ(ok.type, "text/plain");

  struct Case {
    const char* name;
    std::function<void(MediaInfo&)> spoil;
    const char* want;
  };
  const Case cases[] = {
      {"wrong plain hash", [](MediaInfo& m) { m.file_sha_256[0] ^= 1; }, "invalid media sha256"},
      {"wrong encrypted hash", [](MediaInfo& m) { m.file_enc_sha_256[0] ^= 1; },
       "invalid media enc sha256"},
      {"wrong key", [](MediaInfo& m) { m.media_key[0] ^= 1; }, "failed to decrypt file"},
      {"unknown file", [](MediaInfo& m) { m.url = "https://media.emulator.invalid/m/none"; },
       "download failed with status code 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo m = info;
    c.spoil(m);
    auto r = service_->wa()->DownloadMedia(EncodeMediaString(m));
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->message.rfind(c.want, 0), 0u) << r.err->message;
  }
}

TEST_F(SessionTest, ExitUnlinksTheDeviceAndStartsAnEmptyStore) {
  start();
  pair();
  if (HasFatalFailure()) return;
  std::string store = service_->wa()->StoreFilename();
  ASSERT_EQ(storedDevices(store).size(), 1u);
  service_->Exit();
  EXPECT_EQ(service_->Status().first, ServiceStatus::QRCode);
  EXPECT_TRUE(capture_->Has("instance restarted"));
  EXPECT_TRUE(admin("GET", "/admin/state")["devices"].empty());
  EXPECT_TRUE(std::filesystem::exists(store));
  EXPECT_TRUE(storedDevices(store).empty());
  EXPECT_TRUE(service_->wa()->NeedAuthentication());
  auto qr = service_->GetQRCode();
  ASSERT_TRUE(qr.has_value()) << qr.error().message;
  std::string code = offeredCode();
  EXPECT_FALSE(code.empty()) << admin("GET", "/admin/state").dump();
  EXPECT_EQ(zbar(qr->png, dir_), code);
}

TEST_F(SessionTest, LogoutOnThePhoneResetsOnce) {
  start();
  pair();
  if (HasFatalFailure()) return;
  admin("POST", "/admin/logout");
  ASSERT_TRUE(WaitFor([&] { return capture_->Has("instance restarted"); }));
  EXPECT_TRUE(capture_->Has("user canceled the authorization on his phone"));
  EXPECT_EQ(service_->Status().first, ServiceStatus::QRCode);
  EXPECT_TRUE(service_->wa()->NeedAuthentication());
  int restarts = 0;
  for (const auto& r : capture_->Records()) restarts += r.message == "instance restarted";
  EXPECT_EQ(restarts, 1);
}

// ---- the chats binary ----

class DaemonTest : public Peers {
 protected:
  std::string bin() const { return testing_support::BinPath("chats/chats"); }

  // Runs chats to its end (a fatal start-up) and returns its exit status.
  int runToEnd(testing_support::Subprocess& p, const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Status st = p.Start(argv, dir_.Path().string());
    EXPECT_TRUE(st.has_value());
    auto code = p.Wait(20s);
    EXPECT_TRUE(code.has_value()) << p.Output();
    return code.value_or(-1);
  }

  bool logged(const testing_support::Subprocess& p, const std::string& text) {
    return p.Output().find(text) != std::string::npos;
  }
};

TEST_F(DaemonTest, FatalStartUpFailures) {
  struct Case {
    const char* name;
    std::string extra;  // merged into the configuration
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  std::string cfg = dir_.File("config.json");
  const Case cases[] = {
      {"no config", "", {}, {"starting chats service...", "config file not specified (set key --config)"}},
      {"missing file", "", {"-c", dir_.File("absent.json")}, {"cannot read config file"}},
      {"mq.port as a number", R"({"mq":{"port":4222}})", {"-c", cfg}, {"cannot read config file"}},
      {"log level 7", R"({"log_level":7})", {"-c", cfg}, {"incorrect log level", "=7\n"}},
      {"log level -1", R"({"log_level":-1})", {"-c", cfg}, {"incorrect log level", "=-1\n"}},
      {"no bus", R"({"mq":{"port":"1"}})", {"-c", cfg}, {"cannot connect to mq server", "=1\n  as: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(6, c.extra);
    testing_support::Subprocess p;
    EXPECT_EQ(runToEnd(p, c.args), 1);
    for (const auto& w : c.want) EXPECT_TRUE(logged(p, w)) << w << "\n" << p.Output();
  }
}

TEST_F(DaemonTest, CorruptDeviceStoreEndsStartUpAndIsKept) {
  std::string store = dir_.File("south-whatsappSession.db");
  testing_support::WriteFile(store, std::string(2048, 'q'));
  writeConfig();
  testing_support::Subprocess p;
  EXPECT_EQ(runToEnd(p, {"-c", dir_.File("config.json"), "-a", "south"}), 1);
  EXPECT_TRUE(logged(p, "failed to setup whatsapp client instance")) << p.Output();
  EXPECT_TRUE(logged(p, "  as: failed to upgrade database: ")) << p.Output();
  EXPECT_TRUE(logged(p, "file is not a database")) << p.Output();
  EXPECT_EQ(testing_support::ReadFile(store), std::string(2048, 'q'));
}

TEST_F(DaemonTest, LevelZeroSilencesTheConsoleButNotTheFileStartLine) {
  std::string cfg = writeConfig(6, R"({"log_level":null})");
  testing_support::Subprocess p;
  ASSERT_TRUE(p.Start({bin(), "-c", cfg, "-a", "quiet", "-p", "0"}, dir_.Path().string()).has_value());
  std::string log = dir_.File("quiet-chats.log");
  ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(log).find("starting chats service...") != std::string::npos; }));
  // The console has the start line and the configuration line, then nothing: the bus answers
  // once start-up is through.
  auto q = bus::New("nats");
  ASSERT_TRUE(q->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
  ASSERT_TRUE(WaitFor([&] { return q->Request("daemon.chats.quiet.ping", "", 200ms).has_value(); }));
  std::string out = p.Output();
  EXPECT_NE(out.find("starting chats service..."), std::string::npos);
  EXPECT_NE(out.find("read config"), std::string::npos);
  EXPECT_EQ(out.find("connected to mq server"), std::string::npos) << out;
  EXPECT_EQ(testing_support::ReadFile(log).find("connected to mq server"), std::string::npos);
}

TEST_F(DaemonTest, SecondInstanceWaitsForTheStoreLockThenEnds) {
  std::string cfg = writeConfig();
  testing_support::Subprocess first;
  ASSERT_TRUE(first.Start({bin(), "-c", cfg, "-a", "one", "-p", "0"}, dir_.Path().string()).has_value());
  ASSERT_TRUE(WaitFor([&] { return logged(first, "starting http server"); })) << first.Output();
  testing_support::Subprocess second;
  EXPECT_EQ(runToEnd(second, {"-c", cfg, "-a", "one", "-p", "0"}), 1);
  EXPECT_TRUE(logged(second, "failed to setup database connection")) << second.Output();
  EXPECT_TRUE(logged(second, "  as: failed to open database\n  as: timeout")) << second.Output();
}

TEST_F(DaemonTest, BusStatusAndPing) {
  std::string cfg = writeConfig();
  testing_support::Subprocess p;
  ASSERT_TRUE(p.Start({bin(), "-c", cfg, "-a", "east", "-p", "0"}, dir_.Path().string()).has_value());
  auto q = bus::New("nats");
  ASSERT_TRUE(q->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
  base::Result<std::string> pong = base::Fail("none");
  ASSERT_TRUE(WaitFor([&] { return (pong = q->Request("daemon.chats.east.ping", "x", 200ms)).has_value(); }));
  EXPECT_EQ(*pong, "PONG");
  auto status = q->Request("daemon.chats.east.status", "", 2s);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  json s = json::parse(*status);
  EXPECT_EQ(s["state"], "ok");
  EXPECT_EQ(s["name"], "chats");
  EXPECT_EQ(s["version"], "1.9.20240423.348");
  EXPECT_FALSE(s.contains("last_error"));
  EXPECT_TRUE(base::ParseRfc3339(s["start"].get<std::string>()).has_value());
  EXPECT_FALSE(q->Request("daemon.chats.west.ping", "", 200ms).has_value());
}

TEST_F(DaemonTest, PairingEndToEnd) {
  std::string cfg = writeConfig();
  const std::string store = dir_.File("north-whatsappSession.db");
  std::string jid;
  {
    testing_support::Subprocess p;
    ASSERT_TRUE(p.Start({bin(), "-c", cfg, "-a", "north", "--qrcode", "-p", "0"}, dir_.Path().string())
                    .has_value());
    ASSERT_TRUE(WaitFor([&] { return !offeredCode().empty() && logged(p, "\x1b[107m"); }))
        << p.Output();
    EXPECT_TRUE(WaitFor([&] { return logged(p, "QR code requested"); }));
    jid = admin("POST", "/admin/scan", {{"phone", "79004443322"}})["jid"];
    ASSERT_TRUE(WaitFor([&] { return logged(p, "QR code has been successfully scanned"); }))
        << p.Output();
    ASSERT_TRUE(WaitFor([&] { return storedDevices(store) == std::vector<std::string>{jid}; }));
    p.Kill(SIGKILL);
  }
  {
    // A restart connects at once from the device store.
    testing_support::Subprocess p;
    ASSERT_TRUE(p.Start({bin(), "-c", cfg, "-a", "north", "-p", "0"}, dir_.Path().string()).has_value());
    ASSERT_TRUE(WaitFor([&] { return logged(p, "whatsapp session restored"); })) << p.Output();
    EXPECT_EQ(p.Output().find("QR code requested"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return admin("GET", "/admin/state")["logged_in"] == 1; }));
    // The phone logs the device out: the session resets to an empty store.
    admin("POST", "/admin/logout");
    ASSERT_TRUE(WaitFor([&] { return logged(p, "instance restarted"); })) << p.Output();
    EXPECT_TRUE(logged(p, "user canceled the authorization on his phone"));
    EXPECT_TRUE(std::filesystem::exists(store));
    EXPECT_TRUE(storedDevices(store).empty());
  }
}

}  // namespace
}  // namespace chats
