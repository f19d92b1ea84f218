#pragma once

// The message store of chats: incoming messages until a client acknowledges them, the time
// each was last handed out, and the delivery records of outgoing messages. The outgoing queue
// (chats/queue.h) keeps its unfinished messages in the same file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kv_store.h"
#include "base/mutex.h"
#include "base/result.h"
#include "chats/message.h"

namespace chats {

inline constexpr std::string_view kBucketIncoming = "incoming";
inline constexpr std::string_view kBucketOutgoing = "outgoing";
inline constexpr std::string_view kBucketRead = "read";
// Bus events written with the state change they report, removed once published.
inline constexpr std::string_view kBucketOutbox = "outbox";
// Ids of incoming messages already taken in, with the time: a message the link delivers again
// (its acknowledgement was lost) is not stored or published a second time.
inline constexpr std::string_view kBucketSeen = "seen";

// The longest key the store file takes is 511 bytes, bucket path included; this is what is
// left for an id under the longest bucket name of the message store.
inline constexpr std::size_t kMaxKeyBytes = 511 - (sizeof("incoming") - 1) - 2;
// Ids longer than kMaxKeyBytes, and ids that begin like a derived key, are kept under
// kDerivedKeyPrefix followed by the hex SHA-256 of the id.
inline constexpr std::string_view kDerivedKeyPrefix = "~sha256:";
// The key an incoming message id is stored under.
std::string IncomingKey(std::string_view id);

// The longest message id a client may name, in bytes: a store key holds 511 bytes, of which
// the bucket takes a few.
inline constexpr std::size_t kMaxIdBytes = 500;
// The longest incoming message id a client may name: such ids are kept under a derived key
// when they do not fit one, so the bound only keeps requests small.
inline constexpr std::size_t kMaxIncomingIdBytes = 16384;

// At most this many messages are handed out by one RecentMessages.
inline constexpr std::size_t kRecentMessagesLimit = 100;
// A message handed out and never acknowledged is removed this long after its last hand-out.
inline constexpr std::int64_t kReadRetentionSeconds = 7 * 24 * 3600;

// Unix time in whole seconds; injectable so that tests need not wait out days.
using UnixClock = std::function<std::int64_t()>;
std::int64_t UnixNow();

// Thread-safe: the API's request threads, the event loop and the clean-up task call it at
// once. The store serialises write transactions; `mu_` keeps the marking of hand-out times
// apart from a clean-up pass.
class MessageStore {
 public:
  // `db` must outlive the store.
  explicit MessageStore(base::KvStore* db, UnixClock clock = nullptr);

  base::KvStore* Db() const { return db_; }
  std::int64_t Now() const { return clock_(); }

  // Takes in one incoming message: in one transaction stores its JSON under IncomingKey(id),
  // notes the id as seen and puts `event` (the bus payload) into the outbox. A message whose
  // id was seen before (within kReadRetentionSeconds) is left as it is: returns false.
  base::Result<bool> StoreIncoming(std::string_view id, std::string_view json,
                                   std::string_view event);

  // Publishes what the outbox holds, oldest first, up to `max` events, and removes the
  // published ones. Stops at the first failed publish (the event stays for the next call).
  // Returns how many were published.
  using PublishFn = std::function<base::Status(std::string_view payload)>;
  base::Result<std::size_t> PublishOutbox(const PublishFn& publish, std::size_t max);
  // Events waiting in the outbox.
  std::size_t OutboxSize() const;

  // Up to kRecentMessagesLimit stored messages in ascending key order (values that are not a
  // message are passed over), each marked as handed out now. A read failure is logged as
  // "failed to read database" and returned.
  base::Result<std::vector<Message>> RecentMessages() EXCLUDES(mu_);

  // Removes the stored messages of `ids` (unknown ids are passed over). With `receipt`, it is
  // called after the removal is committed for each removed message that decodes; its failures
  // are the caller's to ignore. A failure is logged as "failed to update database".
  using ReceiptFn = std::function<void(const Message&)>;
  base::Status MarkAsRead(const std::vector<std::string>& ids, const ReceiptFn& receipt);

  // Removes messages handed out more than kReadRetentionSeconds ago, with their hand-out times,
  // and forgets ids seen longer ago than that. Messages never handed out stay. Errors are
  // passed over.
  void CleanPass() EXCLUDES(mu_);

  // The delivery records of `ids`, position by position (an empty record where none is
  // stored). Final records ("sent", "error"), and records that do not decode, are deleted once
  // reported; a message still queued or waiting for a retry keeps its record. A failure is logged as "failed to update database" and returned.
  base::Result<std::vector<MessageStatus>> MessagesStatus(const std::vector<std::string>& ids);

 private:
  base::KvStore* db_;
  UnixClock clock_;
  base::Mutex mu_;
};

// Writes the "queued" record of `id` into the write transaction `txn`, unless the stored
// record already reads "sent": that fails with "message '<id>' was already sent" and leaves
// the record.
// Puts one bus event into the outbox within the write transaction `txn`.
base::Status PutOutboxIn(base::KvTxn& txn, std::string_view payload);

base::Status PutQueuedRecord(base::KvTxn& txn, const std::string& id);

// Records the outcome of one send attempt of the message `id` in `txn` (nothing when no
// delivery record was ever made): "sent" on success, "error" when the message is given up
// (`final`), and "queued" again while a retry is to come. `attempts` counts the attempts made
// so far, this one included. The record keeps the client's id. Returns the record written.
base::Result<MessageStatus> PutAttemptRecord(base::KvTxn& txn, const std::string& id,
                                             int attempts, bool success, bool final,
                                             std::int64_t now);

}  // namespace chats
