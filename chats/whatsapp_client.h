#pragma once

// The WhatsApp client boundary of chats: the operations the session needs of a multi-device
// client, the events the client reports to its event handler, and the device store the client
// keeps its identity in. One implementation (chats/wa_link.h) speaks the loopback protocol of
// docs/wa-link.md to tools/wa-emulator; a bridge to the real network can stand behind the
// same interface without touching the daemon.
//
// Who owns what in chats/:
//   - the chats-api work owns the message store, the outgoing queue, the incoming converters
//     and the HTTP server (chats/store.*, chats/queue.*, chats/convert.*, chats/http_server.*);
//   - the chats-session work owns main, the service start-up, the configuration, the session
//     (chats/whatsapp.*), errors/, logger/, this boundary, its implementation, the device store
//     and tools/wa-emulator.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace chats::wa {

// A WhatsApp address: "user@server", or "user.agent:device@server" for one device of an
// account. Copyable value.
struct JID {
  std::string User;
  std::uint8_t Agent = 0;
  std::uint16_t Device = 0;
  std::string Server;

  bool IsEmpty() const { return User.empty() && Server.empty(); }
  // "user@server", "user.agent:device@server" when agent or device is set, "server" when the
  // user is empty.
  std::string String() const;
  // The account without agent and device.
  JID ToNonAD() const { return JID{User, 0, 0, Server}; }
  friend bool operator==(const JID&, const JID&) = default;
};

inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kBroadcastServer = "broadcast";

// Parses a JID text. Fails on an empty text, a text without "@" or with an empty part on
// either side of it, more than one "@", and an agent or device that is not a number in range.
base::Result<JID> ParseJID(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Message content, as sent and as received. Exactly one kind is normally present; received
// messages may carry kinds the service does not handle (sticker, reaction, poll).

struct Message;

// What a reply refers to.
struct ContextInfo {
  std::string StanzaID;                    // id of the quoted message
  std::string Participant;                 // sender of the quoted message
  std::shared_ptr<Message> QuotedMessage;  // none when the text is no reply
};

// The fields every downloadable media message carries.
struct MediaFields {
  std::string URL;
  std::string DirectPath;
  std::string MediaKey;       // raw bytes
  std::string Mimetype;
  std::string FileEncSHA256;  // raw bytes
  std::string FileSHA256;     // raw bytes
  std::uint64_t FileLength = 0;
};

struct ExtendedTextMessage {
  std::string Text;
  std::optional<ContextInfo> Context;
};

struct ImageMessage : MediaFields {
  std::string Caption;
  std::string JPEGThumbnail;  // JPEG bytes, may be empty
  std::uint32_t Width = 0, Height = 0;
};

struct AudioMessage : MediaFields {
  std::optional<std::uint32_t> Seconds;  // absent: unknown length
  bool PTT = false;                      // a voice note
};

struct DocumentMessage : MediaFields {
  std::string Caption;
  std::string Title;
  std::string FileName;
};

struct VideoMessage : MediaFields {
  std::string Caption;
  std::optional<std::uint32_t> Seconds;
};

struct LocationMessage {
  std::string Name;
  std::string Address;
  std::optional<double> DegreesLatitude;
  std::optional<double> DegreesLongitude;
};

struct ContactMessage {
  std::string DisplayName;
  std::optional<std::string> Vcard;  // absent: no card text at all
};

struct ProductMessage {
  std::string Title;
  std::string URL;  // may be empty
};

struct StickerMessage : MediaFields {};
struct ReactionMessage {
  std::string Text;
  std::string TargetID;
};
struct PollMessage {
  std::string Name;
  std::vector<std::string> Options;
};

struct Message {
  std::optional<std::string> Conversation;  // plain text
  std::optional<ExtendedTextMessage> ExtendedText;
  std::optional<ImageMessage> Image;
  std::optional<AudioMessage> Audio;
  std::optional<DocumentMessage> Document;
  std::optional<VideoMessage> Video;
  std::optional<LocationMessage> Location;
  std::optional<ContactMessage> Contact;
  std::optional<ProductMessage> Product;
  std::optional<StickerMessage> Sticker;
  std::optional<ReactionMessage> Reaction;
  std::optional<PollMessage> Poll;
};

// ---------------------------------------------------------------------------------------------
// Events the client reports to its event handlers (on the client's event thread, one at a
// time, in the order they happen).

struct MessageInfo {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string ID;
  std::string PushName;
  base::Time Timestamp;
};

struct EvConnected {};
// The server asks an unpaired client to show pairing codes (the codes themselves come through
// the pairing-event queue).
struct EvQR {
  std::vector<std::string> Codes;
};
struct EvPairSuccess {
  JID ID;
  std::string BusinessName;
  std::string Platform;
};
struct EvPairError {
  JID ID;
  std::string BusinessName;
  std::string Platform;
  std::string Error;  // e.g. "failed to store main device identity: ..."
};
struct EvLoggedOut {
  bool OnConnect = false;  // refused while connecting rather than during the session
  std::string Reason;
};
struct EvClientOutdated {};
struct EvDisconnected {};
struct EvConnectFailure {
  std::string Reason;  // the reason's text
};
struct EvStreamError {
  std::string Code;
};
struct EvTemporaryBan {
  std::string Text;  // the ban's own text
};
// Events about incoming traffic carry the service's delivery tag: the service keeps such an
// event and delivers it again until the client acknowledges the tag (Client::Ack).
struct EvCallOffer {
  JID From;
  std::string CallID;
  base::Time Timestamp;
  std::uint64_t Ack = 0;  // 0: nothing to acknowledge
};
struct EvCallTerminate {
  JID From;
  std::string CallID;
  base::Time Timestamp;
  std::string Reason;  // e.g. "timeout"
  std::uint64_t Ack = 0;
};
struct EvMessage {
  MessageInfo Info;
  Message Content;
  std::uint64_t Ack = 0;
};
// Anything else the client reports; the service passes over it.
struct EvOther {
  std::string Name;
};

using Event = std::variant<EvConnected, EvQR, EvPairSuccess, EvPairError, EvLoggedOut,
                           EvClientOutdated, EvDisconnected, EvConnectFailure, EvStreamError,
                           EvTemporaryBan, EvCallOffer, EvCallTerminate, EvMessage, EvOther>;

using EventHandler = std::function<void(const Event&)>;

// ---------------------------------------------------------------------------------------------
// Pairing events: what the queue returned by GetQRChannel yields while an unpaired client
// connects. Event is "code" (Code holds the text to show as a QR symbol), "success",
// "timeout", "error" (Error set) or another name the session passes over. The queue is closed
// when the pairing ends one way or the other, or when its cancel signal closes.
struct QRChannelItem {
  std::string Event;
  std::string Code;
  std::optional<base::Error> Error;
};
using QRChannel = std::shared_ptr<base::Chan<QRChannelItem>>;

// A cancellable context: closing it cancels what it was given to.
using Cancel = std::shared_ptr<base::Signal>;

// ---------------------------------------------------------------------------------------------
// The client library's log interface.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Errorf(std::string_view text) = 0;
  virtual void Warnf(std::string_view text) = 0;
  virtual void Infof(std::string_view text) = 0;
  virtual void Debugf(std::string_view text) = 0;
  virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;
};

