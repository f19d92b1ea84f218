#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/expiring_cache.h"
#include "base/kv_store.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/rfc3339.h"
#include "base/thread.h"
#include "bus/bus.h"
#include "bus/stream.h"
#include "chats/config.h"
#include "chats/queue.h"
#include "chats/records.h"
#include "chats/store.h"
#include "chats/whatsapp.h"

namespace chats {

inline constexpr const char* kEventSubject = "messenger.v1.event";
// How long publishing an event waits for the stream to store it before it reports a failure
// (the outbox then keeps the event and tries again).
inline constexpr std::chrono::seconds kStreamAckWait{5};

// The stream message id of a bus event "<kind>,<json>": its kind, the message id inside and a
// hash of the whole, so that the same event sent again is the same message.
std::string EventMessageId(std::string_view payload);

inline constexpr const char* kServiceName = "chats";
inline constexpr const char* kVersion = "1.9";
inline constexpr const char* kBuildSuffix = ".20240423.348";
inline constexpr const char* kFullVersion = "1.9.20240423.348";

// SendMessage while no device is linked.
inline constexpr std::string_view kErrNotReady = "service not ready";
// GetQRCode on a service whose device is linked.
inline constexpr std::string_view kErrAlreadyPaired = "already paired";

// The state of the WhatsApp link as the API reports it.
enum class ServiceStatus : std::uint8_t {
  Init = 0,
  QRCode = 1,
  Authenticated = 2,
  Error = 3,
  Ok = 4,
};
// "init", "qrcode", "authenticated", "error", "ok"; "init" for any other value.
std::string_view StatusText(ServiceStatus s);

// What the command line asked for.
struct ServiceOptions {
  std::string configPath;
  bool printQRCode = false;
  std::string area;  // prefixes every file name and is part of the bus subjects
  std::string port;  // of the HTTP API
};

// Sets up the console log: records reach standard output only through a hook (colours, full
// timestamps); info level, or trace with `verbose`.
void prepareLogger(bool verbose);

// The uptime text of a running time.
std::string myUptime(std::chrono::nanoseconds d);

// The chats daemon: owns the session, the bus client, the message store, the outgoing queue,
// the sent cache and the status for the whole run.
// Threading: Run on the main thread; Status, GetQRCode, Exit and the API operations from any
// thread (HTTP and bus handler threads, the event loop).
class Service {
 public:
  Service(std::string configPath, bool printQRCode, std::string area = "", std::string port = "");
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up sequence; returns only when the HTTP server stops. Start-up failures end the
  // process with status 1.
  void Run();

  // The link state and the last-error text (always empty).
  std::pair<ServiceStatus, std::string> Status() const EXCLUDES(mu_);
  // The JSON of the status record (the bus status reply).
  std::string status() const;

  // The PNG of the pairing code on offer (a new pairing when none is) and when it was made.
  // Fails with kErrAlreadyPaired, and changes nothing, while a device is linked.
  struct QRCode {
    std::string png;
    base::Time made;
  };
  base::Result<QRCode> GetQRCode() EXCLUDES(mu_);
  // Resets the session (status "qrcode"); returns after the reset.
  void Exit() EXCLUDES(mu_);

  // Handles one event of the session (called by the event loop task).
  void eventHandler(const WhatsAppEvent& ev) EXCLUDES(mu_);

  // ---- Outgoing queue, message store and API (the message-store unit) ----
  base::Result<std::string> SendMessage(const std::string& id, const std::string& remoteJid,
                                        const std::string& text, std::uint64_t timestamp,
                                        std::vector<Attachment> attachments);
  base::Result<std::vector<MessageStatus>> MessagesStatus(const std::vector<std::string>& ids);
  base::Result<std::vector<Message>> RecentMessages();
  base::Status MarkAsRead(const std::vector<std::string>& ids, bool sendReceipts);
  void queueProcess(const base::Signal& stop);
  void cleanCache(const base::Signal& stop);
  // Stores one incoming message with its bus event in the outbox (kind 2 of eventHandler).
  // True once it is stored, now or before (a message delivered again); false when storing
  // failed.
  bool handleIncoming(Message m);
  // Publishes what the outbox holds whenever something was put into it, until stop.
  void publishOutbox(const base::Signal& stop);
  // Wakes the outbox publisher.
  void outboxFilled();
  // A part of the service failed for good: logs it and stops the service (the HTTP server
  // returns, Run stops the rest and the process exits with status 1).
  void threadFailed(std::string_view thread, std::string_view what);
  void stopAfterFailure();
  // The failure handler of the service's threads (which log what ended them): stops the service.
  base::ThreadFailure failure();
  bool Failed() const { return failed_.load(); }
  // Serves the HTTP API on httpAddress() and `port` until the server stops; an error when it
  // cannot serve.
  base::Status serveHttp(const std::string& port);
  // The address the HTTP API listens on: "http.address", else every address ("0.0.0.0").
  std::string httpAddress() const;
  // Registers the bus subjects "daemon.chats." + area + ".ping" and ".status".
  base::Status setupQueueInterface();

