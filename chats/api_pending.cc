// Interim definitions of the service operations that belong to the message store, the
// outgoing queue, the incoming conversion and the HTTP API. Until those units are wired in,
// the daemon pairs, keeps its session and answers on the bus, but stores, sends and serves
// nothing. The units that implement these replace this file.
#include "base/log.h"
#include "chats/service.h"

namespace chats {

base::Result<std::string> Service::SendMessage(const std::string&, const std::string&,
                                               const std::string&, std::uint64_t,
                                               std::vector<Attachment>) {
  return base::Fail("service not ready");
}

base::Result<std::vector<MessageStatus>> Service::MessagesStatus(
    const std::vector<std::string>& ids) {
  return std::vector<MessageStatus>(ids.size());
}

base::Result<std::vector<Message>> Service::RecentMessages() { return std::vector<Message>(); }

base::Status Service::MarkAsRead(const std::vector<std::string>&, bool) { return base::Ok(); }

void Service::queueProcess(const base::Signal& stop) { stop.Wait(); }

void Service::cleanCache(const base::Signal& stop) { stop.Wait(); }

void Service::handleIncoming(Message m) {
  base::log::Debug("incoming message not stored: no message store", {{"id", m.id}});
}

base::Status Service::serveHttp(const std::string&) {
  stop_.Wait();
  return base::Ok();
}

void WhatsApp::handleMessageEvent(const wa::EvMessage&) {}

void WhatsApp::handleCallEvent(const wa::EvCallTerminate&) {}

}  // namespace chats