// ---------------------------------------------------------------------------------------------
// Device store.

// The identity a paired device keeps. ID is absent until pairing succeeds (and again after the
// device is deleted). Secret is the key the service gave the device to sign in with.
struct Device {
  std::optional<JID> ID;
  std::string Secret;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
};

// What this device announces to the phone under "linked devices". Process-wide; set before
// the first client is made.
struct DeviceProps {
  std::string OS;
  std::uint32_t Major = 0, Minor = 0, Patch = 0;
};
void SetOSInfo(std::string os, std::uint32_t major, std::uint32_t minor, std::uint32_t patch);
DeviceProps GetDeviceProps();

// ---------------------------------------------------------------------------------------------
// The client.

enum class MediaType { Image, Video, Audio, Document };

struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string MediaKey;       // raw bytes
  std::string FileEncSHA256;  // raw bytes
  std::string FileSHA256;     // raw bytes
  std::uint64_t FileLength = 0;
};

// What a download needs: the media fields of a received (or rebuilt) message and its kind.
struct DownloadableMessage {
  MediaType Type = MediaType::Document;
  MediaFields Media;
};

struct SendResponse {
  base::Time Timestamp;
  std::string ID;
};

struct IsOnWhatsAppResult {
  std::string Query;
  JID Jid;
  bool IsIn = false;
};

enum class Presence { Available, Unavailable };

// Thread-safe: every operation may be called from any thread. Event handlers run on one
// thread of the client, one event at a time in order; they may make requests of the client.
// They may block on a hand-off (later events then wait).
class Client {
 public:
  virtual ~Client() = default;

  virtual void AddEventHandler(EventHandler handler) = 0;

  // Connects and signs in with the stored identity, or, without one, starts a pairing whose
  // events go to the queue GetQRChannel gave out. Connecting while connected is an error.
  virtual base::Status Connect() = 0;
  // Closes the connection; the client may connect again.
  virtual void Disconnect() = 0;
  // Unlinks this device on the server, deletes the identity from the store and disconnects.
  virtual base::Status Logout() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;

  // The pairing-event queue for the next Connect of an unpaired client, bound to `cancel`:
  // closing it ends the pairing and closes the queue. Error when the client holds an identity
  // or is already connected.
  virtual base::Result<QRChannel> GetQRChannel(Cancel cancel) = 0;

  // The stored device (its ID present once paired).
  virtual Device Store() const = 0;

  virtual std::string GenerateMessageID() = 0;
  virtual base::Result<SendResponse> SendMessage(const JID& to, const Message& message,
                                                 const std::string& id) = 0;
  virtual base::Result<UploadResponse> Upload(std::string_view plain, MediaType type) = 0;
  // Fetches, decrypts and checks a media file; the plain bytes.
  virtual base::Result<std::string> Download(const DownloadableMessage& message) = 0;
  virtual base::Status MarkRead(const std::vector<std::string>& ids, const base::Time& when,
                                const JID& chat, const JID& sender) = 0;
  virtual base::Result<std::vector<IsOnWhatsAppResult>> IsOnWhatsApp(
      const std::vector<std::string>& phones) = 0;
  virtual base::Status SendPresence(Presence presence) = 0;
  // Tells the service that the event of delivery tag `tag` is taken care of; it is not
  // delivered again. Sent without waiting for an answer; lost when the link is down (the
  // event then comes again after the next sign-in).
  virtual void Ack(std::uint64_t tag) = 0;
};

}  // namespace chats::wa
