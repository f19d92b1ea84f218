#include "chats/whatsapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"

namespace chats {
namespace {

std::atomic<int> instance_counter{0};

// The data source of the device store: a file URI whose option turns foreign keys on. The
// characters that would end the path part of the URI are escaped.
std::string dataSource(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  return fmt::format("file:{}?_foreign_keys=on", escaped);
}

}  // namespace

int InstanceCounter() { return instance_counter.load(); }

bool LogAdapter::current() const { return instance_ == instance_counter.load(); }

void LogAdapter::Errorf(std::string_view text) {
  if (current()) base::log::Error(text, {{"module", module_}});
}
void LogAdapter::Warnf(std::string_view text) {
  if (current()) base::log::Trace(text, {{"module", module_}});
}
void LogAdapter::Infof(std::string_view text) {
  if (current()) base::log::Trace(text, {{"module", module_}});
}
void LogAdapter::Debugf(std::string_view text) {
  if (current()) base::log::Trace(text, {{"module", module_}});
}
std::shared_ptr<wa::Logger> LogAdapter::Sub(std::string_view module) {
  return std::make_shared<LogAdapter>(fmt::format("{}/{}", module_, module), 0);
}

std::string EncodeMediaString(const MediaInfo& info) {
  nlohmann::ordered_json j;
  j["type"] = info.type;
  j["url"] = info.url;
  j["media_key"] = base::Base64Encode(info.media_key);
  j["file_length"] = info.file_length;
  j["file_enc_sha_256"] = base::Base64Encode(info.file_enc_sha_256);
  j["file_sha_256"] = base::Base64Encode(info.file_sha_256);
  return base::Base64Encode(j.dump());
}

std::string WhatsApp::StorePath(const std::string& dir, const std::string& area) {
  std::string d = dir;
  if (d.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    d = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  return (std::filesystem::path(d) / (area + "-whatsappSession.db")).string();
}

WhatsApp::WhatsApp(std::string store_filename, base::Chan<WhatsAppEvent>* handler,
                   ClientFactory factory)
    : store_filename_(std::move(store_filename)), handler_(handler), factory_(std::move(factory)) {}

WhatsApp::~WhatsApp() {
  base::Thread reset;
  {
    base::MutexLock lock(&mu_);
    reset = std::move(pair_reset_);
  }
  reset.Join();
  std::shared_ptr<wa::Client> c;
  std::shared_ptr<wa::SqlDB> db;
  {
    base::MutexLock lock(&mu_);
    c = std::move(c_);
    db = std::move(db_);
    if (ctx_with_cancel_) ctx_with_cancel_->Close();
  }
  if (c) c->Disconnect();
  c.reset();
  if (db) db->Close();
}

base::Result<std::unique_ptr<WhatsApp>> WhatsApp::NewWhatsApp(const std::string& dir,
                                                              const std::string& area,
                                                              base::Chan<WhatsAppEvent>* handler,
                                                              ClientFactory factory) {
  std::string path = StorePath(dir, area);
  wa::SetOSInfo("diziviv", 2, 0, 0);
  std::unique_ptr<WhatsApp> w(new WhatsApp(path, handler, std::move(factory)));
  if (base::Status st = w->newInstance(); !st) return tl::unexpected(st.error());
  return w;
}

base::Status WhatsApp::newInstance() {
  // The store holds the device's sign-in key: a new file is made readable by its owner only.
  int fd = ::open(store_filename_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto db = wa::SqlDB::Open("sqlite3", dataSource(store_filename_));
  if (!db) {
    return errors::Fail(errors::Error::Wrapf(
        db.error(), "failed to open database: {}", db.error().message));
  }
  wa::Container container(*db, "sqlite3", std::make_shared<LogAdapter>("db", 0));
  if (base::Status st = container.Upgrade(); !st) {
    (*db)->Close();
    return base::Fail("failed to upgrade database: " + st.error().message);
  }
  auto device = container.GetFirstDevice();
  if (!device) {
    (*db)->Close();
    return errors::Fail(errors::Error::Wrap(device.error(), "failed to call GetFirstDevice()"));
  }
  int instance = ++instance_counter;
  std::shared_ptr<wa::Client> c =
      factory_(*device, std::make_shared<LogAdapter>("wa", instance));
  c->AddEventHandler([this](const wa::Event& ev) {
    try {
      eventHandler(ev);
    } catch (const std::exception& e) {
      // The service stops in order on an event it could not handle.
      deliver(WhatsAppEvent{WhatsAppEventType::WhatsAppEventMessage, std::nullopt,
                            std::string("event handler failed: ") + e.what()});
    }
  });
  base::MutexLock lock(&mu_);
  c_ = std::move(c);
  db_ = *db;
  device_ = *device;
  return base::Ok();
}

std::shared_ptr<wa::Client> WhatsApp::client() const {
  base::MutexLock lock(&mu_);
  return c_;
}

base::Result<wa::QRChannel> WhatsApp::Connect() {
  auto c = client();
  if (c->Store().ID) {
    if (base::Status st = c->Connect(); !st) return tl::unexpected(st.error());
    return wa::QRChannel();
  }
  auto cancel = std::make_shared<base::Signal>();
  {
    base::MutexLock lock(&mu_);
    if (ctx_with_cancel_) ctx_with_cancel_->Close();
    ctx_with_cancel_ = cancel;
    cancel_function_ = true;
  }
  auto qr = c->GetQRChannel(cancel);
  if (!qr) return tl::unexpected(qr.error());
  if (base::Status st = c->Connect(); !st) return tl::unexpected(st.error());
  return *qr;
}

void WhatsApp::Disconnect() {
  std::shared_ptr<wa::Client> c;
  {
    base::MutexLock lock(&mu_);
    if (cancel_function_ && ctx_with_cancel_) ctx_with_cancel_->Close();
    cancel_function_ = false;
    c = c_;
  }
  if (!c) return;
  if (c->IsLoggedIn()) {
    if (base::Status st = c->Logout(); !st) {
      base::log::Error("failed to logout", {{"error", st.error()}});
      c->Disconnect();
    }
  } else {
    c->Disconnect();
  }
}

void WhatsApp::restart() {
  std::this_thread::sleep_for(restart_delay_.load());
  Disconnect();
  std::shared_ptr<wa::SqlDB> db;
  std::shared_ptr<wa::DeviceStore> device;
  {
    base::MutexLock lock(&mu_);
    db = db_;
    device = device_;
  }
  if (device) (void)device->Delete();
  if (db) db->Close();
  std::error_code ec;
  if (!std::filesystem::remove(store_filename_, ec) && ec) {
    base::log::Error("failed to remove " + store_filename_, {{"error", ec.message()}});
    return;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::remove(store_filename_ + suffix, ec);
  }
  if (base::Status st = newInstance(); !st) {
    base::log::Error("failed to restart instance", {{"error", st.error()}});
    return;
  }
  base::log::Info("instance restarted");
}

bool WhatsApp::IsLoggedIn() const {
  auto c = client();
  return c && c->IsLoggedIn();
}

bool WhatsApp::NeedAuthentication() const {
  auto c = client();
  return !c || !c->Store().ID.has_value();
}

base::Result<wa::JID> WhatsApp::parse(const std::string& jid) const { return wa::ParseJID(jid); }

WhatsApp::SendResult WhatsApp::SendText(const std::string& jid, const std::string& text,
                                        const std::string& given_id) {
  auto to = parse(jid);
  if (!to) return {"", to.error()};
  auto c = client();
  wa::Message m;
  m.Conversation = text;
  std::string id = given_id.empty() ? c->GenerateMessageID() : given_id;
  auto r = c->SendMessage(*to, m, id);
  if (!r) return {id, r.error()};
  return {id, std::nullopt};
}

WhatsApp::SendResult WhatsApp::sendMedia(
    const std::string& jid, wa::MediaType type, std::string_view data, const std::string& given_id,
    const std::function<void(wa::Message&, const wa::UploadResponse&)>& fill) {
  auto to = parse(jid);
  if (!to) return {"", to.error()};
  auto c = client();
  auto up = c->Upload(data, type);
  if (!up) return {"", errors::Error::Wrap(up.error(), "failed to upload media data").ToBase()};
  wa::Message m;
  fill(m, *up);
  std::string id = given_id.empty() ? c->GenerateMessageID() : given_id;
  auto r = c->SendMessage(*to, m, id);
  if (!r) return {id, r.error()};
  return {id, std::nullopt};
}

namespace {
template <class M>
void fillMedia(M& m, const wa::UploadResponse& up, const std::string& mime, std::size_t len) {
  m.URL = up.URL;
  m.DirectPath = up.DirectPath;
  m.MediaKey = up.MediaKey;
  m.Mimetype = mime;
  m.FileEncSHA256 = up.FileEncSHA256;
  m.FileSHA256 = up.FileSHA256;
  m.FileLength = len;
}
}  // namespace

WhatsApp::SendResult WhatsApp::SendImage(const std::string& jid, const std::string& caption,
                                         const std::string& content_type, std::string_view data,
                                         const std::string& id) {
  return sendMedia(jid, wa::MediaType::Image, data, id, [&](wa::Message& m, const wa::UploadResponse& up) {
    wa::ImageMessage img;
    img.Caption = caption;
    fillMedia(img, up, content_type, data.size());
    // Without a thumbnail the image goes as it is.
    if (auto thumb = getImageThumbnail(data)) img.JPEGThumbnail = std::move(*thumb);
    m.Image = std::move(img);
  });
}

WhatsApp::SendResult WhatsApp::SendDocument(const std::string& jid, const std::string& caption,
                                            const std::string& file_name,
                                            const std::string& content_type,
                                            std::string_view data, const std::string& id) {
  return sendMedia(jid, wa::MediaType::Document, data, id,
                   [&](wa::Message& m, const wa::UploadResponse& up) {
                     wa::DocumentMessage doc;
                     doc.Caption = caption;
                     doc.FileName = file_name;
                     fillMedia(doc, up, content_type, data.size());
                     m.Document = std::move(doc);
                   });
}

WhatsApp::SendResult WhatsApp::SendVideo(const std::string& jid, const std::string& caption,
                                         const std::string& content_type, std::string_view data,
                                         const std::string& id) {
  return sendMedia(jid, wa::MediaType::Video, data, id, [&](wa::Message& m, const wa::UploadResponse& up) {
    wa::VideoMessage v;
    v.Caption = caption;
    fillMedia(v, up, content_type, data.size());
    m.Video = std::move(v);
  });
}

base::Status WhatsApp::MarkAsRead(const std::string& chat_jid, const std::string& id) {
  auto chat = parse(chat_jid);
  if (!chat) return tl::unexpected(chat.error());
  return client()->MarkRead({id}, base::Time::Now(), *chat, *chat);
}

WhatsApp::Download WhatsApp::DownloadMedia(std::string_view media) {
  auto raw = base::Base64Decode(media);
  if (!raw) {
    return {"", "",
            errors::Error::Wrap(base::Error("illegal base64 data"), "cannot decode media string")
                .ToBase()};
  }
  MediaInfo info;
  try {
    auto j = nlohmann::json::parse(*raw);
    info.type = j.at("type").get<std::string>();
    info.url = j.value("url", "");
    auto bytes = [&](const char* key) -> std::string {
      std::string s = j.value(key, "");
      auto d = base::Base64Decode(s);
      if (!d) throw std::invalid_argument(std::string("illegal base64 data in ") + key);
      return *d;
    };
    info.media_key = bytes("media_key");
    info.file_length = j.value("file_length", std::uint64_t{0});
    info.file_enc_sha_256 = bytes("file_enc_sha_256");
    info.file_sha_256 = bytes("file_sha_256");
  } catch (const std::exception& e) {
    return {"", "",
            errors::Error::Wrap(base::Error(e.what()), "media string incorrect").ToBase()};
  }
  wa::DownloadableMessage dm;
  auto starts = [&](std::string_view p) { return info.type.rfind(p, 0) == 0; };
  if (starts("image/")) {
    dm.Type = wa::MediaType::Image;
  } else if (starts("audio/")) {
    dm.Type = wa::MediaType::Audio;
  } else if (starts("application/") || starts("text/")) {
    dm.Type = wa::MediaType::Document;
  } else if (starts("video/")) {
    dm.Type = wa::MediaType::Video;
  } else {
    return {"", info.type, errors::Error::Errorf("Unknown mime type {}", info.type).ToBase()};
  }
  dm.Media.URL = info.url;
  dm.Media.MediaKey = info.media_key;
  dm.Media.Mimetype = info.type;
  dm.Media.FileLength = info.file_length;
  dm.Media.FileEncSHA256 = info.file_enc_sha_256;
  dm.Media.FileSHA256 = info.file_sha_256;
  auto data = client()->Download(dm);
  if (!data) return {"", info.type, data.error()};
  return {std::move(*data), info.type, std::nullopt};
}

base::Result<IsOnWhatsAppResponse> WhatsApp::IsOnWhatsApp(const std::string& phone) {
  auto r = client()->IsOnWhatsApp({phone});
  if (!r) return tl::unexpected(r.error());
  // No answer for the number: it is not on WhatsApp.
  if (r->empty()) return IsOnWhatsAppResponse{};
  return IsOnWhatsAppResponse{r->front().IsIn, r->front().Jid.String()};
}

void WhatsApp::deliver(WhatsAppEvent ev) { handler_->Send(std::move(ev)); }

void WhatsApp::Ack(std::uint64_t tag) {
  if (tag == 0) return;
  if (auto c = client()) c->Ack(tag);
}

void WhatsApp::eventHandler(const wa::Event& ev) {
  using namespace base::log;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wa::EvConnected>) {
          Info("connected to whatsapp server");
          if (auto c = client()) (void)c->SendPresence(wa::Presence::Available);
        } else if constexpr (std::is_same_v<T, wa::EvQR>) {
          Info("QR code requested");
        } else if constexpr (std::is_same_v<T, wa::EvPairSuccess>) {
          Info("QR code has been successfully scanned");
          deliver(WhatsAppEvent{WhatsAppEventType::WhatsAppEventAuthenticated, std::nullopt,
                                std::nullopt});
        } else if constexpr (std::is_same_v<T, wa::EvPairError>) {
          Error(fmt::format("pair error: {{ID:{} BusinessName:{} Platform:{} Error:{}}}",
                            e.ID.String(), e.BusinessName, e.Platform, e.Error));
          if (e.Error.find("failed to store main device identity") != std::string::npos) {
            // A reset from the client's own reader thread would wait for itself.
            base::MutexLock lock(&mu_);
            if (!pair_reset_.Joinable()) pair_reset_ = base::Thread("pair-reset", [this] { restart(); });
          }
        } else if constexpr (std::is_same_v<T, wa::EvLoggedOut>) {
          Info("user canceled the authorization on his phone");
          deliver(WhatsAppEvent{WhatsAppEventType::WhatsAppEventLoggedOut, std::nullopt,
                                std::nullopt});
        } else if constexpr (std::is_same_v<T, wa::EvClientOutdated>) {
          Info("client outdated");
        } else if constexpr (std::is_same_v<T, wa::EvDisconnected>) {
          Info("disconnected from whatsapp server");
        } else if constexpr (std::is_same_v<T, wa::EvConnectFailure>) {
          Info("connection failed with reason " + e.Reason);
        } else if constexpr (std::is_same_v<T, wa::EvStreamError>) {
          Info("server whatsapp sends a <stream:error> " + e.Code);
        } else if constexpr (std::is_same_v<T, wa::EvTemporaryBan>) {
          Info(e.Text);
        } else if constexpr (std::is_same_v<T, wa::EvCallOffer>) {
          Info("call offer received " + e.From.String());
          Ack(e.Ack);
        } else if constexpr (std::is_same_v<T, wa::EvCallTerminate>) {
          Debug("call terminate " + e.From.String());
          handleCallEvent(e);
        } else if constexpr (std::is_same_v<T, wa::EvMessage>) {
          handleMessageEvent(e);
        }
      },
      ev);
}

}  // namespace chats
