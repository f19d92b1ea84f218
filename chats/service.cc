#include "chats/service.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/rotating_file.h"
#include "base/status_record.h"
#include "chats/errors/errors.h"
#include "chats/logger/logger.h"
#include "chats/wa_link.h"

namespace chats {
namespace {

base::Status writeStdout(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    return base::Fail("write to standard output failed");
  }
  std::fflush(stdout);
  return base::Ok();
}

std::string startLine() { return fmt::format("starting {} service...", kServiceName); }

}  // namespace

void prepareLogger(bool verbose) {
  auto& log = base::log::Default();
  // Records reach the outside only through hooks.
  auto sink = std::make_shared<logger::VoidLogger>();
  log.SetOutput([sink](std::string_view b) { (void)sink->Write(b); }, false);
  log.ClearHooks();
  log.AddHook(std::make_shared<logger::Logger>(writeStdout, base::log::TextFormatter(true)));
  log.SetLevel(verbose ? base::log::Level::kTrace : base::log::Level::kInfo);
}

Service::Service(std::string configPath, bool printQRCode, std::string area, std::string port)
    : start_(base::Time::Now()),
      options_{std::move(configPath), printQRCode, std::move(area), std::move(port)} {}

Service::~Service() { TEST_Stop(); }

void Service::loadConfig() {
  if (options_.configPath.empty()) {
    base::log::Fatal("config file not specified (set key --config)");
  }
  base::log::Info("read config", {{"file", options_.configPath}});
  auto c = ReadConfig(options_.configPath);
  if (!c) base::log::Fatal("cannot read config file", {{"error", c.error()}});
  config_ = *c;
  setupLogger();
}

void Service::setupLogger() {
  if (config_.log_level < 0 || config_.log_level > 6) {
    base::log::Fatal("incorrect log level", {{"log_level", config_.log_level}});
  }
  base::log::Default().SetLevel(static_cast<base::log::Level>(config_.log_level));
  if (config_.log_path.empty()) return;
  std::string path =
      (std::filesystem::path(config_.log_path) / (options_.area + "-chats.log")).string();
  auto file = std::make_shared<base::RotatingFile>(path);
  auto hook = std::make_shared<logger::Logger>(
      [file](std::string_view b) { return file->Write(b); }, base::log::TextFormatter(false));
  base::log::Default().AddHook(hook);
  // Every run of the log file begins with the start line, whatever the level.
  base::log::Record r{base::log::Level::kInfo, base::Time::Now(), startLine(),
                      {{"version", kFullVersion}}};
  (void)hook->Fire(r);
}

void Service::connectDB() {
  std::string path =
      (std::filesystem::path(config_.database.path) / (options_.area + "-cache.db")).string();
  auto db = base::KvStore::Open(path);
  if (!db) {
    auto err = errors::Error::Wrap(db.error(), "failed to open database");
    base::log::Fatal("failed to setup database connection",
                     {{"database", config_.database.path}, {"error", err}});
  }
  db_ = std::move(*db);
  openMessageStore();
}

ClientFactory Service::clientFactory() const {
  if (client_factory_) return client_factory_;
  wa::LinkOptions o{config_.whatsapp.host, config_.whatsapp.port};
  return [o](std::shared_ptr<wa::DeviceStore> d, std::shared_ptr<wa::Logger> log) {
    return wa::NewLinkClient(std::move(d), std::move(log), o);
  };
}

void Service::startUp() {
  loadConfig();
  mq_ = bus::New("nats");
  mq_->SetName(kServiceName);
  const QueueConfig& q = config_.mq;
  mq_->SetSecurity(
      bus::Security{q.user, q.password, q.token, q.tls, q.tls_ca, q.tls_cert, q.tls_key});
  if (base::Status st = mq_->Connect(config_.mq.host, config_.mq.port); !st) {
    base::log::Fatal("cannot connect to mq server",
                     {{"host", config_.mq.host}, {"port", config_.mq.port}, {"error", st.error()}});
  }
  if (config_.mq.jetstream) openStream();
  if (base::Status st = setupQueueInterface(); !st) {
    base::log::Fatal("failed to setup mq connection", {{"error", st.error()}});
  }
  base::log::Info("connected to mq server", {{"host", config_.mq.host}, {"port", config_.mq.port}});
  connectDB();
  publisher_ = base::Thread("outbox", [this] { publishOutbox(stop_); }, failure());
  event_loop_ = base::Thread(
      "event-loop", [this] { while (auto ev = wa_handler_.Receive()) eventHandler(*ev); },
      failure());
  auto w = WhatsApp::NewWhatsApp(config_.database.path, options_.area, &wa_handler_,
                                 clientFactory());
  if (!w) base::log::Fatal("failed to setup whatsapp client instance", {{"error", w.error()}});
  wa_ = std::move(*w);
  setStatus(ServiceStatus::QRCode);
  if (wa_->NeedAuthentication()) {
    if (options_.printQRCode) (void)GetQRCode();
  } else {
    auto qr = wa_->Connect();
    if (!qr) base::log::Fatal("failed to connect to whatsapp server", {{"error", qr.error()}});
    setStatus(ServiceStatus::Authenticated);
    base::log::Info("whatsapp session restored");
  }
  processor_ = base::Thread("send-queue", [this] { queueProcess(stop_); }, failure());
  cleaner_ = base::Thread("clean-up", [this] { cleanCache(stop_); }, failure());
}

