#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/result.h"

// The bus client both daemons use to talk to NATS: fire-and-forget publishing, subscriptions
// into a local queue, request handlers whose result is sent back as the reply, and requests
// that wait for a reply. Payloads go on the wire exactly as given; the client adds no framing.
namespace bus {

class Queue;

// One incoming request handed to a RequestHandler.
struct Request {
  std::string Data;        // the payload, as received
  std::string Subj;        // the subject it arrived on
  std::string Id;          // the reply subject; empty when the sender expects no reply
  Queue* queue = nullptr;  // the client that received it (observed, not owned)

  // Publishes `data` on Id through the receiving client.
  base::Status Reply(std::string_view data) const;
};

// Answers one request. A non-empty result is sent back as the reply; an empty one sends
// nothing. Runs on the subscription's own delivery thread, one request at a time in arrival
// order; it must not call Close or Unsubscribe of its own client.
using RequestHandler = std::function<std::string(const Request&)>;

// Credentials and TLS of the bus connection. Every field is optional: an empty one adds
// nothing, so a default Security connects exactly as a client without it.
struct Security {
  std::string user;      // user name and password, checked by the server
  std::string password;
  std::string token;     // an authentication token, checked by the server
  bool tls = false;      // require TLS; any of the files below requires it too
  std::string ca_file;   // PEM: the CA that signed the server's certificate
  std::string cert_file; // PEM: this client's certificate chain, for servers that verify clients
  std::string key_file;  // PEM: the private key of cert_file
};

// Errors carry the NATS client's status text ("Timeout", "No Responders Available For
// Request", "Connection Closed", ...).
//
// Threading: Publish, Request, Reply and LastError may be called from any thread at once.
// SetName, Connect, Subscribe, RegisterRPC, Unsubscribe and Close are called by one thread at
// a time (the owner of the client). Destroying the client closes it.
class Queue {
 public:
  virtual ~Queue() = default;

  // Closes the connection, then ends and joins every forwarding and handler thread of this
  // client. Without a connection it returns at once. Connect may be called again afterwards.
  virtual void Close() = 0;
  // Connects to "nats://host:port" with the name of SetName; the NATS client keeps
  // reconnecting on its own for as long as the connection is lost. Should the NATS client
  // give a connection up for good, a new one is made to the same address (subscriptions are
  // not carried over to it). A connection made earlier is closed first.
  virtual base::Status Connect(const std::string& host, const std::string& port) = 0;
  // The last error of the current connection; no error without one.
  virtual base::Status LastError() = 0;
  // Publishes `data` on `subject` with no reply subject.
  virtual base::Status Publish(const std::string& subject, std::string_view data) = 0;
  // Makes this a client for publishing in bulk (call before Connect): publishes are gathered
  // and written together by Flush (or by the NATS client itself within about a millisecond),
  // not one write each; and losing or regaining the connection is not logged, the main
  // client of the process logs that.
  virtual void SetBulk(bool bulk) { (void)bulk; }
  // Writes what is gathered at once and waits, at most `timeout`, until the server has taken
  // everything published on this client so far. Not connected: returns at once (what is
  // gathered goes out on reconnection).
  virtual base::Status Flush(std::chrono::milliseconds timeout) {
    (void)timeout;
    return base::Ok();
  }
  // Runs `handler` for every message on `subject` (see RequestHandler).
  virtual base::Status RegisterRPC(const std::string& subject, RequestHandler handler) = 0;
  // Sends a request and waits up to `timeout` for the first reply; returns its payload.
  virtual base::Result<std::string> Request(const std::string& subject, std::string_view data,
                                            std::chrono::milliseconds timeout) = 0;
  // The client name announced by the next Connect.
  virtual void SetName(const std::string& name) = 0;
  // Credentials and TLS used by the next Connect and by every reconnection after it.
  virtual void SetSecurity(const Security& security) = 0;
  // Hands the payload of every message on `subject` to `target`, in arrival order; a full
  // target holds later messages back (the NATS client buffers them) rather than dropping them.
  // `target` must outlive the subscription (until Unsubscribe of it or Close). Subscribing a
  // subject twice keeps both subscriptions; Unsubscribe then cancels the later one.
  virtual base::Status Subscribe(const std::string& subject, base::Chan<std::string>* target) = 0;
  // Cancels the latest Subscribe or RegisterRPC of `subject` and ends its thread. A subject
  // never subscribed is no error; cancelling one twice reports the NATS client's error.
  virtual base::Status Unsubscribe(const std::string& subject) = 0;

  // What /healthz and /metrics show of the link. Cheap: no I/O, no wait.
  struct Stats {
    bool connected = false;        // the connection is up right now
    std::uint64_t reconnects = 0;  // times the link came back after it was lost
    std::uint64_t published = 0;   // messages handed to the server (replies included)
  };
  virtual Stats GetStats() const { return {}; }
};

// A new NATS bus client, not connected. Every kind ("nats" is the one in use) yields it.
std::unique_ptr<Queue> New(std::string_view kind);

}  // namespace bus
