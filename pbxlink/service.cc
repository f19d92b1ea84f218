#include "pbxlink/service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/rotating_file.h"
#include "bus/bus.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/ami/recorder.h"
#include "pbxlink/ami/tester.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/commands/uid.h"
#include "pbxlink/history/file_storage.h"
#include "pbxlink/history/history.h"
#include "pbxlink/http/http_server.h"
#include "pbxlink/logger.h"
#include "pbxlink/model/parser.h"
#include "pbxlink/model/processor.h"
#include "pbxlink/ops.h"
#include "pbxlink/panel/panel.h"
#include "pbxlink/subprograms/sub_call_intercept.h"
#include "pbxlink/subprograms/sub_cleaner.h"
#include "pbxlink/subprograms/sub_leave_spy_call.h"
#include "pbxlink/version.h"

namespace pbxlink {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLogFileName = "vozi.log";
constexpr const char* kRunRecordDir = "records";
constexpr const char* kDefaultFilesPath = "/files";
constexpr const char* kPanelCategory = "panel";
constexpr auto kRecordCopyLifetime = std::chrono::hours(1);
// How long an orderly stop waits for the stream to acknowledge the last events.
constexpr auto kStreamDrainWait = std::chrono::seconds(10);

// The subscription table as the HTTP API reaches it.
class HttpSubscriptions : public http::Subscription {
 public:
  explicit HttpSubscriptions(Subscriptions& table) : table_(table) {}
  void Subscribe(const std::string& session, const std::string& user,
                 const std::string& extension, const std::string& key,
                 const std::string& version) override {
    table_.Subscribe(session, user, extension, key, version);
  }
  void Unsubscribe(const std::string& session) override { table_.Unsubscribe(session); }

