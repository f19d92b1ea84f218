#include "chats/store.h"

#include <charconv>
#include <optional>
#include <utility>

#include "base/log.h"

namespace chats {

namespace log = base::log;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Decimal text of a Unix time; text that is not a number reads as 0.
std::int64_t ParseUnix(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

MessageStore::MessageStore(base::KvStore* db, UnixClock clock)
    : db_(db), clock_(clock ? std::move(clock) : UnixClock(UnixNow)) {}

base::Status MessageStore::StoreIncoming(std::string_view id, std::string_view json) {
  return db_->Update([&](base::KvTxn& t) -> base::Status {
    auto b = t.CreateBucketIfNotExists(kBucketIncoming);
    if (!b) return tl::unexpected(b.error());
    return b->Put(id, json);
  });
}

base::Result<std::vector<Message>> MessageStore::RecentMessages() {
  std::vector<Message> out;
  auto st = db_->View([&](base::KvTxn& t) -> base::Status {
    auto b = t.Bucket(kBucketIncoming);
    if (!b) return base::Ok();
    base::KvCursor c = b->Cursor();
    for (auto e = c.First(); e && out.size() < kRecentMessagesLimit; e = c.Next()) {
      auto m = DecodeMessage(e->value);
      if (m) out.push_back(std::move(*m));
    }
    return base::Ok();
  });
  if (!st) {
    log::Error("failed to read database", {{"error", st.error()}});
    return tl::unexpected(st.error());
  }
  if (out.empty()) return out;
  base::MutexLock lock(&mu_);
  const std::string now = std::to_string(clock_());
  // A failure here only means the messages are purged a little later or sooner.
  (void)db_->Update([&](base::KvTxn& t) -> base::Status {
    auto b = t.CreateBucketIfNotExists(kBucketRead);
    if (!b) return tl::unexpected(b.error());
    for (const Message& m : out) {
      if (auto p = b->Put(m.id, now); !p) return p;
    }
    return base::Ok();
  });
  return out;
}

base::Status MessageStore::MarkAsRead(const std::vector<std::string>& ids,
                                      const ReceiptFn& receipt) {
  std::vector<Message> removed;
  auto st = db_->Update([&](base::KvTxn& t) -> base::Status {
    removed.clear();
    auto b = t.Bucket(kBucketIncoming);
    if (!b) return base::Ok();
    for (const std::string& id : ids) {
      auto e = b->Get(id);
      if (!e) continue;
      if (receipt) {
        if (auto m = DecodeMessage(e->value)) removed.push_back(std::move(*m));
      }
      if (auto d = b->Delete(id); !d) return d;
    }
    return base::Ok();
  });
  if (!st) {
    log::Error("failed to update database", {{"error", st.error()}});
    return st;
  }
  // Receipts go out once the removal is committed, so that no writer waits on the network.
  for (const Message& m : removed) receipt(m);
  return base::Ok();
}

void MessageStore::CleanPass() {
  base::MutexLock lock(&mu_);
  const std::int64_t now = clock_();
  (void)db_->Update([&](base::KvTxn& t) -> base::Status {
    auto incoming = t.Bucket(kBucketIncoming);
    auto read = t.Bucket(kBucketRead);
    if (!incoming || !read) return base::Ok();
    std::vector<std::string> expired;
    base::KvCursor c = read->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      if (now > ParseUnix(e->value) + kReadRetentionSeconds) expired.emplace_back(e->key);
    }
    for (const std::string& id : expired) {
      (void)incoming->Delete(id);
      (void)read->Delete(id);
    }
    return base::Ok();
  });
}

base::Result<std::vector<MessageStatus>> MessageStore::MessagesStatus(
    const std::vector<std::string>& ids) {
  std::vector<MessageStatus> out(ids.size());
  auto st = db_->Update([&](base::KvTxn& t) -> base::Status {
    auto b = t.Bucket(kBucketOutgoing);
    if (!b) return base::Ok();
    for (std::size_t i = 0; i < ids.size(); i++) {
      auto e = b->Get(ids[i]);
      if (!e) continue;
      bool decoded = static_cast<bool>(DecodeMessageStatusInto(e->value, &out[i]));
      if (!decoded || out[i].status != kStatusQueued) {
        if (auto d = b->Delete(ids[i]); !d) return d;
      }
    }
    return base::Ok();
  });
  if (!st) {
    log::Error("failed to update database", {{"error", st.error()}});
    return tl::unexpected(st.error());
  }
  return out;
}

base::Status PutQueuedRecord(base::KvTxn& txn, const std::string& id) {
  auto b = txn.CreateBucketIfNotExists(kBucketOutgoing);
  if (!b) return tl::unexpected(b.error());
  if (auto e = b->Get(id)) {
    auto old = DecodeMessageStatus(e->value);
    if (old && old->status == kStatusSent) {
      return base::Fail("message '" + id + "' was already sent");
    }
  }
  return b->Put(id, EncodeMessageStatus(MessageStatus{id, std::string(kStatusQueued), 0, 0}));
}

base::Result<MessageStatus> PutAttemptRecord(base::KvTxn& txn, const std::string& id,
                                             int attempts, bool success, bool final,
                                             std::int64_t now) {
  MessageStatus rec{id, "", 0, attempts};
  auto b = txn.Bucket(kBucketOutgoing);
  if (!b) return rec;
  if (auto e = b->Get(id)) {
    MessageStatus stored = rec;
    if (DecodeMessageStatusInto(e->value, &stored)) {
      rec = std::move(stored);
      rec.id = id;
      rec.attempts = attempts;
    }
  }
  if (success) {
    rec.status = kStatusSent;
    rec.sent_timestamp = now;
  } else {
    // Only a message given up is in error: one waiting for its retry is still on its way.
    rec.status = final ? kStatusError : kStatusQueued;
  }
  if (auto p = b->Put(id, EncodeMessageStatus(rec)); !p) return tl::unexpected(p.error());
  return rec;
}

}  // namespace chats
