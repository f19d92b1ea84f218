#include "bus/bus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/mutex.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace bus {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Status st = nats_.Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  std::unique_ptr<Queue> Connected(const std::string& name = "") {
    std::unique_ptr<Queue> q = New("nats");
    q->SetName(name);
    base::Status st = q->Connect(nats_.Host(), std::to_string(nats_.Port()));
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return q;
  }

  testing_support::NatsServer nats_;
};

std::string ErrorText(natsStatus s) { return natsStatus_GetText(s); }

// Returns once the server has processed everything `q` sent before (a request that nobody
// answers is one round trip on the same connection).
void Flush(Queue& q) { (void)q.Request("flush.nobody", "", 1s); }

// A NATS peer on loopback that ends its first client connection with a fatal protocol error
// (which makes the NATS client give the connection up for good) and serves the next one
// normally, recording the protocol lines each connection sends.
class FatalErrorPeer {
 public:
  FatalErrorPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FatalErrorPeer() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  int Port() const { return port_; }
  // The lines received on connection `n` (0 is the first) so far.
  std::vector<std::string> Lines(size_t n) {
    base::MutexLock lock(&mu_);
    return n < lines_.size() ? lines_[n] : std::vector<std::string>();
  }

 private:
  void run() {
    for (size_t n = 0; n < 2; ++n) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      {
        base::MutexLock lock(&mu_);
        lines_.emplace_back();
      }
      serve(fd, n);
      close(fd);
    }
  }

  void serve(int fd, size_t n) {
    send(
        "INFO {\"server_id\":\"peer\",\"version\":\"2.9.10\",\"proto\":1,"
        "\"max_payload\":1048576,\"headers\":true}\r\n",
        fd);
    std::string buf;
    char chunk[4096];
    while (true) {
      ssize_t got = read(fd, chunk, sizeof(chunk));
      if (got <= 0) return;
      buf.append(chunk, static_cast<size_t>(got));
      size_t eol;
      while ((eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        {
          base::MutexLock lock(&mu_);
          lines_[n].push_back(line);
        }
        if (line == "PING") {
          send("PONG\r\n", fd);
          if (n == 0) send("-ERR 'Unknown Protocol Operation'\r\n", fd);
        }
      }
    }
  }

  static void send(const std::string& text, int fd) {
    ssize_t r = write(fd, text.data(), text.size());
    (void)r;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  std::vector<std::vector<std::string>> lines_ GUARDED_BY(mu_);
};

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(QueueReconnectTest, ConnectionGivenUpByTheClientIsReplaced) {
  FatalErrorPeer peer;
  std::unique_ptr<Queue> q = New("nats");
  q->SetName("svc-name");
  base::Status st = q->Connect("127.0.0.1", std::to_string(peer.Port()));
  // The peer may already have ended the first connection by the time Connect returns.
  if (!st) {
    EXPECT_EQ(st.error().message, ErrorText(NATS_ERR));
  }
  std::vector<std::string> first = peer.Lines(0);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(HasLineStarting(first, "CONNECT ")) << first[0];
  EXPECT_NE(first[0].find("\"name\":\"svc-name\""), std::string::npos) << first[0];

  // A new connection to the same address takes over; publishing goes through it.
  ASSERT_TRUE(WaitFor([&] {
    (void)q->Publish("after.replace", "x");
    return HasLineStarting(peer.Lines(1), "PUB after.replace");
  }));
  EXPECT_TRUE(q->LastError().has_value());
  q->Close();
}

TEST_F(QueueTest, RequestIsAnsweredByTheHandlerResult) {
  std::unique_ptr<Queue> server = Connected("responder");
  std::unique_ptr<Queue> client = Connected("requester");
  struct Request seen;
  std::atomic<bool> called{false};
  ASSERT_TRUE(server
                  ->RegisterRPC("svc.echo",
                                [&](const struct Request& r) {
                                  seen = r;
                                  called = true;
                                  return "re:" + r.Data;
                                })
                  .has_value());
  // A handler may also answer through Reply itself and return nothing.
  ASSERT_TRUE(server
                  ->RegisterRPC("svc.manual",
                                [](const struct Request& r) {
                                  (void)r.Reply("manual:" + r.Data);
                                  return std::string();
                                })
                  .has_value());

  Flush(*server);
  const std::string payload("{\"a\":1}\0tail", 12);
  base::Result<std::string> reply = client->Request("svc.echo", payload, 2s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, "re:" + payload);
  ASSERT_TRUE(called.load());
  EXPECT_EQ(seen.Data, payload);
  EXPECT_EQ(seen.Subj, "svc.echo");
  EXPECT_FALSE(seen.Id.empty()) << "a request carries its reply subject";
  EXPECT_EQ(seen.queue, server.get());

  reply = client->Request("svc.manual", "x", 2s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, "manual:x");
}

TEST_F(QueueTest, RequestErrorsCarryTheNatsText) {
  std::unique_ptr<Queue> q = Connected();
  std::atomic<int> silent_calls{0};
  ASSERT_TRUE(q->RegisterRPC("svc.silent", [&](const struct Request&) {
                 ++silent_calls;
                 return std::string();
               }).has_value());
  ASSERT_TRUE(q->RegisterRPC("svc.gone", [](const struct Request&) {
                 return std::string("never");
               }).has_value());
  ASSERT_TRUE(q->Unsubscribe("svc.gone").has_value());

  struct Case {
    const char* name;
    const char* subject;
    natsStatus want;
  };
  const Case kCases[] = {
      {"empty handler result sends no reply", "svc.silent", NATS_TIMEOUT},
      {"nobody subscribed", "svc.nobody", NATS_NO_RESPONDERS},
      {"handler unsubscribed", "svc.gone", NATS_NO_RESPONDERS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> reply = q->Request(c.subject, "ping", 200ms);
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_EQ(reply.error().message, ErrorText(c.want));
  }
  EXPECT_EQ(silent_calls.load(), 1);
}

TEST_F(QueueTest, HandlerTakesRequestsOneAtATimeInArrivalOrder) {
  std::unique_ptr<Queue> server = Connected();
  std::unique_ptr<Queue> client = Connected();
  std::atomic<int> in_handler{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> order;  // written by the handler thread only
  std::atomic<int> done{0};
  ASSERT_TRUE(server
                  ->RegisterRPC("svc.seq",
                                [&](const struct Request& r) {
                                  if (in_handler.fetch_add(1) != 0) overlapped = true;
                                  order.push_back(r.Data);
                                  in_handler.fetch_sub(1);
                                  ++done;
                                  return std::string();
                                })
                  .has_value());
  Flush(*server);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client->Publish("svc.seq", std::to_string(i)).has_value());
  }
  ASSERT_TRUE(WaitFor([&] { return done.load() == kCount; }));
  EXPECT_FALSE(overlapped.load());
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], std::to_string(i));
}