void Service::Run() {
  startUp();
  base::log::Info("starting http server", {{"address", httpAddress()}, {"port", options_.port}});
  base::Status st = serveHttp(options_.port);
  if (!st) {
    base::log::Fatal("cannot start http server",
                     {{"addr", fmt::format("http://{}:{}", httpAddress(), options_.port)},
                      {"error", st.error()}});
  }
  TEST_Stop();
  if (Failed()) std::exit(1);
}

void Service::threadFailed(std::string_view thread, std::string_view what) {
  base::log::Error("service thread failed, stopping", {{"thread", thread}, {"error", what}});
  stopAfterFailure();
}

void Service::stopAfterFailure() {
  failed_.store(true);
  stop_.Close();
}

base::ThreadFailure Service::failure() {
  // The thread has logged what ended it.
  return [this](const std::string&, const std::string&) { stopAfterFailure(); };
}

std::string Service::httpAddress() const {
  return config_.http.address.empty() ? std::string("0.0.0.0") : config_.http.address;
}

void Service::TEST_Start() { startUp(); }

void Service::TEST_Stop() {
  stop_.Close();
  processor_.Join();
  cleaner_.Join();
  outbox_wake_.Close();
  publisher_.Join();
  if (outgoing_) outgoing_->Close();
  std::vector<QRTimer> timers;
  {
    base::MutexLock lock(&mu_);
    timers.swap(qr_timers_);
  }
  for (auto& t : timers) t.thread.Join();
  wa_handler_.Close();
  event_loop_.Join();
  wa_.reset();
  if (mq_) mq_->Close();
}

void Service::setStatus(ServiceStatus s) {
  base::MutexLock lock(&mu_);
  status_code_ = s;
}

std::pair<ServiceStatus, std::string> Service::Status() const {
  base::MutexLock lock(&mu_);
  return {status_code_, ""};
}

std::string EventMessageId(std::string_view payload) {
  const std::size_t comma = payload.find(',');
  std::string kind(comma == std::string_view::npos ? "event" : payload.substr(0, comma));
  std::string key;
  if (comma != std::string_view::npos) {
    auto j = nlohmann::json::parse(payload.substr(comma + 1), nullptr, false);
    if (j.is_object()) {
      if (auto id = j.find("id"); id != j.end() && id->is_string()) key = id->get<std::string>();
    }
  }
  return bus::MessageId(kind, key, payload);
}

std::string Service::status() const {
  base::Time now = base::Time::Now();
  auto j = base::StatusRecord::Of(kServiceName, kFullVersion, start_, now).ToJson();
  if (stream_) {
    j["delivery"] = "jetstream";
    j["stream"] = config_.mq.jetstream->name;
  }
  return j.dump();
}

// The events go into the stream; the requests and their replies stay core NATS. A stream that
// exists with other settings stops the start.
void Service::openStream() {
  bus::StreamConfig sc = *config_.mq.jetstream;
  sc.subjects = {kEventSubject};
  bus::StreamOptions o;
  o.client_name = std::string(kServiceName) + " stream";
  const QueueConfig& q = config_.mq;
  o.security = bus::Security{q.user, q.password, q.token, q.tls, q.tls_ca, q.tls_cert, q.tls_key};
  auto stream = bus::OpenStream("nats://" + q.host + ":" + q.port, sc, o);
  if (!stream) {
    base::log::Fatal("cannot use the event stream", {{"stream", sc.name}, {"error", stream.error()}});
  }
  stream_ = std::move(*stream);
  base::log::Info("events go into the stream", {{"stream", sc.name}});
}

base::Status Service::publishEvent(std::string_view payload) {
  if (!stream_) return mq_->Publish(kEventSubject, payload);
  // One message in the stream's hands at a time: the outbox lets go of a message only once it
  // is stored, and a message sent again (after a failure or a restart) is dropped as a copy.
  if (base::Status st = stream_->WaitAcked(kStreamAckWait); !st) return st;
  if (base::Status st = stream_->Publish(kEventSubject, payload, EventMessageId(payload)); !st) {
    return st;
  }
  return stream_->WaitAcked(kStreamAckWait);
}

