// The route handlers of the HTTP API; the transport lives in http_server.cc.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "base/log.h"
#include "base/metrics.h"
#include "pbxlink/history/file_storage.h"
#include "pbxlink/http/http_server.h"

namespace pbxlink::http {

namespace log = base::log;

namespace {

constexpr int kHistoryPage = 20;
constexpr std::string_view kRecordPrefix = "/history/record";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number `s`; nothing when it is not one.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Digits as a number, saturating instead of overflowing.
std::int64_t SaturatedNumber(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : digits) {
    if (v > (kMax - (c - '0')) / 10) return kMax;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The first "bytes=N-" or "bytes=N-M" anywhere in the header.
struct ByteRange {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
};
std::optional<ByteRange> FindByteRange(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  for (auto at = header.find(kUnit); at != std::string_view::npos;
       at = header.find(kUnit, at + 1)) {
    std::size_t i = at + kUnit.size(), first = i;
    while (i < header.size() && IsDigit(header[i])) ++i;
    if (i == first || i >= header.size() || header[i] != '-') continue;
    ByteRange r;
    r.start = SaturatedNumber(header.substr(first, i - first));
    std::size_t second = ++i;
    while (i < header.size() && IsDigit(header[i])) ++i;
    if (i > second) r.end = SaturatedNumber(header.substr(second, i - second));
    return r;
  }
  return std::nullopt;
}

std::string_view MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return t;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The form values of a url-encoded POST, PUT or PATCH body; the query does not count.
Query PostForm(const HttpRequest& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return Query();
  if (!EqualsNoCase(MediaType(req.HeaderValue("Content-Type")),
                    "application/x-www-form-urlencoded")) {
    return Query();
  }
  return Query(req.body);
}

HttpResponse EmptyResponse(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

bool WantsXml(const HttpRequest& req) {
  return req.HeaderValue("Accept").find("application/xml") != std::string_view::npos;
}

template <class Item>
HttpResponse HistoryResponse(const HttpRequest& req, const std::vector<Item>& items) {
  HttpResponse r;
  if (WantsXml(req)) {
    r.Set("Content-Type", "application/xml");
    r.body = "<history>";
    for (const auto& item : items) r.body += item.ToXml();
    r.body += "</history>\n";
  } else {
    r.Set("Content-Type", "application/json");
    r.body = "{\"history\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) r.body += ',';
      r.body += items[i].ToJson().dump();
    }
    r.body += "]}\n";
  }
  return r;
}

// Compares in time that depends only on the lengths, so that a guesser learns nothing from
// how fast a wrong token is refused.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

HttpResponse Unauthorized() {
  return TextResponse(401, "401 unauthorized\n").Set("WWW-Authenticate", "Bearer");
}

std::string VarOf(const Vars& vars, std::string_view name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace

HttpResponse HttpServer::latestPage(const HttpRequest& req, bool xml) {
  PageCache& cache = latest_[xml ? 1 : 0];
  const std::uint64_t generation = h_->Generation();  // before the read, see Generation
  {
    base::MutexLock lock(&cache.mu);
    if (cache.valid && cache.generation == generation) {
      HttpResponse r;
      r.Set("Content-Type", xml ? "application/xml" : "application/json");
      r.body = cache.body;
      return r;
    }
  }
  HttpResponse r = HistoryResponse(req, h_->GetLatest(history::kHistorySection, kHistoryPage));
  base::MutexLock lock(&cache.mu);
  if (!cache.valid || cache.generation <= generation) {
    cache.valid = true;
    cache.generation = generation;
    cache.body = r.body;
  }
  return r;
}

HttpResponse HttpServer::handleMainRequest(const HttpRequest& req, const Vars& vars) {
  std::vector<history::Record> records;
  if (!h_) return HistoryResponse(req, records);
  std::string offset = VarOf(vars, "offset");
  const bool fill_queue_status = Query(req.RawQuery()).Has("queue-status");
  if (offset == "latest" && !fill_queue_status) return latestPage(req, WantsXml(req));
  if (offset == "latest") {
    records = h_->GetLatest(history::kHistorySection, kHistoryPage);
  } else {
    std::uint64_t from = ParseUnsigned(offset).value_or(0);
    records = h_->GetRange(history::kHistorySection, history::RecordKey(from), kHistoryPage);
  }
  if (fill_queue_status) {
    for (auto& record : records) {
      if (auto qs = h_->GetQueueStatus(record.EntireID)) record.QueueStatus = std::move(*qs);
    }
  }
  return HistoryResponse(req, records);
}

HttpResponse HttpServer::handleUserRequest(const HttpRequest& req, const Vars& vars) {
  std::vector<history::Detail> details;
  if (h_) details = h_->GetReverse(history::UserSection(VarOf(vars, "user")), kHistoryPage);
  return HistoryResponse(req, details);
}

// True when `raw` holds a %-escape of "/" or ".", which would hide a separator or a dot segment
// from the checks made on the decoded id.
bool EscapesSeparator(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    const char hi = raw[i + 1];
    const char lo = static_cast<char>(std::toupper(static_cast<unsigned char>(raw[i + 2])));
    if (hi == '2' && (lo == 'F' || lo == 'E')) return true;
    if (hi == '5' && lo == 'C') return true;  // "\"
  }
  return false;
}

HttpResponse HttpServer::handleRecordRequest(const HttpRequest& req, const Vars& vars) {
  // The id is the path after the route's prefix, its leading "/" included, decoded.
  std::string_view raw = req.Path().substr(kRecordPrefix.size());
  std::string timeout_text = vars.count("timeout") ? VarOf(vars, "timeout")
                                                   : Query(req.RawQuery()).Get("timeout");
  int timeout = 0;
  auto [end, ec] =
      std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), timeout);
  if (ec != std::errc() || end != timeout_text.data() + timeout_text.size()) timeout = 0;