 private:
  Subscriptions& table_;
};

std::string StartMessage() { return std::string("starting ") + kServiceName + " service..."; }

// Adds the log file hook and writes the start line straight into the file, so that the file
// also begins with the line logged before the hook existed.
void installLogFile(const std::string& dir) {
  auto file =
      std::make_shared<base::RotatingFile>((std::filesystem::path(dir) / kLogFileName).string());
  auto hook = std::make_shared<Logger>(file);
  log::Default().AddHook(hook);
  log::Record start{log::Level::kInfo, base::Time::Now(), StartMessage(),
                    {{"version", kFullVersion}}};
  if (auto st = hook->Fire(start); !st) {
    log::Error("cannot write log file", {{"error", st.error()}, {"file", file->Path()}});
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
}

void prepareLogger(bool verbose) {
  log::Default().SetOutput(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      },
      /*colors=*/true);
  log::Default().SetLevel(verbose ? log::Level::kTrace : log::Level::kInfo);
}

Service::Service(Options opts) : opts_(std::move(opts)), started_(base::Time::Now()) {}

Service::~Service() {
  if (signals_.Joinable()) {
    pump_done_ = true;
    pthread_kill(signals_.NativeHandle(), SIGTERM);  // ends its wait
    signals_.Join();
  }
  if (srv_) srv_->Close();
  if (conn_) conn_->SetReloginHandler(nullptr);
  // No command may run on the bus's threads once the model and the link go away.
  if (mq_) mq_->Close();
  term_.Close();
  if (fanout_) fanout_->Join();
  if (cdr_task_) cdr_task_->Join();
  if (stream_) {
    if (auto st = stream_->WaitAcked(kStreamDrainWait); !st) {
      log::Error("events not stored in the stream before the stop",
                 {{"pending", std::to_string(stream_->GetStats().buffered)}, {"error", st.error()}});
    }
  }
  if (events_mq_) events_mq_->Close();  // after both tasks that publish on it
  drain_.Join();
}

int Service::Run() {
  if (!opts_.test.empty() || opts_.record) return runDev();
  BlockStopSignals();
  return runProd();
}

void Service::loadConfig(const std::string& path, bool create_default) {
  if (create_default) {
    if (auto st = WriteDefaultConfig("config.json"); !st) {
      log::Fatal("cannot create default config file", {{"error", st.error()}});
    }
    log::Info("config file has been created", {{"file", "config.json"}});
  }
  if (path.empty()) log::Fatal("config file not specified (set key --config)");

  log::Info("read config", {{"file", path}});
  LoadedConfig loaded = NewConfig(path);
  if (loaded.error) {
    log::Error("cannot read config file", {{"error", *loaded.error}});
    // Without a record there is nothing to run on.
    if (!loaded.config) log::Fatal("no usable configuration", {{"file", path}});
    config_ = std::move(*loaded.config);
    return;
  }
  config_ = std::move(*loaded.config);
  if (config_.LogLevel < 0 || config_.LogLevel > 6) {
    log::Fatal("incorrect log level", {{"log_level", config_.LogLevel}});
  }
  log::Default().SetLevel(static_cast<log::Level>(config_.LogLevel));
  if (!config_.LogPath.empty()) installLogFile(config_.LogPath);
}

void Service::startRecorder(const std::string& dir, int mode) {
  RecordLimits limits;
  limits.keep_days = static_cast<int>(config_.LogAmiDays);
  limits.max_bytes = static_cast<std::uint64_t>(config_.LogAmiMaxMb) * 1024 * 1024;
  auto rec = NewRecorder(dir, static_cast<RecordMode>(mode), nullptr, std::chrono::seconds(1),
                         limits);
  if (!rec) log::Fatal("cannot start ami recorder", {{"error", rec.error()}});
  rec_ = std::move(*rec);
  log::Info("recording to file...", {{"file", rec_->FileName()}});
}

void Service::connectAmi(bool dev) {
  const AmiConfig& a = config_.Ami;
  ConnectorOptions o;
  o.user = a.User;
  o.password = a.Pwd;
  o.host = a.Host;
  o.port = a.Port;
  o.recorder = rec_.get();
  o.mark_logins = true;
  auto conn = NewConnector(std::move(o));
  if (!conn) {
    log::Fatal(conn.error().message,
               {{"host", a.Host}, {"port", a.Port}, {"user", a.User}, {"pass", "*****"}});
  }
  conn_ = std::move(*conn);
  conn_->SetDevMode(dev);
  conn_->SetVerbose(opts_.verbose);
}

void Service::connectBus() {
  mq_ = bus::New("nats");
  const QueueConfig& q = config_.Queue;
  const bus::Security security{q.User, q.Password, q.Token, q.Tls, q.TlsCa, q.TlsCert, q.TlsKey};
  mq_->SetSecurity(security);
  if (auto st = mq_->Connect(config_.Queue.Host, config_.Queue.Port); !st) {
    log::Fatal(st.error().message, {{"host", config_.Queue.Host}, {"port", config_.Queue.Port}});
  }
  log::Info("connected",
            {{"interface", "nats://" + config_.Queue.Host + ":" + config_.Queue.Port}});
  // Busy moments' events go out on a connection of their own that gathers each batch into
  // one write: one write per message costs the bus and us more than the events themselves at
  // full speed. Without it every event goes out on the main connection.
  events_mq_ = bus::New("nats");
  events_mq_->SetSecurity(security);
  events_mq_->SetBulk(true);
  if (auto st = events_mq_->Connect(config_.Queue.Host, config_.Queue.Port); !st) {
    log::Warn("events share the main bus connection", {{"error", st.error().message}});
    events_mq_.reset();
  }
  if (config_.Queue.JetStream) openStream(security);
}

// The event subjects go into the stream; requests, replies and the copies for other
// applications stay core NATS. A stream that exists with other settings stops the start.
void Service::openStream(const bus::Security& security) {
  bus::StreamConfig sc = *config_.Queue.JetStream;
  sc.subjects = {"provider.v1.calls",       "provider.v1.cdr",
                 "provider.v1.cdr.detail",  "provider.v1.presence",
                 "provider.v1.meetings",    "provider.v1.queue.status",
                 "provider.v1.spying",      "provider.v1.calls.intercept",
                 "provider.v1.calls.intercept.incomplete"};
  bus::StreamOptions o;
  o.client_name = std::string(kServiceName) + " stream";
  o.security = security;
  const std::string url = "nats://" + config_.Queue.Host + ":" + config_.Queue.Port;
  auto stream = bus::OpenStream(url, sc, o);
  if (!stream) {
    log::Fatal("cannot use the event stream", {{"stream", sc.name}, {"error", stream.error()}});
  }
  stream_ = std::move(*stream);
  log::Info("events go into the stream", {{"stream", sc.name}});
}

void Service::attachHistory() {
  auto h = history::NewHistory(config_.Database.Path);
  if (!h) log::Fatal(h.error().message, {{"path", config_.Database.Path}});
  h_ = std::move(*h);
  log::Info("history database attached", {{"path", config_.Database.Path}});
}

// Recordings of a call are looked for under the configured directory, by date.
void Service::setRecordsPath() {
  if (!config_.Records.Path.empty()) SetRecordsPath(config_.Records.Path);
}

// Recording copies live in the converted-recordings directory for an hour.
void Service::createRecords() {
  std::string files = config_.Files.empty() ? kDefaultFilesPath : config_.Files;
  history::FileStorageOptions opts;
  opts.recordings_dir = config_.Records.Path;
  storage_ = std::make_unique<history::FileStorage>(files, kRecordCopyLifetime, opts);
  // Without a request template the copies come straight from the PBX's recordings directory.
  history::RecordsOptions records;
  records.recordings_dir = config_.Records.Path;
  records.token = config_.Http.Token;
  if (config_.Http.LinkLifetime > 0) {
    records.link_lifetime = std::chrono::seconds(config_.Http.LinkLifetime);
  }
  records_ = std::make_unique<history::Records>(storage_.get(), files, config_.Records.Request,
                                                records);
}

// The routes and the long-poll publisher exist before the fan-out starts, which publishes to
// it; serving starts with startHttpServer.
void Service::setupHttpServer(CommandInterface* api) {
  http_subs_ = std::make_unique<HttpSubscriptions>(subscriptions_);
  http::HttpServerOptions options;
  options.token = config_.Http.Token;
  options.metrics_token = config_.Http.MetricsToken;
  srv_ = http::SetupHttpServer(h_.get(), records_.get(), api, http_subs_.get(), options);
  lp_ = http::SetupLongPollServer(*srv_, config_.LongPoll.EventTimeToLive);
  // The operator panel follows every event through long-poll, so it needs the publisher.
  if (lp_ && p_) {
    panel_ = std::make_unique<panel::Panel>(&p_->processor().model(),
                                            /*token_required=*/!config_.Http.Token.empty());
    srv_->MountPanel(panel_.get());
  }
}

// Health and metrics read every part, so they are mounted once all of them run.
void Service::mountOps() {
  OpsParts parts;
  parts.ami = conn_.get();
  parts.bus = mq_.get();
  parts.events_bus = events_mq_.get();
  parts.stream = stream_.get();
  parts.model = &p_->processor().model();
  parts.commands = api_.get();
  parts.history = h_.get();
  parts.queues.emplace_back("cdr", [this] { return cdr_.Size(); });
  if (cdr_task_) {
    parts.whois_failures = [c = cdr_task_.get()] { return c->WhoisFailures(); };
  }
  if (spy_cleaner_) {
    parts.queues.emplace_back("spy_cleaner", [s = spy_cleaner_.get()] { return s->QueueDepth(); });
  }
  if (intercept_) {
    parts.queues.emplace_back("call_intercept",
                              [s = intercept_.get()] { return s->QueueDepth(); });
  }
  ops_ = std::make_unique<ServiceOps>(std::move(parts));
  srv_->MountOps(ops_.get());
}

// A port that cannot be served is logged; the bus side keeps working without HTTP.
void Service::startHttpServer() {
  const std::string& port = config_.Http.Port;
  const std::string address = config_.Http.Address.empty() ? "0.0.0.0" : config_.Http.Address;
  log::Info("starting http server", {{"port", port}});
  if (auto st = srv_->Listen(address, port); !st) {
    log::Error("cannot start http server",
               {{"addr", "http://" + address + ":" + port}, {"error", st.error()}});
    return;
  }
  srv_->Start();
  if (lp_) {
    const std::string shown = config_.Http.Address.empty() ? "127.0.0.1" : address;
    log::Info("long-poll server listen at http://" + shown + ":" + port + "/events");
  }
}

void Service::createParser(EventReader* reader, bool test_mode) {
  p_ = NewParser(config_.Pbx, reader, test_mode);
  p_->processor().SetHandler(&handler_);
}

// The spy cleaner, the call interception and the channel sweep, in the order the fan-out
// offers them each event. The sweep also runs whenever the AMI link logs in again.
void Service::createSubprograms() {
  Model* m = &p_->processor().model();
  spy_cleaner_ = NewSubLeaveSpyCall(m, conn_.get());
  InterceptSettings s;
  s.support = config_.InterceptionSupport;
  if (!config_.Originate.InterceptionContext.empty()) {
    s.context = config_.Originate.InterceptionContext;
  }
  if (config_.Originate.InterceptionTimeout != 0) s.timeout_ms = config_.Originate.InterceptionTimeout;
  s.multiple_registration = config_.Originate.MultipleRegistrationSupport;
  if (!config_.Originate.OriginateContext.empty()) {
    s.originate_context = config_.Originate.OriginateContext;
  }
  // The CRM is asked every time, never the cache: who is responsible may have changed.
  InterceptWhois whois = [this](const std::string& number)
      -> base::Result<InterceptWhoisAnswer> {
    if (!cdr_task_) return base::Fail("cdr task not started");
    auto answer = cdr_task_->whois(number, /*use_cache=*/false);
    if (!answer) return tl::unexpected(answer.error());
    InterceptWhoisAnswer out;
    out.client = answer->Data.Client;
    for (const auto& r : answer->Data.Responsible) out.responsible.push_back({r.Employee, r.Extension});
    return out;
  };
  intercept_ = NewSubCallIntercept(&handler_, std::move(whois), m, conn_.get(), std::move(s));
  Connector* conn = conn_.get();
  cleaner_ = NewSubCleaner([conn] { return conn->Connected(); }, m, conn);
  conn_->SetReloginHandler([c = cleaner_.get()] { c->Resync(); });
}

// The commands use the originate section of the configuration and its auto-answer rules.
void Service::attachCommands() {
  OriginateSettings o;
  o.DefaultContext = config_.Originate.DefaultContext;
  o.TransferContext = config_.Originate.TransferContext;
  o.OriginateContext = config_.Originate.OriginateContext;
  o.MultipleRegistrationSupport = config_.Originate.MultipleRegistrationSupport;
  for (const AutoAnswerHeader& h : config_.Originate.AutoAnswerHeaders) {
    AutoAnswerRule rule;
    rule.Header = h.Header.Default;
    for (const AutoAnswerPbx& pbx : h.Header.Pbx) rule.Pbx.emplace_back(pbx.Name, pbx.PJSIP);
    rule.Phones = h.Phones;
    o.AutoAnswerHeaders.push_back(std::move(rule));
  }
  uid_ = std::make_unique<UID>();
  api_ = NewApplicationInterface(&p_->processor().model(), conn_.get(), records_.get(), h_.get(),
                                 uid_.get(), std::move(o));
  api_->Preset(config_.Pbx, config_.MP3Playback);
  api_->SetNode(config_.Node);
  if (stream_) api_->SetStream(config_.Queue.JetStream->name);
  if (auto st = api_->attach(mq_.get()); !st) {
    log::Fatal("cannot attach program interface", {{"error", st.error()}});
  }
}

void Service::startFanOut() {
  FanOutDeps deps;
  deps.mq = mq_.get();
  deps.bulk = events_mq_.get();
  deps.stream = stream_.get();
  deps.subscriptions = &subscriptions_;
  deps.actions = actions_.get();
  deps.cdr = &cdr_;
  deps.ami = conn_.get();
  if (rec_) {
    deps.record = [rec = rec_.get()](const std::string& name, const std::string& json) {
      (void)rec->Write(name, json, "UNI");  // a failed record line is not worth more
    };
  }
  deps.setQueueStatus = [h = h_.get()](const uni::UniPhoneEvent& ev) {
    if (auto qs = std::dynamic_pointer_cast<const history::QueueStatus>(ev.data)) {
      h->SetQueueStatus(qs->EntireID, *qs);
    }
  };
  if (lp_) {
    deps.longPoll = [lp = lp_.get()](const std::string& category, const std::string& json) {
      (void)lp->Publish(category, json);  // a long-poll client missing an event is not fatal
    };
  }
  if (lp_ && panel_) {
    // The panel's own category carries every event, named, whoever is subscribed.
    deps.everyEvent = [lp = lp_.get()](const std::string& name, const std::string& json) {
      (void)lp->Publish(kPanelCategory, R"({"event":")" + name + R"(","data":)" + json + "}");
    };
  }
  deps.verbose = opts_.verbose;
  for (Subprogram* sub : std::initializer_list<Subprogram*>{spy_cleaner_.get(), intercept_.get(),
                                                           cleaner_.get()}) {
    if (sub != nullptr) deps.subprograms.push_back(sub);
  }
  fanout_ = std::make_unique<FanOut>(std::move(deps));
  fanout_->Start(&handler_, &term_);
}

void Service::startCdrTask() {
  cdr_task_ = std::make_unique<CdrPipeline>(mq_.get(), h_.get(), numbers_.get());
  cdr_task_->SetBulk(events_mq_.get());
  cdr_task_->SetStream(stream_.get());
  cdr_task_->Start(&cdr_, &term_);
}

// Development mode publishes nothing: the outgoing events are only taken (and shown).
void Service::startDevDrain() {
  drain_ = base::Thread("dev-drain", [this] {
    while (auto ev = handler_.Receive(&term_)) {
      if (opts_.verbose) std::fprintf(stderr, "%s: %s\n", ev->event.c_str(), ev->Json().c_str());
    }
  });
}

void Service::watchStopSignals() {
  signals_ = base::Thread("signals", [this] {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    int sig = 0;
    sigwait(&sigs, &sig);
    if (pump_done_) return;
    log::Info("stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    conn_->Stop();
  });
}

void Service::stopOrderly() {
  // The fan-out takes what the model sent before the pump ended, and the CDR task stores every
  // record queued, without waiting on the CRM any more.
  if (cdr_task_) cdr_task_->StopAsking();
  handler_.Close();
  if (fanout_) fanout_->Join();
  cdr_.Close();
  if (cdr_task_) cdr_task_->Join();
  if (srv_) srv_->Close();  // its requests read the history
  if (h_) h_->Close();
  log::Info("stopped");
}

void Service::shutdown() {
  term_.Close();
  if (srv_) srv_->Close();
  if (rec_) rec_->Terminate();
}

int Service::runProd() {
  loadConfig(opts_.config, opts_.create_default_config);
  if (!config_.LogPath.empty()) startRecorder(config_.LogPath, static_cast<int>(RecordMode::kDaily));
  connectAmi(/*dev=*/false);
  connectBus();
  attachHistory();
  createRecords();
  setRecordsPath();
  createParser(conn_.get(), /*test_mode=*/false);
  p_->processor().SetHintDetailer(conn_.get());
  attachCommands();
  // The stop signal (term_), the CDR queue (cdr_) and the subscription table exist from
  // construction on.
  numbers_ = std::make_unique<NumbersCache>(24h, 12h);
  actions_ = std::make_unique<ActionsCache>(60s, 30s);
  setupHttpServer(api_.get());
  createSubprograms();
  startFanOut();
  startCdrTask();
  mountOps();
  startHttpServer();
  // Calls under way when we start are in the PBX's channel list: they are taken in, and what
  // the PBX then says of them ends them as any call.
  conn_->ActionNoWait("CoreShowChannels", {});
  watchStopSignals();
  // The event pump: with the live connector it runs until a stop signal.
  p_->Parse();
  stopOrderly();
  shutdown();
  return 0;
}

int Service::runDev() {
  loadConfig(opts_.config, opts_.create_default_config);
  EventReader* reader = nullptr;
  if (opts_.record) {
    startRecorder(kRunRecordDir, static_cast<int>(RecordMode::kPerRun));
    connectAmi(/*dev=*/true);
    reader = conn_.get();
  }
  if (!opts_.test.empty()) {
    // The replay wins over the live connection, which then stays connected but unheard.
    tester_ = NewTester(opts_.test, opts_.filter);
    reader = tester_.get();
  }
  createParser(reader, /*test_mode=*/!opts_.test.empty());
  startDevDrain();
  p_->Parse();
  term_.Close();
  std::this_thread::sleep_for(1s);  // lets the last outgoing events be shown
  if (rec_) rec_->Terminate();
  return 0;
}

}  // namespace pbxlink