TEST_F(QueueTest, UnsubscribeOfUnknownSubjectIsNoError) {
  std::unique_ptr<Queue> never_connected = New("nats");
  EXPECT_TRUE(never_connected->Unsubscribe("nothing.here").has_value());
  std::unique_ptr<Queue> q = Connected();
  EXPECT_TRUE(q->Unsubscribe("nothing.here").has_value());
}

TEST_F(QueueTest, CloseWithoutConnectDoesNothing) {
  std::unique_ptr<Queue> q = New("nats");
  q->Close();
  q->Close();
  EXPECT_TRUE(q->LastError().has_value());
  base::Status st = q->Publish("a", "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, ErrorText(NATS_CONNECTION_CLOSED));
  base::Chan<std::string> target(1);
  EXPECT_FALSE(q->Subscribe("a", &target).has_value());
}

TEST_F(QueueTest, ConnectFailureIsReported) {
  std::unique_ptr<Queue> q = New("nats");
  const int port = nats_.Port();
  ASSERT_TRUE(nats_.Stop().has_value());
  base::Status st = q->Connect("127.0.0.1", std::to_string(port));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, ErrorText(NATS_NO_SERVER));
  q->Close();
}

TEST_F(QueueTest, SubscriberGetsExactPayloadsInOrder) {
  std::unique_ptr<Queue> sub = Connected();
  std::unique_ptr<Queue> pub = Connected();
  base::Chan<std::string> target(0);
  ASSERT_TRUE(sub->Subscribe("events.>", &target).has_value());
  const std::vector<std::string> sent = {"first", std::string("\0bin\r\n", 6), "", "last"};
  Flush(*sub);
  for (const std::string& m : sent) ASSERT_TRUE(pub->Publish("events.a.b", m).has_value());
  for (const std::string& want : sent) {
    std::optional<std::string> got = target.ReceiveFor(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST_F(QueueTest, TwoSubscriptionsOfOneSubjectBothForwardAndUnsubscribeCancelsTheLater) {
  std::unique_ptr<Queue> q = Connected();
  base::Chan<std::string> earlier(16), later(16);
  ASSERT_TRUE(q->Subscribe("dup", &earlier).has_value());
  ASSERT_TRUE(q->Subscribe("dup", &later).has_value());

  ASSERT_TRUE(q->Publish("dup", "one").has_value());
  EXPECT_EQ(earlier.ReceiveFor(5s), std::optional<std::string>("one"));
  EXPECT_EQ(later.ReceiveFor(5s), std::optional<std::string>("one"));

  ASSERT_TRUE(q->Unsubscribe("dup").has_value());
  ASSERT_TRUE(q->Publish("dup", "two").has_value());
  EXPECT_EQ(earlier.ReceiveFor(5s), std::optional<std::string>("two"));
  // Unsubscribe has ended the later forwarding thread: nothing can reach its queue any more.
  EXPECT_EQ(later.TryReceive(), std::nullopt);
  // The map still names the cancelled one; cancelling it again is the NATS client's error.
  EXPECT_FALSE(q->Unsubscribe("dup").has_value());
}

TEST_F(QueueTest, CloseEndsEveryForwarderEvenWhenItsTargetIsFull) {
  std::unique_ptr<Queue> q = Connected();
  // Nobody ever reads these: the forwarders block on them.
  base::Chan<std::string> a(0), b(0), c(1);
  ASSERT_TRUE(q->Subscribe("stuck", &a).has_value());
  ASSERT_TRUE(q->Subscribe("stuck", &b).has_value());
  ASSERT_TRUE(q->Subscribe("other", &c).has_value());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(q->Publish("stuck", std::to_string(i)).has_value());
    ASSERT_TRUE(q->Publish("other", std::to_string(i)).has_value());
  }
  ASSERT_TRUE(WaitFor([&] { return c.Size() == 1; }));
  q->Close();  // returns only after joining all three forwarders
  EXPECT_FALSE(q->Publish("other", "x").has_value());

  // The client connects again and works as before.
  ASSERT_TRUE(q->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
  base::Chan<std::string> fresh(4);
  ASSERT_TRUE(q->Subscribe("again", &fresh).has_value());
  ASSERT_TRUE(q->Publish("again", "hi").has_value());
  EXPECT_EQ(fresh.ReceiveFor(5s), std::optional<std::string>("hi"));
}

TEST_F(QueueTest, PublishFromManyThreadsDeliversEveryMessage) {
  std::unique_ptr<Queue> sub = Connected();
  std::unique_ptr<Queue> pub = Connected();
  base::Chan<std::string> target(64);
  ASSERT_TRUE(sub->Subscribe("load", &target).has_value());
  Flush(*sub);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!pub->Publish("load", std::to_string(t) + ":" + std::to_string(i))) ++failures;
      }
    });
  }
  // Per publisher, messages arrive in the order it sent them.
  std::map<int, int> next;
  int received = 0;
  while (received < kThreads * kPerThread) {
    std::optional<std::string> m = target.ReceiveFor(10s);
    if (!m) break;
    size_t colon = m->find(':');
    int t = std::stoi(m->substr(0, colon));
    int i = std::stoi(m->substr(colon + 1));
    EXPECT_EQ(i, next[t]) << "publisher " << t;
    next[t] = i + 1;
    ++received;
  }
  for (std::thread& th : publishers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST_F(QueueTest, SubscriptionAndHandlerSurviveServerRestart) {
  auto logs = std::make_shared<base::log::CaptureHook>();
  base::log::Default().AddHook(logs);
  std::unique_ptr<Queue> service = Connected("service");
  std::unique_ptr<Queue> peer = Connected("peer");
  base::Chan<std::string> target(64);
  ASSERT_TRUE(service->Subscribe("notify", &target).has_value());
  ASSERT_TRUE(
      service->RegisterRPC("svc.ping", [](const struct Request& r) { return "pong:" + r.Data; })
          .has_value());
  Flush(*service);
  base::Result<std::string> reply = peer->Request("svc.ping", "1", 2s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  base::Status st = nats_.Restart();
  ASSERT_TRUE(st.has_value()) << st.error().message;

  // Both clients reconnect on their own; until the service has subscribed again a request has
  // no responder and a notice goes nowhere, so both are retried until the deadline.
  bool answered = WaitFor(
      [&] {
        base::Result<std::string> r = peer->Request("svc.ping", "2", 200ms);
        return r.has_value() && *r == "pong:2";
      },
      20s);
  EXPECT_TRUE(answered);
  bool notified = WaitFor(
      [&] {
        if (!peer->Publish("notify", "after-restart")) return false;
        std::optional<std::string> m = target.ReceiveFor(50ms);
        return m.has_value() && *m == "after-restart";
      },
      20s);
  EXPECT_TRUE(notified);

  // Each client said when its link dropped and when it came back, once each.
  EXPECT_TRUE(WaitFor([&] {
    int restored = 0;
    for (const auto& r : logs->Records()) restored += r.message == "bus connection restored";
    return restored == 2;
  }));
  base::log::Default().ClearHooks();
  const std::string url = "nats://" + nats_.Host() + ":" + std::to_string(nats_.Port());
  std::map<std::string, int> seen;
  for (const auto& r : logs->Records()) {
    if (r.message == "bus connection lost") {
      EXPECT_EQ(r.level, base::log::Level::kWarning);
    } else if (r.message == "bus connection restored") {
      EXPECT_EQ(r.level, base::log::Level::kInfo);
    } else {
      continue;
    }
    EXPECT_EQ(r.Get("url"), url);
    seen[r.message]++;
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"bus connection lost", 2},
                                               {"bus connection restored", 2}}));
}

}  // namespace
}  // namespace bus