  if (!r_) return TextResponse(200, "no recordings locator");
  auto decoded = Unescape(raw, /*plus_as_space=*/false);
  if (EscapesSeparator(raw) || !decoded) {
    const std::string why = decoded ? "escaped separator in record id" : "bad escape in record id";
    log::Error("cannot retrieve record", {{"error", why}});
    return TextResponse(200, "invalid record id: " + why);
  }
  if (auto path = history::RecordPath(*decoded); !path) {
    log::Error("cannot retrieve record", {{"error", path.error()}});
    return TextResponse(200, "invalid record id: " + path.error().message);
  }
  auto name = r_->GetPath(*decoded, timeout);
  if (!name) {
    log::Error("cannot retrieve record", {{"id", *decoded}, {"error", name.error()}});
    return TextResponse(200, "call record not found");
  }
  return TextResponse(200, "http://" + std::string(req.HeaderValue("Host")) + r_->LinkPath(*name));
}

HttpResponse HttpServer::handleFileRequest(const HttpRequest& req, const Vars& vars) {
  if (!r_) return TextResponse(404, "no recordings locator");
  auto file = r_->GetFile(VarOf(vars, "record"));
  if (!file) {
    log::Debug("cannot open record copy", {{"error", file.error()}});
    return TextResponse(404, "recording not found");
  }
  std::FILE* f = file->get();
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return TextResponse(404, "cannot read file size");
  const std::int64_t size = st.st_size;

  std::int64_t start = 0, end = size - 1;
  const bool ranged = req.HasHeader("Range");
  if (ranged) {
    if (auto range = FindByteRange(req.HeaderValue("Range"))) {
      start = range->start;
      if (start >= size) return EmptyResponse(416);
      if (range->end) end = *range->end < size ? *range->end : size - 1;
      if (end < start) return EmptyResponse(416);
    }
  }
  HttpResponse r;
  const std::int64_t length = end - start + 1;
  if (length > 0) {
    r.body.resize(static_cast<std::size_t>(length));
    if (std::fseek(f, start, SEEK_SET) != 0) return TextResponse(404, "cannot read file");
    r.body.resize(std::fread(r.body.data(), 1, r.body.size(), f));
  }
  r.Set("Connection", "keep-alive")
      .Set("Accept-Ranges", "bytes")
      .Set("Content-Type", "audio/mpeg")
      .Set("Content-Length", std::to_string(r.body.size()));
  if (ranged) {
    r.status = 206;
    r.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                               std::to_string(start + static_cast<std::int64_t>(r.body.size()) - 1) +
                               "/" + std::to_string(size));
  }
  return r;
}

