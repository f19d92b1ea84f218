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

// The longest message id a client may name, in bytes: a store key holds 511 bytes, of which
// the bucket takes a few.
inline constexpr std::size_t kMaxIdBytes = 500;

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

  // Stores the JSON of an incoming message under its id, replacing one stored before.
  base::Status StoreIncoming(std::string_view id, std::string_view json);

  // Up to kRecentMessagesLimit stored messages in ascending key order (values that are not a
  // message are passed over), each marked as handed out now. A read failure is logged as
  // "failed to read database" and returned.
  base::Result<std::vector<Message>> RecentMessages() EXCLUDES(mu_);

  // Removes the stored messages of `ids` (unknown ids are passed over). With `receipt`, it is
  // called after the removal is committed for each removed message that decodes; its failures
  // are the caller's to ignore. A failure is logged as "failed to update database".
  using ReceiptFn = std::function<void(const Message&)>;
  base::Status MarkAsRead(const std::vector<std::string>& ids, const ReceiptFn& receipt);

  // Removes messages handed out more than kReadRetentionSeconds ago, with their hand-out times.
  // Messages never handed out stay. Errors are passed over.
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
base::Status PutQueuedRecord(base::KvTxn& txn, const std::string& id);

// Records the outcome of one send attempt of the message `id` in `txn` (nothing when no
// delivery record was ever made): "sent" on success, "error" when the message is given up
// (`final`), and "queued" again while a retry is to come. `attempts` counts the attempts made
// so far, this one included. The record keeps the client's id. Returns the record written.
base::Result<MessageStatus> PutAttemptRecord(base::KvTxn& txn, const std::string& id,
                                             int attempts, bool success, bool final,
                                             std::int64_t now);

}  // namespace chats