base::Status Service::setupQueueInterface() {
  const std::string base = "daemon.chats." + options_.area;
  const std::pair<std::string, bus::RequestHandler> subjects[] = {
      {base + ".ping", [](const bus::Request&) { return std::string("PONG"); }},
      {base + ".status", [this](const bus::Request&) { return status(); }},
  };
  for (const auto& [subject, handler] : subjects) {
    if (base::Status st = mq_->RegisterRPC(subject, handler); !st) {
      return errors::Fail(errors::Error::Wrapf(st.error(), "cannot register RPC ({})", subject));
    }
  }
  return base::Ok();
}

base::Result<Service::QRCode> Service::GetQRCode() {
  // A linked device pairs no second phone: connecting again would only break the running
  // link. Resetting the session (Exit) comes first.
  if (!wa_->NeedAuthentication()) return base::Fail(std::string(kErrAlreadyPaired));
  {
    base::MutexLock lock(&mu_);
    status_code_ = ServiceStatus::QRCode;
    if (active_qr_code_ && !active_qr_code_->empty()) {
      return QRCode{*active_qr_code_, active_qr_code_time_};
    }
  }
  auto ch = wa_->Connect();
  if (!ch) {
    base::log::Error("failed to connect to whatsapp server", {{"error", ch.error()}});
    return tl::unexpected(ch.error());
  }
  std::optional<std::string> code;
  std::optional<base::Error> kept;
  if (*ch) {
    while (auto item = (*ch)->Receive()) {
      if (item->Event == "code") {
        code = item->Code;
        break;
      }
      if (item->Error) {
        base::log::Error("failed to get QR code", {{"error", *item->Error}});
        kept = item->Error;
      }
    }
  }
  if (!code) {
    if (kept) return tl::unexpected(*kept);
    return QRCode{};
  }
  if (options_.printQRCode) (void)writeStdout(QRCodeTerminal(*code));
  std::string png;
  if (auto p = QRCodePNG(*code)) {
    png = std::move(*p);
  } else {
    base::log::Error("cannot create png of QR code", {{"error", p.error()}});
  }
  QRCode out{png, base::Time::Now()};
  std::vector<QRTimer> finished;
  {
    base::MutexLock lock(&mu_);
    active_qr_code_ = png;
    active_qr_code_time_ = out.made;
    for (auto it = qr_timers_.begin(); it != qr_timers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = qr_timers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    qr_timers_.push_back(QRTimer{base::Thread(
                                     "qr-expiry",
                                     [this, png, done] {
                                       qrExpiry(png);
                                       done->store(true);
                                     },
                                     [this, done](const std::string&, const std::string&) {
                                       done->store(true);
                                       stopAfterFailure();
                                     }),
                                 done});
  }
  for (auto& t : finished) t.thread.Join();
  return out;
}

void Service::qrExpiry(std::string png) {
  if (stop_.WaitFor(qr_lifetime_)) return;
  {
    base::MutexLock lock(&mu_);
    // A code offered after this one has its own timer.
    if (active_qr_code_ == png) active_qr_code_.reset();
  }
  if (wa_->IsLoggedIn()) return;
  base::log::Info("QR code scan timeout reached");
  wa_->Disconnect();
}

// A code once scanned, or made by a session that has since been reset, can no longer pair:
// it is taken off offer so the next request starts a new pairing.
void Service::forgetQRCode() {
  base::MutexLock lock(&mu_);
  active_qr_code_.reset();
}

void Service::Exit() {
  setStatus(ServiceStatus::QRCode);
  forgetQRCode();
  wa_->restart();
}

void Service::eventHandler(const WhatsAppEvent& ev) {
  if (ev.err) {
    threadFailed("whatsapp events", *ev.err);
    return;
  }
  switch (ev.event) {
    case WhatsAppEventType::WhatsAppEventAuthenticated:
      setStatus(ServiceStatus::Authenticated);
      forgetQRCode();
      break;
    case WhatsAppEventType::WhatsAppEventLoggedOut:
      Exit();
      break;
    case WhatsAppEventType::WhatsAppEventMessage: {
      bool done = true;
      if (ev.data) {
        Message m = *ev.data;
        m.base.area = options_.area;
        m.base.module = kServiceName;
        // The echo of our own message is passed over.
        if (!(m.is_from_me && sent_.Get(m.id))) done = handleIncoming(std::move(m));
      }
      // What is not stored is left to the service, which delivers it again.
      if (done && ev.ack != 0) wa_->Ack(ev.ack);
      break;
    }
  }
}

}  // namespace chats
