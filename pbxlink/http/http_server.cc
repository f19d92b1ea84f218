// The transport of the HTTP API on Boost.Beast: the listener, one session per connection on
// its own strand, the time-outs and limits, and the parked long-poll requests. The only
// translation unit that includes Beast.
#include "pbxlink/http/http_server.h"

#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/thread.h"

namespace pbxlink::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace log = base::log;

// Closed once when the server closes: long-poll deliveries from other threads check it under
// its lock before they touch a session, so none reaches a session after Close.
struct DeliveryGate {
  base::Mutex mu;
  bool open GUARDED_BY(mu) = true;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer* server, net::thread_pool* workers,
          net::thread_pool* downloads, std::shared_ptr<DeliveryGate> gate)
      : stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        server_(server),
        workers_(workers),
        downloads_(downloads),
        gate_(std::move(gate)) {}

  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

 private:
  const HttpServerOptions& opts() const { return server_->options(); }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().header_limit));
    parser_->body_limit(opts().body_limit);
    stream_.expires_after(opts().read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->onRead(ec);
                      });
  }

  // Between requests of a kept-alive connection: wait for the next one's first byte, for at
  // most the idle time-out, then give it the read time-out.
  void awaitNextRequest() {
    if (buffer_.size() > 0) return readRequest();
    stream_.expires_never();
    timer_.expires_after(opts().idle_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->timer_.cancel();
                                  if (ec) return self->close();
                                  self->readRequest();
                                });
  }

  void onRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large\n");
    if (ec == bhttp::error::header_limit ||
        (ec == bhttp::error::buffer_overflow && !parser_->is_header_done())) {
      return refuse(431, "request header fields too large\n");
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::eof) {
      return close();
    }
    if (ec) return refuse(400, "bad request\n");

    bhttp::request<bhttp::string_body> msg = parser_->release();
    parser_.reset();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    for (const auto& field : msg) {
      req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req->body = std::move(msg.body());

    Query query(req->RawQuery());
    auto route = server_->Route(*req, query);
    if (route && route->handler == HttpServer::kEvents) {
      if (!server_->Allowed(*req, query, *route)) return write(HttpServer::UnauthorizedResponse());
      return startPoll(query);
    }
    if (route && (HttpServer::Waits(route->handler) || HttpServer::Downloads(route->handler))) {
      // Downloads and commands may wait for seconds: off the io threads, and downloads on
      // threads of their own so that no number of slow ones holds up another route.
      net::thread_pool& pool = HttpServer::Downloads(route->handler) ? *downloads_ : *workers_;
      net::post(pool, [self = shared_from_this(), req] {
        auto res = std::make_shared<HttpResponse>(self->server_->Handle(*req));
        net::post(self->stream_.get_executor(), [self, res] { self->write(std::move(*res)); });
      });
      return;
    }
    write(server_->Handle(*req));
  }

  void startPoll(const Query& query) {
    LongPoll* lp = server_->longPoll();
    std::weak_ptr<Session> weak = weak_from_this();
    auto poll = lp->Subscribe(query, [gate = gate_, weak](std::shared_ptr<const std::string> body) {
      base::MutexLock lock(&gate->mu);
      if (!gate->open) return;
      if (auto self = weak.lock()) {
        net::post(self->stream_.get_executor(),
                  [self, body = std::move(body)] { self->onDelivered(body); });
      }
    });
    if (poll.answer) return write(std::move(*poll.answer));
    waiting_ = true;
    poll_category_ = std::move(poll.category);
    poll_waiter_ = poll.waiter;
    buffer_.shrink_to_fit();
    stream_.expires_never();
    timer_.expires_after(poll.timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->onPollTimeout();
    });
    awaitHangUp();
  }

  // A waiting client sends nothing more: readable means it hung up.
  void awaitHangUp() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->onClientActivity(ec);
                                });
  }

  void endWait() {
    waiting_ = false;
    timer_.cancel();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void onDelivered(const std::shared_ptr<const std::string>& body) {
    if (!waiting_) return;
    endWait();
    if (!body) return close();
    write(LongPoll::EventsResponse(*body));
  }

  void onPollTimeout() {
    if (!waiting_) return;
    // When the publisher took the waiter first, its delivery is already on its way.
    if (!server_->longPoll()->Cancel(poll_category_, poll_waiter_)) return;
    endWait();
    write(server_->longPoll()->TimeoutResponse());
  }

  void onClientActivity(beast::error_code ec) {
    if (!waiting_ || ec == net::error::operation_aborted) return;
    if (!ec) {
      // Readable can be stale: with several io threads, the readiness of the request we have
      // already read may be reported after this wait began. Only an end of stream or an error
      // is a hang-up; nothing to read yet means keep waiting.
      char byte;
      const ssize_t n =
          ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // pipelined: answered once the poll ends
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return awaitHangUp();
      }
    }
    // The client hung up: its slot is free at once.
    server_->longPoll()->Cancel(poll_category_, poll_waiter_);
    endWait();
    close();
  }

  void refuse(int status, std::string text) {
    keep_alive_ = false;
    if (version_ == 0) version_ = 11;
    write(TextResponse(status, std::move(text)));
  }

  void write(HttpResponse r) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(r.status), version_ ? version_ : 11);
    for (auto& [name, value] : r.headers) res->insert(name, value);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    stream_.expires_after(opts().write_timeout);
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                         self->onWrite(ec, res->need_eof());
                       });
  }

  void onWrite(beast::error_code ec, bool last) {
    if (ec || last) return close();
    awaitNextRequest();
  }

  void close() {
    beast::error_code ignored;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  net::steady_timer timer_;  // idle wait and long-poll wait
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpServer* server_;
  net::thread_pool* workers_;
  net::thread_pool* downloads_;
  std::shared_ptr<DeliveryGate> gate_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool waiting_ = false;
  std::string poll_category_;
  std::uint64_t poll_waiter_ = 0;
};