  // Start-up steps (each ends the process on failure).
  void loadConfig();
  void setupLogger();
  void connectDB();
  void openStream();
  // Publishes an event on the bus, or into the stream and waits until it is stored.
  base::Status publishEvent(std::string_view payload);
  // Opens the message store and the outgoing queue over the open db_, with the messages an
  // earlier run left unsent queued again (called by connectDB).
  void openMessageStore();

  const Config& config() const { return config_; }
  const ServiceOptions& options() const { return options_; }
  // Empty while the WhatsApp link is logged in and the bus is up; otherwise why not.
  std::string Unhealthy() const;
  // The metrics in the Prometheus text format.
  std::string Metrics() const;

  WhatsApp* wa() const { return wa_.get(); }
  bus::Queue* mq() const { return mq_.get(); }
  base::KvStore* db() const { return db_.get(); }

  // Test settings: the client factory the session uses (default: the loopback link to the
  // configured endpoint), and the pairing code lifetime.
  void TEST_SetClientFactory(ClientFactory f) { client_factory_ = std::move(f); }
  void TEST_SetQRCodeLifetime(std::chrono::milliseconds d) { qr_lifetime_ = d; }
  // The outgoing queue's pacing (3 s after each message) and its wait for the link (10 s).
  void TEST_SetProcessorOptions(ProcessorOptions o) { processor_options_ = o; }
  // Runs start-up steps 1 to 10 and returns (no HTTP server).
  void TEST_Start();
  void TEST_Stop();

 private:
  void startUp();
  void setStatus(ServiceStatus s) EXCLUDES(mu_);
  void qrExpiry(std::string png);
  void forgetQRCode() EXCLUDES(mu_);
  ClientFactory clientFactory() const;

  mutable base::Mutex mu_;
  ServiceStatus status_code_ GUARDED_BY(mu_) = ServiceStatus::Init;
  const base::Time start_;
  ServiceOptions options_;
  Config config_;
  std::unique_ptr<WhatsApp> wa_;
  base::Chan<WhatsAppEvent> wa_handler_{0};
  std::unique_ptr<bus::Queue> mq_;
  // The events' JetStream stream; empty without "mq.jetstream".
  std::unique_ptr<bus::StreamPublisher> stream_;
  std::unique_ptr<base::KvStore> db_;
  // The message store and the outgoing queue over db_, from connectDB on.
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<OutgoingQueue> outgoing_;
  ProcessorOptions processor_options_;
  base::ExpiringCache<std::string, bool> sent_{std::chrono::seconds(60),
                                               std::chrono::seconds(60)};
  std::optional<std::string> active_qr_code_ GUARDED_BY(mu_);
  base::Time active_qr_code_time_ GUARDED_BY(mu_);

  ClientFactory client_factory_;
  std::chrono::milliseconds qr_lifetime_{std::chrono::seconds(20)};
  base::Signal stop_;  // closed at shutdown: ends the processor, the clean-up and the QR timers
  base::Thread event_loop_;
  base::Thread processor_;
  base::Thread cleaner_;
  base::Thread publisher_;
  base::Chan<bool> outbox_wake_{1};
  std::atomic<bool> failed_{false};
  // The expiry task of each code offered; a finished one is joined when the next code is made.
  struct QRTimer {
    base::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<QRTimer> qr_timers_ GUARDED_BY(mu_);
  // Counters for /metrics: incoming messages handled, outgoing messages sent and given up.
  std::atomic<std::uint64_t> incoming_total_{0};
  std::atomic<std::uint64_t> incoming_repeated_{0};  // delivered again, already stored
  std::atomic<std::uint64_t> sent_total_{0};
  std::atomic<std::uint64_t> failed_total_{0};
};

}  // namespace chats
