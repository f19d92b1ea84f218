#pragma once

// The outgoing queue of chats: messages a client handed in, kept in the message store until
// they are finished (sent, or failed for good), so that a restart sends what was accepted and
// never sent; and the processor task that sends them one at a time with up to three attempts.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/kv_store.h"
#include "base/mutex.h"
#include "base/result.h"
#include "chats/message.h"
#include "chats/store.h"

namespace chats {

inline constexpr std::string_view kBucketQueue = "queue";
// Unfinished messages at most (a message holds its place through its retries).
inline constexpr std::size_t kOutgoingQueueCapacity = 1000;
// Stored bytes of unfinished messages at most.
inline constexpr std::size_t kOutgoingQueueBytes = std::size_t{1} << 30;
// One attachment's file at most, after Base64 decoding.
inline constexpr std::size_t kMaxAttachmentBytes = std::size_t{16} << 20;
inline constexpr int kMaxSendAttempts = 3;

inline constexpr std::string_view kErrQueueFull = "outgoing queue is full";
inline constexpr std::string_view kErrAttachmentBase64 = "attachment data is not valid base64";
inline constexpr std::string_view kErrAttachmentTooLarge = "attachment too large";
inline constexpr std::string_view kErrNothingToSend = "no attachment of a type that can be sent";

// Checks what a client hands in before it is accepted: every attachment is valid Base64 and
// its file no larger than `max_bytes`.
base::Status ValidateAttachments(const std::vector<Attachment>& attachments,
                                 std::size_t max_bytes = kMaxAttachmentBytes);

// One unfinished message in memory: where it is stored and how far it got.
struct QueueEntry {
  std::uint64_t seq = 0;  // key in kBucketQueue; a retry takes a new, larger one
  int attempts = 0;       // attempts made
  std::vector<bool> sent_parts;  // attachments already sent (a retry sends the others)
  std::size_t bytes = 0;         // stored size
};

// The stored form of an unfinished message.
struct QueuedMessage {
  MessageQueueItem item;
  int attempts = 0;
  std::vector<bool> sent_parts;
  // The WhatsApp id of the message, chosen once when it is accepted: a send repeated after a
  // restart carries the same id, and the service takes it as the same message.
  std::string wa_id;
};
// A new WhatsApp message id: 20 upper-case hex digits.
std::string NewWhatsAppID();
// The WhatsApp id of part `part` of a message (the text, or one attachment).
std::string PartID(const std::string& wa_id, std::size_t part);
std::string EncodeQueuedMessage(const QueuedMessage& m);
base::Result<QueuedMessage> DecodeQueuedMessage(std::string_view text);

// Thread-safe. Add runs on request threads; Take, Retry and Finish on the processor task.
class OutgoingQueue {
 public:
  // `db` must outlive the queue.
  explicit OutgoingQueue(base::KvStore* db, std::size_t capacity = kOutgoingQueueCapacity,
                         std::size_t byte_budget = kOutgoingQueueBytes);

  // Loads the messages an earlier run left unfinished, oldest first. Call once, before Add.
  // Returns how many were loaded.
  base::Result<std::size_t> Restore() EXCLUDES(mu_);

  // Accepts one message: stores it with its "queued" delivery record in one transaction and
  // puts it at the end of the queue. Fails at once with kErrQueueFull when the queue holds
  // `capacity` unfinished messages or the byte budget is used up, and with the store's error
  // when it cannot be stored. `already_sent` (may be null) is set when the delivery record
  // already read "sent": the record is then left as it is and the message still queued.
  base::Status Add(const MessageQueueItem& item, std::string* already_sent) EXCLUDES(mu_);

  // The next message, waiting for one; nothing once `stop` or Close ends the wait.
  std::optional<QueueEntry> Take(const base::Signal* stop) EXCLUDES(mu_);

  // The stored message of an entry.
  base::Result<QueuedMessage> Load(const QueueEntry& e) const;

  // Within the write transaction `txn`: stores the entry's message under a new key behind
  // every message queued so far (its attempts and sent parts updated from `e`), or removes a
  // finished one. The entry's `seq` is updated by Restore.
  base::Status StoreRetryIn(base::KvTxn& txn, QueueEntry* e, const MessageQueueItem& item,
                            const std::string& wa_id);
  base::Status RemoveIn(base::KvTxn& txn, const QueueEntry& e);

  // After the transaction: a retried entry goes back to the end of the queue (it keeps its
  // place in the count, so this never waits); a finished one frees its place.
  void PutBack(QueueEntry e) EXCLUDES(mu_);
  void Release(const QueueEntry& e) EXCLUDES(mu_);

  // Unfinished messages: queued, being sent, or waiting for a retry.
  std::size_t Unfinished() const EXCLUDES(mu_);
  // Wakes a Take; later Takes return nothing at once.
  void Close() EXCLUDES(mu_);

 private:
  base::KvStore* db_;
  const std::size_t capacity_;
  const std::size_t byte_budget_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<QueueEntry> ready_ GUARDED_BY(mu_);
  std::size_t unfinished_ GUARDED_BY(mu_) = 0;
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The outcome of one send of the session: the WhatsApp id (given even when the send failed)
// and the error.
struct SendOutcome {
  std::string id;
  base::Status status;
};

// What the processor needs of the WhatsApp session and the service.
struct SessionSender {
  std::function<bool()> ready;  // linked and able to send
  // Told once per message when it is done: sent, or given up. May be empty.
  std::function<void(bool sent)> finished;
  // Each send carries the WhatsApp id to send under (`id`).
  std::function<SendOutcome(const std::string& id, const std::string& jid,
                            const std::string& text)>
      text;
  std::function<SendOutcome(const std::string& id, const std::string& jid,
                            const std::string& caption, const std::string& content_type,
                            const std::string& data)>
      image;
  std::function<SendOutcome(const std::string& id, const std::string& jid,
                            const std::string& caption, const std::string& file_name,
                            const std::string& content_type, const std::string& data)>
      document;
  std::function<SendOutcome(const std::string& id, const std::string& jid,
                            const std::string& caption, const std::string& content_type,
                            const std::string& data)>
      video;
  // Remembers the id of a message this service sent, so that its echo is dropped.
  std::function<void(const std::string& id)> remember_sent;
  // Publishes a delivery event payload ("delivery," + JSON) that could not be put into the
  // outbox with its record.
  std::function<base::Status(std::string_view payload)> publish;
  // Told after a delivery event was put into the outbox. May be empty.
  std::function<void()> outbox_filled;
};

struct ProcessorOptions {
  // Pause after each message: paces sending towards WhatsApp.
  std::chrono::milliseconds pause{3000};
  // How often a message waiting for the link to come up looks again.
  std::chrono::milliseconds not_ready_poll{10000};
};

// Sends queued messages one at a time until `stop` closes. Runs on its own task.
void queueProcess(OutgoingQueue& queue, MessageStore& store, const SessionSender& sender,
                  const ProcessorOptions& options, const base::Signal& stop);

// Runs a clean-up pass of `store` one second after the start and then every hour until `stop`
// closes. Runs on its own task.
void cleanCache(MessageStore& store, const base::Signal& stop,
                std::chrono::milliseconds first = std::chrono::seconds(1),
                std::chrono::milliseconds every = std::chrono::hours(1));

}  // namespace chats
