#include "chats/queue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "chats/media_crypto.h"

namespace chats {

namespace log = base::log;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string SeqKey(std::uint64_t seq) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(seq));
  return std::string(buf, 16);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Status ValidateAttachments(const std::vector<Attachment>& attachments,
                                 std::size_t max_bytes) {
  for (const Attachment& a : attachments) {
    // Base64 grows a file by a third; refuse before decoding what is plainly too big.
    if (a.data.size() / 4 * 3 > max_bytes + 3) {
      return base::Fail(std::string(kErrAttachmentTooLarge));
    }
    auto bytes = base::Base64Decode(a.data);
    if (!bytes) return base::Fail(std::string(kErrAttachmentBase64));
    if (bytes->size() > max_bytes) {
      return base::Fail(std::string(kErrAttachmentTooLarge));
    }
  }
  return base::Ok();
}

std::string NewWhatsAppID() {
  std::string id = wa::Hex(wa::RandomBytes(10));
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

std::string PartID(const std::string& wa_id, std::size_t part) {
  if (part == 0) return wa_id;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02zX", part % 256);
  return wa_id.substr(0, wa_id.size() >= 2 ? wa_id.size() - 2 : 0) + buf;
}

std::string EncodeQueuedMessage(const QueuedMessage& m) {
  auto item = json::parse(EncodeQueueItem(m.item));
  item["attempts"] = m.attempts;
  item["wa_id"] = m.wa_id;
  json parts = json::array();
  for (bool b : m.sent_parts) parts.push_back(b);
  item["sent_parts"] = std::move(parts);
  return item.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<QueuedMessage> DecodeQueuedMessage(std::string_view text) {
  auto item = DecodeQueueItem(text);
  if (!item) return tl::unexpected(item.error());
  QueuedMessage m;
  m.item = std::move(*item);
  auto j = ParseJson(text);
  if (!j) return tl::unexpected(j.error());
  if (auto st = json_fields::Int(*j, "attempts", &m.attempts); !st) {
    return tl::unexpected(st.error());
  }
  if (const json* p = json_fields::Find(*j, "sent_parts"); p != nullptr && p->is_array()) {
    for (const json& b : *p) m.sent_parts.push_back(b.is_boolean() && b.get<bool>());
  }
  m.sent_parts.resize(m.item.attachments.size(), false);
  if (const json* p = json_fields::Find(*j, "wa_id"); p != nullptr && p->is_string()) {
    m.wa_id = p->get<std::string>();
  }
  // Stored by a run that chose no id: one is chosen now.
  if (m.wa_id.empty()) m.wa_id = NewWhatsAppID();
  return m;
}

OutgoingQueue::OutgoingQueue(base::KvStore* db, std::size_t capacity, std::size_t byte_budget)
    : db_(db), capacity_(capacity), byte_budget_(byte_budget) {}

base::Result<std::size_t> OutgoingQueue::Restore() {
  std::vector<QueueEntry> found;
  auto st = db_->View([&](base::KvTxn& t) -> base::Status {
    auto b = t.Bucket(kBucketQueue);
    if (!b) return base::Ok();
    base::KvCursor c = b->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      auto m = DecodeQueuedMessage(e->value);
      if (!m) {
        log::Error("cannot read queued message", {{"key", e->key}, {"error", m.error()}});
        continue;
      }
      std::uint64_t seq = std::stoull(std::string(e->key), nullptr, 16);
      found.push_back(QueueEntry{seq, m->attempts, m->sent_parts, e->value.size()});
    }
    return base::Ok();
  });
  if (!st) return tl::unexpected(st.error());
  base::MutexLock lock(&mu_);
  for (QueueEntry& e : found) {
    unfinished_++;
    bytes_ += e.bytes;
    ready_.push_back(std::move(e));
  }
  cv_.SignalAll();
  return found.size();
}

base::Status OutgoingQueue::Add(const MessageQueueItem& item, std::string* already_sent) {
  const std::string value = EncodeQueuedMessage(QueuedMessage{item, 0, {}, NewWhatsAppID()});
  {
    base::MutexLock lock(&mu_);
    if (closed_ || unfinished_ >= capacity_ || bytes_ + value.size() > byte_budget_) {
      return base::Fail(std::string(kErrQueueFull));
    }
    unfinished_++;
    bytes_ += value.size();
  }
  QueueEntry entry{0, 0, std::vector<bool>(item.attachments.size(), false), value.size()};
  const std::string sent_error = "message '" + item.id + "' was already sent";
  bool was_sent = false;
  auto st = db_->Update([&](base::KvTxn& t) -> base::Status {
    was_sent = false;
    auto b = t.CreateBucketIfNotExists(kBucketQueue);
    if (!b) return tl::unexpected(b.error());
    auto seq = b->NextSequence();
    if (!seq) return tl::unexpected(seq.error());
    entry.seq = *seq;
    if (auto p = b->Put(SeqKey(entry.seq), value); !p) return p;
    if (auto r = PutQueuedRecord(t, item.id); !r) {
      if (r.error().message != sent_error) return r;
      was_sent = true;
    }
    return base::Ok();
  });
  if (!st) {
    base::MutexLock lock(&mu_);
    unfinished_--;
    bytes_ -= value.size();
    return st;
  }
  if (was_sent && already_sent != nullptr) *already_sent = sent_error;
  base::MutexLock lock(&mu_);
  ready_.push_back(std::move(entry));
  cv_.SignalAll();
  return base::Ok();
}

std::optional<QueueEntry> OutgoingQueue::Take(const base::Signal* stop) {
  // Wakes this wait when `stop` closes.
  struct StopWaker final : base::Signal::Waker {
    explicit StopWaker(OutgoingQueue* q) : q(q) {}
    void Wake() override {
      { base::MutexLock lock(&q->mu_); }
      q->cv_.SignalAll();
    }
    OutgoingQueue* q;
  } waker(this);
  if (stop != nullptr) (void)stop->AddWaker(&waker);
  std::optional<QueueEntry> out;
  {
    base::MutexLock lock(&mu_);
    auto stopped = [&] { return stop != nullptr && stop->Closed(); };
    while (!closed_ && !stopped() && ready_.empty()) cv_.Wait(&mu_);
    if (!closed_ && !stopped()) {
      out = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  if (stop != nullptr) stop->RemoveWaker(&waker);
  return out;
}

base::Result<QueuedMessage> OutgoingQueue::Load(const QueueEntry& e) const {
  std::optional<base::Result<QueuedMessage>> out;
  auto st = db_->View([&](base::KvTxn& t) -> base::Status {
    auto b = t.Bucket(kBucketQueue);
    if (!b) return base::Fail("queued message missing");
    auto v = b->Get(SeqKey(e.seq));
    if (!v) return base::Fail("queued message missing");
    out = DecodeQueuedMessage(v->value);
    return base::Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return std::move(*out);
}

base::Status OutgoingQueue::StoreRetryIn(base::KvTxn& txn, QueueEntry* e,
                                         const MessageQueueItem& item, const std::string& wa_id) {
  auto b = txn.CreateBucketIfNotExists(kBucketQueue);
  if (!b) return tl::unexpected(b.error());
  auto seq = b->NextSequence();
  if (!seq) return tl::unexpected(seq.error());
  if (auto d = b->Delete(SeqKey(e->seq)); !d) return d;
  const std::string value =
      EncodeQueuedMessage(QueuedMessage{item, e->attempts, e->sent_parts, wa_id});
  if (auto p = b->Put(SeqKey(*seq), value); !p) return p;
  e->seq = *seq;
  return base::Ok();
}

base::Status OutgoingQueue::RemoveIn(base::KvTxn& txn, const QueueEntry& e) {
  auto b = txn.Bucket(kBucketQueue);
  if (!b) return base::Ok();
  return b->Delete(SeqKey(e.seq));
}

void OutgoingQueue::PutBack(QueueEntry e) {
  base::MutexLock lock(&mu_);
  ready_.push_back(std::move(e));
  cv_.SignalAll();
}

void OutgoingQueue::Release(const QueueEntry& e) {
  base::MutexLock lock(&mu_);
  unfinished_--;
  bytes_ -= std::min(bytes_, e.bytes);
}

std::size_t OutgoingQueue::Unfinished() const {
  base::MutexLock lock(&mu_);
  return unfinished_;
}

void OutgoingQueue::Close() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
  }
  cv_.SignalAll();
}

namespace {

// Sends the parts of one message not sent before. The outcome is that of the last send made;
// it fails when any send failed.
struct AttemptResult {
  SendOutcome last;
  bool attempted = false;
  bool failed = false;
};

SendOutcome SendPart(const SessionSender& s, const MessageQueueItem& item,
                     const std::string& wa_id, std::size_t i, bool* attempted) {
  const Attachment& a = item.attachments[i];
  const std::string caption = i == 0 ? item.text : std::string();
  const std::string_view type = a.content_type;
  if (!StartsWith(type, "image/") && !StartsWith(type, "application/") &&
      !StartsWith(type, "video/")) {
    return SendOutcome{};
  }
  *attempted = true;
  auto data = base::Base64Decode(a.data);
  if (!data) return SendOutcome{"", base::Fail(std::string(kErrAttachmentBase64))};
  const std::string id = PartID(wa_id, i);
  if (StartsWith(type, "image/")) {
    return s.image(id, item.remoteJid, caption, a.content_type, *data);
  }
  if (StartsWith(type, "video/")) {
    return s.video(id, item.remoteJid, caption, a.content_type, *data);
  }
  return s.document(id, item.remoteJid, caption, a.file_name, a.content_type, *data);
}

AttemptResult SendOnce(const SessionSender& s, const MessageQueueItem& item,
                       const std::string& wa_id, std::vector<bool>* sent_parts) {
  AttemptResult r;
  auto note = [&](SendOutcome o) {
    if (!o.id.empty() && s.remember_sent) s.remember_sent(o.id);
    if (!o.status) {
      log::Error("failed to send message", {{"error", o.status.error()}});
      r.failed = true;
    }
    r.last = std::move(o);
  };
  if (item.attachments.empty()) {
    r.attempted = true;
    note(s.text(wa_id, item.remoteJid, item.text));
    return r;
  }
  sent_parts->resize(item.attachments.size(), false);
  for (std::size_t i = 0; i < item.attachments.size(); i++) {
    if ((*sent_parts)[i]) continue;
    bool attempted = false;
    SendOutcome o = SendPart(s, item, wa_id, i, &attempted);
    if (!attempted) continue;
    r.attempted = true;
    if (o.status) (*sent_parts)[i] = true;
    note(std::move(o));
  }
  return r;
}

void processOne(OutgoingQueue& queue, MessageStore& store, const SessionSender& sender,
                QueueEntry e, const QueuedMessage& m) {
  const MessageQueueItem& item = m.item;
  AttemptResult r = SendOnce(sender, item, m.wa_id, &e.sent_parts);
  if (!r.attempted) {
    log::Error("failed to send message", {{"error", kErrNothingToSend}});
  }
  e.attempts++;
  const bool success = r.attempted && !r.failed;
  const bool final = success || !r.attempted || e.attempts >= kMaxSendAttempts;
  const std::int64_t now = store.Now();
  MessageStatus event{item.id, std::string(success ? kStatusSent : kStatusError),
                      success ? now : 0, 0};
  const std::string payload = "delivery," + EncodeMessageStatus(event);
  // The record, the queue and the event change together: a stop in between cannot leave a
  // final record whose event never goes out.
  auto st = store.Db()->Update([&](base::KvTxn& t) -> base::Status {
    auto rec = PutAttemptRecord(t, item.id, e.attempts, success, final, now);
    if (!rec) return tl::unexpected(rec.error());
    if (!final) return queue.StoreRetryIn(t, &e, item, m.wa_id);
    if (auto p = PutOutboxIn(t, payload); !p) return p;
    return queue.RemoveIn(t, e);
  });
  if (!st) log::Error("failed to update database", {{"error", st.error()}});
  if (!final) {
    queue.PutBack(std::move(e));
    return;
  }
  queue.Release(e);
  if (sender.finished) sender.finished(success);
  if (st) {
    if (sender.outbox_filled) sender.outbox_filled();
    return;
  }
  if (auto p = sender.publish(payload); !p) {
    log::Error("failed to publish message delivery status", {{"error", p.error()}});
  }
}

}  // namespace

void queueProcess(OutgoingQueue& queue, MessageStore& store, const SessionSender& sender,
                  const ProcessorOptions& options, const base::Signal& stop) {
  while (true) {
    std::optional<QueueEntry> e = queue.Take(&stop);
    if (!e) return;
    // The message waits here, still stored, until the link is up.
    while (!sender.ready()) {
      if (stop.WaitFor(options.not_ready_poll)) return;
    }
    auto m = queue.Load(*e);
    if (!m) {
      log::Error("cannot read queued message", {{"error", m.error()}});
      (void)store.Db()->Update([&](base::KvTxn& t) { return queue.RemoveIn(t, *e); });
      queue.Release(*e);
      continue;
    }
    processOne(queue, store, sender, std::move(*e), *m);
    if (stop.WaitFor(options.pause)) return;
  }
}

void cleanCache(MessageStore& store, const base::Signal& stop, std::chrono::milliseconds first,
                std::chrono::milliseconds every) {
  if (stop.WaitFor(first)) return;
  while (true) {
    store.CleanPass();
    if (stop.WaitFor(every)) return;
  }
}

}  // namespace chats
