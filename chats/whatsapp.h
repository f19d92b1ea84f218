#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "base/result.h"
#include "chats/device_store.h"
#include "chats/errors/errors.h"
#include "chats/records.h"
#include "chats/whatsapp_client.h"

namespace chats {

// The client library's log on the service log. Only the adapter of the newest client writes:
// every adapter whose instance is not the current instance count stays silent.
// Thread-safe.
class LogAdapter : public wa::Logger {
 public:
  LogAdapter(std::string module, int instance) : module_(std::move(module)), instance_(instance) {}

  void Errorf(std::string_view text) override;
  void Warnf(std::string_view text) override;
  void Infof(std::string_view text) override;
  void Debugf(std::string_view text) override;
  std::shared_ptr<wa::Logger> Sub(std::string_view module) override;

  const std::string& Module() const { return module_; }
  int Instance() const { return instance_; }

 private:
  bool current() const;
  std::string module_;
  int instance_;
};

// The process-wide count of clients made; the current client's adapter carries it.
int InstanceCounter();

// Makes a client over a device store, logging through `log`.
using ClientFactory = std::function<std::unique_ptr<wa::Client>(
    std::shared_ptr<wa::DeviceStore> device, std::shared_ptr<wa::Logger> log)>;

// Answer of the number check.
struct IsOnWhatsAppResponse {
  bool is_in = false;
  std::string jid;
};

// The content of a media string.
struct MediaInfo {
  std::string type;
  std::string url;
  std::string media_key;         // raw bytes
  std::uint64_t file_length = 0;
  std::string file_enc_sha_256;  // raw bytes
  std::string file_sha_256;      // raw bytes
};

// The media string of a media message: the JSON of its MediaInfo in standard base64.
std::string EncodeMediaString(const MediaInfo& info);

// The one WhatsApp session of the service: the current client over its device store, pairing,
// sending, read receipts, downloads and the number check.
// Thread-safe: any thread may call any operation; restart swaps the client and the database
// while others use them (they then fail or use the old client).
class WhatsApp {
 public:
  // Opens the device store of `area` in `dir` (else $TMPDIR, else /tmp), sets the device name
  // and creates the first client. `handler` receives the service events (it must outlive the
  // session).
  static base::Result<std::unique_ptr<WhatsApp>> NewWhatsApp(const std::string& dir,
                                                             const std::string& area,
                                                             base::Chan<WhatsAppEvent>* handler,
                                                             ClientFactory factory);
  // The device-store path NewWhatsApp would choose.
  static std::string StorePath(const std::string& dir, const std::string& area);
  ~WhatsApp();

  // Connects. An unpaired client starts a pairing and returns its event queue.
  base::Result<wa::QRChannel> Connect() EXCLUDES(mu_);
  void Disconnect() EXCLUDES(mu_);
  // Resets the session to an empty, unpaired device store (waits restartDelay first).
  void restart() EXCLUDES(mu_);
  bool IsLoggedIn() const EXCLUDES(mu_);
  bool NeedAuthentication() const EXCLUDES(mu_);

  // The outcome of a send: the message id (given even when sending failed) and the error.
  struct SendResult {
    std::string id;
    std::optional<base::Error> err;
  };
  // `id` is the WhatsApp id to send under; empty: a new one.
  SendResult SendText(const std::string& jid, const std::string& text,
                      const std::string& id = "");
  SendResult SendImage(const std::string& jid, const std::string& caption,
                       const std::string& content_type, std::string_view data,
                       const std::string& id = "");
  SendResult SendDocument(const std::string& jid, const std::string& caption,
                          const std::string& file_name, const std::string& content_type,
                          std::string_view data, const std::string& id = "");
  SendResult SendVideo(const std::string& jid, const std::string& caption,
                       const std::string& content_type, std::string_view data,
                       const std::string& id = "");

  base::Status MarkAsRead(const std::string& chat_jid, const std::string& id);
  // Bytes and MIME type of the media a media string names. On failure the type is still
  // given when it was read.
  struct Download {
    std::string data;
    std::string type;
    std::optional<base::Error> err;
  };
  Download DownloadMedia(std::string_view media);
  base::Result<IsOnWhatsAppResponse> IsOnWhatsApp(const std::string& phone);

  const std::string& StoreFilename() const { return store_filename_; }

  // Converters of the incoming side (defined with the incoming conversion).
  void handleMessageEvent(const wa::EvMessage& ev);
  void handleCallEvent(const wa::EvCallTerminate& ev);

  // Acknowledges the event of delivery tag `tag` to the service (0: nothing to acknowledge).
  void Ack(std::uint64_t tag);

  // Puts a service event into the handler queue and waits until the event loop takes it.
  void deliver(WhatsAppEvent ev);

  void TEST_SetRestartDelay(std::chrono::milliseconds d) { restart_delay_ = d; }

 private:
  WhatsApp(std::string store_filename, base::Chan<WhatsAppEvent>* handler, ClientFactory factory);
  // Opens the store and makes a new client (the instance counter goes up by one).
  base::Status newInstance() EXCLUDES(mu_);
  void eventHandler(const wa::Event& ev);
  std::shared_ptr<wa::Client> client() const EXCLUDES(mu_);
  base::Result<wa::JID> parse(const std::string& jid) const;
  SendResult sendMedia(const std::string& jid, wa::MediaType type, std::string_view data,
                       const std::string& id,
                       const std::function<void(wa::Message&, const wa::UploadResponse&)>& fill);

  const std::string store_filename_;
  base::Chan<WhatsAppEvent>* const handler_;
  const ClientFactory factory_;
  std::atomic<std::chrono::milliseconds> restart_delay_{std::chrono::seconds(2)};

  mutable base::Mutex mu_;
  std::shared_ptr<wa::Client> c_ GUARDED_BY(mu_);
  std::shared_ptr<wa::SqlDB> db_ GUARDED_BY(mu_);
  std::shared_ptr<wa::DeviceStore> device_ GUARDED_BY(mu_);
  wa::Cancel ctx_with_cancel_ GUARDED_BY(mu_);
  bool cancel_function_ GUARDED_BY(mu_) = false;  // a pairing is under way
  base::Thread pair_reset_ GUARDED_BY(mu_);  // the reset after a failed pairing
};

// The JPEG thumbnail of an image: 30 px high when wider than tall, else 60 px, width by the
// aspect ratio; nearest-neighbour resampling, Gaussian blur sigma 1, JPEG quality 50.
base::Result<std::string> getImageThumbnail(std::string_view image);

// The QR symbol of `code` as a PNG of 256 x 256 pixels, error correction level M.
base::Result<std::string> QRCodePNG(const std::string& code);
// The QR symbol drawn for a terminal: dark modules bright black, light modules bright white.
std::string QRCodeTerminal(const std::string& code);

}  // namespace chats
