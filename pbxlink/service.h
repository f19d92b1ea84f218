#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/expiring_cache.h"
#include "base/rfc3339.h"
#include "base/thread.h"
#include "pbxlink/config.h"
#include "pbxlink/delivery/cdr_pipeline.h"
#include "pbxlink/delivery/fanout.h"
#include "pbxlink/delivery/subscriptions.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace bus {
class Queue;
}

namespace pbxlink {

class ApplicationInterface;
class Connector;
class Parser;
class SubLeaveSpyCall;
class SubCallIntercept;
class SubCleaner;
class UID;
namespace history {
class FileStorage;
class History;
class Records;
}  // namespace history
namespace http {
class HttpServer;
class LongPoll;
class Subscription;
}  // namespace http
class CommandInterface;
namespace panel {
class Panel;
}
class Recorder;
class ServiceOps;
class Tester;

// What the command line asked for.
struct Options {
  bool verbose = false;
  std::string config;
  bool create_default_config = false;
  bool record = false;
  std::string test;
  std::string filter;
};

// Sets up the console logger: standard output, full timestamps, colours; info level, or
// trace with --verbose (until the configuration sets its own level).
void prepareLogger(bool verbose);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards, so that
// only the production run's signal watcher takes them. Call before any thread starts.
void BlockStopSignals();

// The pbxlink daemon: owns its configuration, clients, stores and tasks for the whole run.
// Start-up and shutdown run on the main thread; see each component for its own threads.
class Service {
 public:
  explicit Service(Options opts);
  ~Service();

  // Runs in development mode with --test or --record, in production mode otherwise.
  // Returns the process exit status; start-up failures end the process with status 1.
  int Run();

  // Loads the configuration (writing the default file first when asked) and applies its
  // log level and log file. Ends the process on a fatal configuration problem.
  void loadConfig(const std::string& path, bool create_default);

  const Config& config() const { return config_; }

  // The subscription table the HTTP API adds to and removes from.
  Subscriptions& subscriptions() { return subscriptions_; }

 private:
  int runProd();
  int runDev();

  // Start-up steps, in the order they run. Each ends the process on a fatal failure.
  void startRecorder(const std::string& dir, int mode);
  void connectAmi(bool dev);
  void connectBus();
  void openStream(const bus::Security& security);
  void attachHistory();
  void setRecordsPath();
  void createRecords();
  void setupHttpServer(CommandInterface* api);
  void mountOps();
  void startHttpServer();
  void createParser(EventReader* reader, bool test_mode);
  void createSubprograms();
  void attachCommands();
  void startFanOut();
  void startCdrTask();
  void startDevDrain();
  // Stops the event pump on SIGTERM or SIGINT (what systemd and a terminal send).
  void watchStopSignals();
  // After the pump: every event already taken is delivered and every queued CDR stored
  // before the history database closes.
  void stopOrderly();
  void shutdown();

  Options opts_;
  Config config_;
  base::Time started_;

  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<Connector> conn_;
  std::unique_ptr<Tester> tester_;
  std::unique_ptr<bus::Queue> mq_;
  std::unique_ptr<bus::Queue> events_mq_;  // the fan-out's bulk connection; may be empty
  // The events' JetStream stream; empty without "mq.jetstream".
  std::unique_ptr<bus::StreamPublisher> stream_;
  std::unique_ptr<history::History> h_;
  std::unique_ptr<Parser> p_;
  std::unique_ptr<UID> uid_;
  std::unique_ptr<ApplicationInterface> api_;  // the command table, on the bus
  base::Chan<uni::UniPhoneEvent> handler_{0};  // the call model's outgoing events
  base::Signal term_;                          // closed once, when the event pump returns
  CdrQueue cdr_{100};
  Subscriptions subscriptions_;
  // Whois answers by number, and queue status requests already sent.
  std::unique_ptr<NumbersCache> numbers_;
  std::unique_ptr<ActionsCache> actions_;
  std::unique_ptr<FanOut> fanout_;
  std::unique_ptr<CdrPipeline> cdr_task_;
  base::Thread signals_;
  std::atomic<bool> pump_done_{false};
  base::Thread drain_;  // development mode: takes the outgoing events
  // Fed by the fan-out; they read the model and act through the connector, so they go first.
  std::unique_ptr<SubLeaveSpyCall> spy_cleaner_;
  std::unique_ptr<SubCallIntercept> intercept_;
  std::unique_ptr<SubCleaner> cleaner_;
  // Recording copies and their locator.
  std::unique_ptr<history::FileStorage> storage_;
  std::unique_ptr<history::Records> records_;
  // The HTTP API and its long-poll publisher (none when it could not start); the server is
  // declared last so that it goes first, before everything its handlers use.
  std::unique_ptr<ServiceOps> ops_;  // /healthz and /metrics
  std::unique_ptr<http::Subscription> http_subs_;
  std::unique_ptr<http::LongPoll> lp_;
  std::unique_ptr<http::HttpServer> srv_;
  std::unique_ptr<panel::Panel> panel_;
};

}  // namespace pbxlink
