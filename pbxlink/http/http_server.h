#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "pbxlink/commands/command_interface.h"
#include "pbxlink/history/history.h"
#include "pbxlink/history/records_getter.h"
#include "pbxlink/http/longpoll.h"
#include "pbxlink/http/ops_source.h"
#include "pbxlink/http/panel_source.h"
#include "pbxlink/http/request.h"
#include "pbxlink/http/router.h"
#include "pbxlink/http/subscription.h"

namespace pbxlink::http {

struct HttpServerOptions {
  std::chrono::milliseconds read_timeout{15000};   // to read one whole request
  std::chrono::milliseconds write_timeout{60000};  // to write one answer
  std::chrono::milliseconds idle_timeout{60000};   // between requests on a kept-alive connection
  std::size_t body_limit = 1 << 20;                // larger bodies are answered 413
  std::size_t header_limit = 16 << 10;             // larger headers are answered 431
  int io_threads = 2;      // serve sockets; never block
  int worker_threads = 8;    // run the handlers that wait: commands, panel state, metrics
  int download_threads = 4;  // run the recording-link requests, which may wait for a download
  // When set, every route that shows call data answers 401 unless the request carries
  // "Authorization: Bearer <token>" (a recording copy also opens with the signature of the link
  // handed out for it). Empty: every route is open, as without it.
  std::string token;
  // With a token: "/metrics" asks for it too.
  bool metrics_token = false;
};

class Transport;

// The HTTP API of pbxlink: call history (JSON or XML), a user's recent calls, recording links
// and downloads with byte ranges, command invocation, subscriptions and, once mounted, the
// long-poll endpoint "/events".
// Thread-safe. Handlers run on the io threads, or on the worker threads when they may wait;
// the history, recordings, commands and subscriptions it observes must outlive it.
class HttpServer {
 public:
  // Any of the parts may be null: their routes then answer 500 (commands) or nothing useful.
  HttpServer(history::History* h, RecordsGetter* r, CommandInterface* c, Subscription* sub,
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Mounts the long-poll endpoint "/events" on `lp`, which must outlive the server.
  void MountLongPoll(LongPoll* lp);
  // Mounts the operator panel under "/panel/" on `panel`, which must outlive the server.
  void MountPanel(PanelSource* panel);
  // Mounts "/healthz" and "/metrics" on `ops`, which must outlive the server. Both stay open
  // whatever the token: probes and scrapers carry none.
  void MountOps(OpsSource* ops);

  // Binds `host`:`port` (an empty port lets the system choose).
  base::Status Listen(const std::string& host, const std::string& port);
  std::uint16_t Port() const;
  // Serves on its own threads until Close; returns at once.
  void Start();
  // Stops accepting, ends every connection and joins the threads.
  void Close();

  // Answers one request that needs no waiting (everything but "/events").
  HttpResponse Handle(const HttpRequest& req);

  // The route handlers.
  HttpResponse handleMainRequest(const HttpRequest& req, const Vars& vars);
  HttpResponse handleUserRequest(const HttpRequest& req, const Vars& vars);
  HttpResponse handleRecordRequest(const HttpRequest& req, const Vars& vars);
  HttpResponse handleFileRequest(const HttpRequest& req, const Vars& vars);
  HttpResponse handleInvoke(const HttpRequest& req, const Vars& vars);
  HttpResponse handleSubscribe(const HttpRequest& req, const std::string& version);
  HttpResponse handleUnsubscribe(const HttpRequest& req);
  HttpResponse handlePanelPage(const HttpRequest& req);
  HttpResponse handlePanelState();
  HttpResponse handleHealth();
  HttpResponse handleMetrics();

  enum RouteId : int {
    kMain,
    kUser,
    kRecord,
    kFile,
    kInvoke,
    kSubscribeV2,
    kSubscribeV4,
    kUnsubscribe,
    kEvents,
    kPanelPage,
    kPanelState,
    kHealth,
    kMetrics,
  };
  // Which route a request goes to; kEvents only once long-poll is mounted.
  std::optional<Router::Match> Route(const HttpRequest& req, const Query& query) const;
  // True for the routes that a configured token guards: everything that shows call data
  // (history, recording links and copies, commands, subscriptions, events, the panel's state)
  // and "/metrics". The panel's page and "/healthz" stay open. A recording copy also opens with
  // the signature of its link, so the PBX can fetch it for playback without the token.
  static bool Guarded(int route) {
    return route != kPanelPage && route != kHealth;
  }
  // True when no token is configured or `req` carries it as a bearer token.
  bool Authorized(const HttpRequest& req) const;
  // True when the request may go to its route: the token, a signed link, or an open route.
  bool Allowed(const HttpRequest& req, const Query& query, const Router::Match& m) const;
  static HttpResponse UnauthorizedResponse();
  // True for the routes whose handlers may wait (commands, panel state, metrics).
  static bool Waits(int route) {
    return route == kInvoke || route == kPanelState || route == kMetrics;
  }
  // True for the recording-link route: it may wait for a download, on its own threads.
  static bool Downloads(int route) { return route == kRecord; }
  LongPoll* longPoll() const { return lp_; }
  const HttpServerOptions& options() const { return options_; }

 private:
  void buildRoutes();
  HttpResponse latestPage(const HttpRequest& req, bool xml);
  HttpResponse dispatch(const HttpRequest& req, const Query& query, const Router::Match& m);

  history::History* h_;
  RecordsGetter* r_;
  CommandInterface* c_;
  Subscription* sub_;
  const HttpServerOptions options_;
  Router rout_;
  Router events_;  // "/events", tried after every other route
  LongPoll* lp_ = nullptr;
  Router panel_;  // "/panel/", once mounted
  PanelSource* panel_source_ = nullptr;
  Router ops_;  // "/healthz" and "/metrics", once mounted
  OpsSource* ops_source_ = nullptr;
  // The latest page is what clients poll: its JSON and XML bodies are kept until the next Put.
  struct PageCache {
    base::Mutex mu;
    bool valid GUARDED_BY(mu) = false;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::string body GUARDED_BY(mu);
  };
  PageCache latest_[2];  // JSON, XML
  std::unique_ptr<Transport> transport_;
};

// Builds the server with the routes of the history, recordings, commands and subscriptions.
std::unique_ptr<HttpServer> SetupHttpServer(history::History* h, RecordsGetter* r,
                                            CommandInterface* c, Subscription* sub,
                                            HttpServerOptions options = {});
// Starts the long-poll publisher (at most 120 s of waiting, 250 kept events per category, the
// given time to live) and mounts it on "/events". A negative time to live starts nothing: the
// failure is logged and "/events" stays unmounted.
std::unique_ptr<LongPoll> SetupLongPollServer(HttpServer& server,
                                              std::int64_t event_time_to_live_seconds);

}  // namespace pbxlink::http