HttpResponse HttpServer::handleInvoke(const HttpRequest& req, const Vars&) {
  std::string command = Query(req.RawQuery()).Get("command");
  if (!c_) return EmptyResponse(500);
  HttpResponse r;
  r.body = c_->Invoke(command, req.body);
  // Every answer is a JSON object but the ping's, which is the plain text PONG.
  r.Set("Content-Type", r.body.starts_with('{') ? "application/json" : "text/plain; charset=utf-8");
  return r;
}

HttpResponse HttpServer::handleSubscribe(const HttpRequest& req, const std::string& version) {
  Query form = PostForm(req);
  std::string user = form.Get("user"), extension = form.Get("extension"),
              session = form.Get("session"), key = form.Get("key");
  if (extension.empty()) return TextResponse(400, "Missing 'extension'");
  if (user.empty()) return TextResponse(400, "Missing 'user'");
  if (session.empty()) return TextResponse(400, "Missing 'session'");
  if (key.empty()) return TextResponse(400, "Missing 'key'");
  if (sub_) sub_->Subscribe(session, user, extension, key, version);
  return EmptyResponse(200);
}

HttpResponse HttpServer::handleUnsubscribe(const HttpRequest& req) {
  std::string session = PostForm(req).Get("session");
  if (session.empty()) return TextResponse(400, "Missing 'session'");
  if (sub_) sub_->Unsubscribe(session);
  return EmptyResponse(200);
}

std::optional<Router::Match> HttpServer::Route(const HttpRequest& req, const Query& query) const {
  if (auto m = rout_.Find(req.Path(), query)) return m;
  if (ops_source_) {
    if (auto m = ops_.Find(req.Path(), query)) return m;
  }
  if (panel_source_) {
    if (auto m = panel_.Find(req.Path(), query)) return m;
  }
  if (lp_) return events_.Find(req.Path(), query);
  return std::nullopt;
}