class Transport {
 public:
  explicit Transport(HttpServer* server)
      : server_(server),
        ioc_(server->options().io_threads),
        acceptor_(net::make_strand(ioc_)),
        backoff_(acceptor_.get_executor()),
        workers_(static_cast<std::size_t>(server->options().worker_threads)),
        downloads_(static_cast<std::size_t>(server->options().download_threads)),
        gate_(std::make_shared<DeliveryGate>()) {}

  ~Transport() { Close(); }

  base::Status Listen(const std::string& host, const std::string& port) {
    beast::error_code ec;
    auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) return base::Fail("listen tcp " + host + ":" + port + ": " + ec.message());
    unsigned long number = 0;
    if (!port.empty()) {
      try {
        std::size_t used = 0;
        number = std::stoul(port, &used);
        if (used != port.size() || number > 65535) throw std::out_of_range("port");
      } catch (const std::exception&) {
        return base::Fail("listen tcp " + host + ":" + port + ": unknown port");
      }
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(number));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail("listen tcp " + host + ":" + port + ": " + ec.message());
    return base::Ok();
  }

  std::uint16_t Port() const {
    beast::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
  }

  void Start() {
    accept();
    for (int i = 0; i < server_->options().io_threads; ++i) {
      threads_.emplace_back("http-io", [this] { ioc_.run(); });
    }
  }

  void Close() {
    {
      base::MutexLock lock(&gate_->mu);
      if (closed_) return;
      closed_ = true;
      gate_->open = false;
    }
    net::dispatch(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    ioc_.stop();
    for (auto& t : threads_) t.Join();
    threads_.clear();
    workers_.stop();
    downloads_.stop();
    workers_.join();
    downloads_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors, most likely: give the connections in flight time to end.
        log::Debug("cannot accept http connection", {{"error", ec.message()}});
        backoff_.expires_after(std::chrono::milliseconds(50));
        backoff_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      std::make_shared<Session>(std::move(s), server_, &workers_, &downloads_, gate_)->Run();
      accept();
    });
  }

  HttpServer* server_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  net::thread_pool workers_;
  net::thread_pool downloads_;
  std::shared_ptr<DeliveryGate> gate_;
  std::vector<base::Thread> threads_;
  bool closed_ GUARDED_BY(gate_->mu) = false;
};

HttpServer::HttpServer(history::History* h, RecordsGetter* r, CommandInterface* c,
                       Subscription* sub, HttpServerOptions options)
    : h_(h), r_(r), c_(c), sub_(sub), options_(options) {
  buildRoutes();
  transport_ = std::make_unique<Transport>(this);
}

HttpServer::~HttpServer() { Close(); }

base::Status HttpServer::Listen(const std::string& host, const std::string& port) {
  return transport_->Listen(host, port);
}

std::uint16_t HttpServer::Port() const { return transport_->Port(); }

void HttpServer::Start() { transport_->Start(); }

void HttpServer::Close() {
  if (transport_) transport_->Close();
}

}  // namespace pbxlink::http
