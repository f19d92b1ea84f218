#pragma once

// The HTTP API of chats under "/chats/": link status, pairing, reset, sending, fetching and
// acknowledging incoming messages, delivery states, media download and the number check. Every
// answer but a media file is a JSON envelope.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "chats/records.h"

namespace chats {

class Service;

// The answer to a request without the configured bearer token (status 401).
inline constexpr std::string_view kErrUnauthorized = "unauthorized";
// What a client is told of a failed store operation; the details go to the log.
inline constexpr std::string_view kErrReadDatabase = "failed to read database";
inline constexpr std::string_view kErrUpdateDatabase = "failed to update database";

enum class Route {
  kStatus,
  kQRCode,
  kExit,
  kSendMessage,
  kMessages,
  kSendStatus,
  kMarkRead,
  kGetMedia,
  kCheckPhone,
  kHealth,   // "/healthz", exactly
  kMetrics,  // "/metrics", exactly
  kNotFound,
};

// The route of a request path (without the query). Each pattern matches as a prefix;
// "/chats/getMedia/" and "/chats/checkPhone/" need a non-empty segment after them, which is
// given in `segment` (percent-decoded).
struct RouteMatch {
  Route route = Route::kNotFound;
  std::string segment;
};
RouteMatch matchRoute(std::string_view path);
// Percent-decodes a request path; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s);

// The bodies of the POST routes as their handlers decode them; the error is the text of the
// 400 answer.
base::Result<MessageQueueItem> decodeSendMessage(std::string_view body);
base::Result<std::vector<std::string>> decodeSendStatus(std::string_view body);
struct MarkReadRequest {
  std::vector<std::string> ids;
  bool mark_read = false;
};
base::Result<MarkReadRequest> decodeMarkRead(std::string_view body);

// Limits of the server.
struct HttpLimits {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A request body larger than this is refused with 413.
  std::size_t max_body = std::size_t{64} << 20;
  std::size_t max_header = std::size_t{64} << 10;
  // Connections served at once; further ones wait in the listen backlog.
  std::size_t max_connections = 256;
};

// Serves the routes of one Service. Each connection is served on a thread of its own, so a
// request that waits (a reset, a download) holds up no other.
// Thread-safe: Listen, then Serve on one thread; Serve returns when `stop` closes.
class HttpServer {
 public:
  HttpServer(Service& service, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port "0": a free one).
  base::Status Listen(const std::string& host, const std::string& port);
  int Port() const;
  // Accepts and serves connections until `stop` closes, then closes them and returns.
  void Serve(const base::Signal& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chats