bool HttpServer::Authorized(const HttpRequest& req) const {
  if (options_.token.empty()) return true;
  // "Bearer" in any case, then one or more spaces, then the token.
  std::string_view value = req.HeaderValue("Authorization");
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !EqualsNoCase(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return false;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return SameSecret(value, options_.token);
}

bool HttpServer::Allowed(const HttpRequest& req, const Query& query,
                         const Router::Match& m) const {
  if (options_.token.empty()) return true;
  if (m.handler == kMetrics && !options_.metrics_token) return true;
  if (!Guarded(m.handler) || Authorized(req)) return true;
  // A link this server handed out carries its own signature.
  if (m.handler == kFile && r_ != nullptr) {
    return r_->LinkSigned(VarOf(m.vars, "record"), query.Get("expires"), query.Get("sig"));
  }
  return false;
}

HttpResponse HttpServer::Handle(const HttpRequest& req) {
  Query query(req.RawQuery());
  auto m = Route(req, query);
  if (!m || m->handler == kEvents) return TextResponse(404, "404 page not found\n");
  if (!Allowed(req, query, *m)) return Unauthorized();
  return dispatch(req, query, *m);
}

HttpResponse HttpServer::UnauthorizedResponse() { return Unauthorized(); }

HttpResponse HttpServer::dispatch(const HttpRequest& req, const Query&, const Router::Match& m) {
  switch (m.handler) {
    case kMain:
      return handleMainRequest(req, m.vars);
    case kUser:
      return handleUserRequest(req, m.vars);
    case kRecord:
      return handleRecordRequest(req, m.vars);
    case kFile:
      return handleFileRequest(req, m.vars);
    case kInvoke:
      return handleInvoke(req, m.vars);
    case kSubscribeV2:
      return handleSubscribe(req, "v2");
    case kSubscribeV4:
      return handleSubscribe(req, "v4");
    case kUnsubscribe:
      return handleUnsubscribe(req);
    case kPanelPage:
      return handlePanelPage(req);
    case kPanelState:
      return handlePanelState();
    case kHealth:
      return handleHealth();
    case kMetrics:
      return handleMetrics();
    default:
      return TextResponse(404, "404 page not found\n");
  }
}

void HttpServer::buildRoutes() {
  rout_.Exact("/history", kMain);
  rout_.Exact("/history/{offset}", kMain);
  rout_.Exact("/history/users/{user}", kUser);
  rout_.Prefix("/history/record/", kRecord, "timeout");
  rout_.Prefix("/history/record/", kRecord);
  rout_.Prefix("/history/files/{record}", kFile);
  rout_.Prefix("/pbx/invoke", kInvoke);
  rout_.Prefix("/pbx/subscribe", kSubscribeV2);
  rout_.Prefix("/pbx/v4/subscribe", kSubscribeV4);
  rout_.Prefix("/pbx/unsubscribe", kUnsubscribe);
  events_.Exact("/events", kEvents);
  ops_.Exact("/healthz", kHealth);
  ops_.Exact("/metrics", kMetrics);
  panel_.Exact("/panel/api/state", kPanelState);
  panel_.Prefix("/panel", kPanelPage);
}

void HttpServer::MountPanel(PanelSource* panel) { panel_source_ = panel; }

// "/panel" and "/panel/" give the page; "/panel/NAME" one of its files, by plain name only.
HttpResponse HttpServer::handlePanelPage(const HttpRequest& req) {
  std::string_view rest = req.Path().substr(std::string_view("/panel").size());
  if (rest.empty()) return TextResponse(301, "").Set("Location", "/panel/");
  rest.remove_prefix(1);  // the "/"
  if (rest.empty()) rest = "index.html";
  auto file = rest.find('/') == std::string_view::npos ? panel_source_->Page(rest) : std::nullopt;
  if (!file) return TextResponse(404, "404 page not found\n");
  HttpResponse res;
  res.body = std::string(file->body);
  res.Set("Content-Type", std::string(file->content_type));
  res.Set("Cache-Control", "no-cache");
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Content-Security-Policy",
          "default-src 'self'; media-src 'self'; style-src 'self'; script-src 'self'");
  return res;
}

HttpResponse HttpServer::handlePanelState() {
  HttpResponse res;
  res.body = panel_source_->StateJson();
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  return res;
}

void HttpServer::MountLongPoll(LongPoll* lp) { lp_ = lp; }

void HttpServer::MountOps(OpsSource* ops) { ops_source_ = ops; }

// 200 "ok" while the daemon's links are up; 503 with the reason otherwise.
HttpResponse HttpServer::handleHealth() {
  std::string why = ops_source_->Unhealthy();
  HttpResponse res = why.empty() ? TextResponse(200, "ok\n") : TextResponse(503, why + "\n");
  res.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  return res;
}

HttpResponse HttpServer::handleMetrics() {
  HttpResponse res;
  res.body = ops_source_->Metrics();
  res.Set("Content-Type", base::MetricsText::kContentType);
  return res;
}

std::unique_ptr<HttpServer> SetupHttpServer(history::History* h, RecordsGetter* r,
                                            CommandInterface* c, Subscription* sub,
                                            HttpServerOptions options) {
  return std::make_unique<HttpServer>(h, r, c, sub, options);
}

std::unique_ptr<LongPoll> SetupLongPollServer(HttpServer& server,
                                              std::int64_t event_time_to_live_seconds) {
  LongPollOptions options;
  options.event_time_to_live_seconds = event_time_to_live_seconds;
  auto lp = LongPoll::Start(options);
  if (!lp) {
    log::Error("failed to create long-poll manager", {{"error", lp.error()}});
    return nullptr;
  }
  server.MountLongPoll(lp->get());
  return std::move(*lp);
}

}  // namespace pbxlink::http
