// The service's message operations: accepting outgoing messages, the queue processor and the
// clean-up tasks, delivery states, handing out and acknowledging incoming messages, and
// publishing and storing what arrives.

#include <fmt/format.h>

#include "base/log.h"
#include "chats/errors/errors.h"
#include "chats/message.h"
#include "chats/queue.h"
#include "chats/service.h"
#include "chats/store.h"

namespace chats {

namespace log = base::log;

void Service::openMessageStore() {
  if (config_.test.send_pause_ms >= 0) {
    processor_options_.pause = std::chrono::milliseconds(config_.test.send_pause_ms);
  }
  if (config_.test.not_ready_poll_ms >= 0) {
    processor_options_.not_ready_poll = std::chrono::milliseconds(config_.test.not_ready_poll_ms);
  }
  store_ = std::make_unique<MessageStore>(db_.get());
  outgoing_ = std::make_unique<OutgoingQueue>(
      db_.get(), config_.test.queue_capacity > 0
                     ? static_cast<std::size_t>(config_.test.queue_capacity)
                     : kOutgoingQueueCapacity);
  auto n = outgoing_->Restore();
  if (!n) {
    log::Error("cannot read the outgoing queue", {{"error", n.error()}});
  } else if (*n > 0) {
    log::Info("outgoing messages queued before the restart", {{"count", *n}});
  }
}

base::Result<std::string> Service::SendMessage(const std::string& id, const std::string& remoteJid,
                                               const std::string& text, std::uint64_t timestamp,
                                               std::vector<Attachment> attachments) {
  if (Status().first != ServiceStatus::Authenticated) {
    return errors::Fail(errors::Error::New(std::string(kErrNotReady)));
  }
  if (auto st = ValidateAttachments(attachments); !st) return tl::unexpected(st.error());
  std::string already_sent;
  MessageQueueItem item{id, remoteJid, text, timestamp, std::move(attachments)};
  if (auto st = outgoing_->Add(item, &already_sent); !st) {
    if (st.error().message != kErrQueueFull) {
      log::Error("failed to update database", {{"error", st.error()}});
    }
    return tl::unexpected(st.error());
  }
  if (!already_sent.empty()) {
    log::Error("failed to update database", {{"error", already_sent}});
  }
  return std::string("message queued");
}

base::Result<std::vector<MessageStatus>> Service::MessagesStatus(
    const std::vector<std::string>& ids) {
  return store_->MessagesStatus(ids);
}

base::Result<std::vector<Message>> Service::RecentMessages() { return store_->RecentMessages(); }

base::Status Service::MarkAsRead(const std::vector<std::string>& ids, bool sendReceipts) {
  MessageStore::ReceiptFn receipt;
  if (sendReceipts) {
    receipt = [this](const Message& m) { (void)wa_->MarkAsRead(m.chat_jid, m.id); };
  }
  return store_->MarkAsRead(ids, receipt);
}

namespace {

SendOutcome outcome(WhatsApp::SendResult r) {
  SendOutcome o{std::move(r.id), base::Ok()};
  if (r.err) o.status = tl::unexpected(*r.err);
  return o;
}

}  // namespace

void Service::queueProcess(const base::Signal& stop) {
  SessionSender sender;
  sender.ready = [this] { return Status().first == ServiceStatus::Authenticated; };
  sender.text = [this](const std::string& id, const std::string& jid, const std::string& text) {
    return outcome(wa_->SendText(jid, text, id));
  };
  sender.image = [this](const std::string& id, const std::string& jid, const std::string& caption,
                        const std::string& type, const std::string& data) {
    return outcome(wa_->SendImage(jid, caption, type, data, id));
  };
  sender.document = [this](const std::string& id, const std::string& jid,
                           const std::string& caption, const std::string& file_name,
                           const std::string& type, const std::string& data) {
    return outcome(wa_->SendDocument(jid, caption, file_name, type, data, id));
  };
  sender.video = [this](const std::string& id, const std::string& jid, const std::string& caption,
                        const std::string& type, const std::string& data) {
    return outcome(wa_->SendVideo(jid, caption, type, data, id));
  };
  sender.remember_sent = [this](const std::string& id) { sent_.Set(id, true); };
  sender.publish = [this](std::string_view payload) { return publishEvent(payload); };
  sender.outbox_filled = [this] { outboxFilled(); };
  sender.finished = [this](bool sent) {
    (sent ? sent_total_ : failed_total_).fetch_add(1, std::memory_order_relaxed);
  };
  chats::queueProcess(*outgoing_, *store_, sender, processor_options_, stop);
}

void Service::cleanCache(const base::Signal& stop) { chats::cleanCache(*store_, stop); }

bool Service::handleIncoming(Message m) {
  log::Debug(fmt::format("{} {} {} {} {}\n\t{}\n", m.type, m.timestamp, m.id, m.chat_jid,
                         m.quoted_message, m.text));
  const std::string json = EncodeMessage(m);
  // Stored with its event in one transaction; the publisher takes the event from there.
  auto fresh = store_->StoreIncoming(m.id, json, "message," + json);
  if (!fresh) {
    log::Error("failed to store new incoming message", {{"error", fresh.error()}});
    return false;
  }
  if (*fresh) {
    incoming_total_.fetch_add(1, std::memory_order_relaxed);
    outboxFilled();
  } else {
    incoming_repeated_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void Service::outboxFilled() { (void)outbox_wake_.TrySend(true); }

void Service::publishOutbox(const base::Signal& stop) {
  constexpr std::size_t kBatch = 256;
  const auto publish = [this](std::string_view payload) { return publishEvent(payload); };
  // What an earlier run left in the outbox goes out first.
  bool more = true;
  while (true) {
    if (!more) {
      if (!outbox_wake_.Receive(&stop)) return;
    }
    auto n = store_->PublishOutbox(publish, kBatch);
    if (!n) {
      log::Error("failed to publish from the outbox", {{"error", n.error()}});
      if (stop.WaitFor(std::chrono::seconds(1))) return;
      more = true;
      continue;
    }
    more = *n == kBatch;
  }
}

}  // namespace chats
