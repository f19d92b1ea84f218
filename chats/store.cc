#include "chats/store.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/log.h"
#include "chats/media_crypto.h"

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

std::string SeqKey(std::uint64_t seq) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(seq));
  return std::string(buf, 16);
}

}  // namespace

std::string IncomingKey(std::string_view id) {
  if (id.size() <= kMaxKeyBytes && id.substr(0, kDerivedKeyPrefix.size()) != kDerivedKeyPrefix) {
    return std::string(id);
  }
  return std::string(kDerivedKeyPrefix) + wa::Hex(wa::Sha256(id));
}

base::Status PutOutboxIn(base::KvTxn& txn, std::string_view payload) {
  auto b = txn.CreateBucketIfNotExists(kBucketOutbox);
  if (!b) return tl::unexpected(b.error());
  auto seq = b->NextSequence();
  if (!seq) return tl::unexpected(seq.error());
  return b->Put(SeqKey(*seq), payload);
}

MessageStore::MessageStore(base::KvStore* db, UnixClock clock)
    : db_(db), clock_(clock ? std::move(clock) : UnixClock(UnixNow)) {}

base::Result<bool> MessageStore::StoreIncoming(std::string_view id, std::string_view json,
                                               std::string_view event) {
  const std::string key = IncomingKey(id);
  const std::string now = std::to_string(clock_());
  bool fresh = false;
  auto st = db_->Update([&](base::KvTxn& t) -> base::Status {
    fresh = false;
    auto seen = t.CreateBucketIfNotExists(kBucketSeen);
    if (!seen) return tl::unexpected(seen.error());
    if (seen->Get(key)) return base::Ok();
    auto b = t.CreateBucketIfNotExists(kBucketIncoming);
    if (!b) return tl::unexpected(b.error());
    if (auto p = b->Put(key, json); !p) return p;
    if (auto p = seen->Put(key, now); !p) return p;
    if (auto p = PutOutboxIn(t, event); !p) return p;
    fresh = true;
    return base::Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return fresh;
}

base::Result<std::size_t> MessageStore::PublishOutbox(const PublishFn& publish, std::size_t max) {
  std::vector<std::pair<std::string, std::string>> batch;
  auto st = db_->View([&](base::KvTxn& t) -> base::Status {
    auto b = t.Bucket(kBucketOutbox);
    if (!b) return base::Ok();
    base::KvCursor c = b->Cursor();
    for (auto e = c.First(); e && batch.size() < max; e = c.Next()) {
      batch.emplace_back(std::string(e->key), std::string(e->value));
    }
    return base::Ok();
  });
  if (!st) return tl::unexpected(st.error());
  std::size_t published = 0;
  std::optional<base::Error> failed;
  for (const auto& [key, payload] : batch) {
    if (auto p = publish(payload); !p) {
      failed = p.error();
      break;
    }
    published++;
  }
  if (published > 0) {
    st = db_->Update([&](base::KvTxn& t) -> base::Status {
      auto b = t.Bucket(kBucketOutbox);
      if (!b) return base::Ok();
      for (std::size_t i = 0; i < published; i++) {
        if (auto d = b->Delete(batch[i].first); !d) return d;
      }
      return base::Ok();
    });
    if (!st) return tl::unexpected(st.error());
  }
  if (failed) return tl::unexpected(*failed);
  return published;
}

std::size_t MessageStore::OutboxSize() const {
  std::size_t n = 0;
  (void)db_->View([&](base::KvTxn& t) -> base::Status {
    if (auto b = t.Bucket(kBucketOutbox)) n = b->Count();
    return base::Ok();
  });
  return n;
}

base::Result<std::vector<Message>> MessageStore::RecentMessages() {
  std::vector<Message> out;
  std::vector<std::string> keys;
  auto st = db_->View([&](base::KvTxn& t) -> base::Status {
    auto b = t.Bucket(kBucketIncoming);
    if (!b) return base::Ok();
    base::KvCursor c = b->Cursor();
    for (auto e = c.First(); e && out.size() < kRecentMessagesLimit; e = c.Next()) {
      auto m = DecodeMessage(e->value);
      if (m) {
        out.push_back(std::move(*m));
        keys.emplace_back(e->key);
      }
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
    for (const std::string& key : keys) {
      if (auto p = b->Put(key, now); !p) return p;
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
      const std::string key = IncomingKey(id);
      auto e = b->Get(key);
      if (!e) continue;
      if (receipt) {
        if (auto m = DecodeMessage(e->value)) removed.push_back(std::move(*m));
      }
      if (auto d = b->Delete(key); !d) return d;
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
    if (auto seen = t.Bucket(kBucketSeen)) {
      std::vector<std::string> old;
      base::KvCursor c = seen->Cursor();
      for (auto e = c.First(); e; e = c.Next()) {
        if (now > ParseUnix(e->value) + kReadRetentionSeconds) old.emplace_back(e->key);
      }
      for (const std::string& key : old) (void)seen->Delete(key);
    }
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
