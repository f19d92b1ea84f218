#include "pbxlink/http/http_server.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pbxlink/history/file_storage.h"
#include "pbxlink/http/http_test_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace pbxlink::http {
namespace {

namespace fs = std::filesystem;
using testclient::Exchange;
using testclient::Reply;
using namespace std::chrono_literals;

// A command table of three commands, answering the way the real envelope does (and the ping
// with its plain text).
class EchoCommands : public CommandInterface {
 public:
  std::string Invoke(std::string_view command, std::string_view payload) override {
    if (command == "provider.v1.cmd.echo") {
      return R"({"result":"OK","data":)" + std::string(payload) + "}";
    }
    if (command == "daemon.asterisk.ping") return "PONG";
    return R"({"result":"Error: command not found","command":")" + std::string(command) + "\"}";
  }
};

// The subscription table as the HTTP API sees it: remembers what it was asked.
class SubscriptionLog : public Subscription {
 public:
  void Subscribe(const std::string& session, const std::string& user,
                 const std::string& extension, const std::string& key,
                 const std::string& version) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("sub " + session + " " + user + " " + extension + " " + key + " " + version);
  }
  void Unsubscribe(const std::string& session) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("unsub " + session);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

history::Record Call(const std::string& entire_id) {
  history::Record r;
  r.EntireID = entire_id;
  uni::UniversalCdrDetail d;
  d.CallId = entire_id + "-1";
  d.Status = "ANSWER";
  d.From.Number = "201";
  d.To.Number = "202";
  r.Details = {d};
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = history::NewHistory(tmp_.File("history.db"));
    ASSERT_TRUE(h);
    h_ = std::move(*h);
    store_ = std::make_unique<history::FileStorage>(tmp_.File("files"), 1h);
    fs::create_directories(tmp_.File("files"));
    records_ = std::make_unique<history::Records>(store_.get(), store_->Dir(), "");
    HttpServerOptions opts;
    opts.body_limit = 4096;
    opts.header_limit = 2048;
    server_ = SetupHttpServer(h_.get(), records_.get(), &commands_, &subs_, opts);
    lp_ = SetupLongPollServer(*server_, 0);
    ASSERT_TRUE(lp_);
    ASSERT_TRUE(server_->Listen("127.0.0.1", ""));
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    server_->Close();
    if (lp_) lp_->Shutdown();
  }

  void PutCalls(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(h_->Put(history::kHistorySection, Call("c" + std::to_string(i))));
  }
  void WriteCopy(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(store_->Dir()) / name, std::ios::binary) << content;
  }
  Reply Get(const std::string& target, const std::string& head_lines = "") {
    return Exchange(port_, "GET", target, head_lines);
  }
  Reply PostForm(const std::string& target, const std::string& form) {
    return Exchange(port_, "POST", target,
                    "Content-Type: application/x-www-form-urlencoded\r\n", form);
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<history::History> h_;
  std::unique_ptr<history::FileStorage> store_;
  std::unique_ptr<history::Records> records_;
  EchoCommands commands_;
  SubscriptionLog subs_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<LongPoll> lp_;
  std::uint16_t port_ = 0;
};

std::vector<std::string> Numbers(const std::string& body) {
  std::vector<std::string> out;
  for (auto at = body.find("\"no\":\""); at != std::string::npos;
       at = body.find("\"no\":\"", at + 1)) {
    out.push_back(body.substr(at + 6, body.find('"', at + 6) - at - 6));
  }
  return out;
}

TEST_F(HttpServerTest, LatestPageInJsonAndXmlFollowsEveryPut) {
  Reply json = Get("/history/latest");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"history\":[]}\n");
  EXPECT_EQ(json.headers["content-type"], "application/json");

  Reply xml = Get("/history/latest", "Accept: application/xml, text/html\r\n");
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.body, "<history></history>\n");
  EXPECT_EQ(xml.headers["content-type"], "application/xml");

  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(h_->Put(history::kHistorySection, Call("new" + std::to_string(n))));
    Reply j = Get("/history/latest");
    EXPECT_EQ(Numbers(j.body).size(), static_cast<std::size_t>(n)) << j.body;
    EXPECT_EQ(j.headers["content-type"], "application/json");
    Reply x = Get("/history/latest", "Accept: application/xml\r\n");
    EXPECT_NE(x.body.find("<history_record no=\"" + std::to_string(n) + "\""), std::string::npos)
        << x.body;
    EXPECT_EQ(x.headers["content-type"], "application/xml");
  }
}

TEST_F(HttpServerTest, HistoryPages) {
  PutCalls(25);
  history::QueueStatus sales;
  sales.Name = "sales";
  sales.EntireID = "c6";
  h_->SetQueueStatus("c6", sales);

  struct Case {
    const char* target;
    std::string first, last;
    std::size_t count;
  };
  const Case kCases[] = {
      {"/history", "1", "20", 20},         {"/history/abc", "1", "20", 20},
      {"/history/record", "1", "20", 20},  {"/history/21", "21", "25", 5},
      {"/history/latest", "6", "25", 20},  {"/history/99", "", "", 0},
      {"/history/18446744073709551616", "1", "20", 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    Reply r = Get(c.target);
    ASSERT_EQ(r.status, 200);
    auto nos = Numbers(r.body);
    ASSERT_EQ(nos.size(), c.count) << r.body;
    if (c.count > 0) {
      EXPECT_EQ(nos.front(), c.first);
      EXPECT_EQ(nos.back(), c.last);
    }
    EXPECT_EQ(r.body.find("queue_status"), std::string::npos);
  }

  Reply filled = Get("/history/5?queue-status");
  ASSERT_EQ(Numbers(filled.body).front(), "5");
  EXPECT_NE(filled.body.find(R"("entire_id":"c6")"), std::string::npos);
  EXPECT_NE(filled.body.find(R"("queue_status":[{"name":"sales","member":[]}])"),
            std::string::npos)
      << filled.body;
  EXPECT_EQ(filled.body.find("queue_status"), filled.body.rfind("queue_status"));
  Reply xml = Get("/history/6?queue-status=", "Accept: application/xml\r\n");
  EXPECT_EQ(xml.body.rfind("<history><history_record no=\"6\"", 0), 0u) << xml.body;
  EXPECT_NE(xml.body.find("<queue_status name=\"sales\"></queue_status>"), std::string::npos)
      << xml.body;
}

TEST_F(HttpServerTest, UserHistoryNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    history::Detail d;
    d.CallId = "u" + std::to_string(i);
    d.Started = base::Time::FromUnixNanos((1713867243LL + i) * 1'000'000'000, 0);
    ASSERT_TRUE(h_->PutDetail(history::UserSection("201"), d, history::kUserDetailLimit));
  }
  Reply r = Get("/history/users/201");
  EXPECT_EQ(r.status, 200);
  auto u2 = r.body.find("\"u2\""), u0 = r.body.find("\"u0\"");
  ASSERT_NE(u2, std::string::npos);
  EXPECT_LT(u2, u0);
  EXPECT_EQ(Get("/history/users/999").body, "{\"history\":[]}\n");
}

TEST_F(HttpServerTest, FileRanges) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  WriteCopy("r.mp3", content);

  struct Case {
    const char* name;
    std::string range_line;
    int status;
    std::string content_range;
    std::size_t from, length;
  };
  const Case kCases[] = {
      {"whole file", "", 200, "", 0, 1000},
      {"from 0", "Range: bytes=0-\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"past the end", "Range: bytes=500-2000\r\n", 206, "bytes 500-999/1000", 500, 500},
      {"last byte", "Range: bytes=999-\r\n", 206, "bytes 999-999/1000", 999, 1},
      {"start at the size", "Range: bytes=1000-\r\n", 416, "", 0, 0},
      {"end before start", "Range: bytes=600-100\r\n", 416, "", 0, 0},
      {"inner range", "Range: bytes=10-19\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"unreadable range", "Range: pages=1-2\r\n", 206, "bytes 0-999/1000", 0, 1000},
      {"huge start", "Range: bytes=99999999999999999999999-\r\n", 416, "", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Get("/history/files/r.mp3", c.range_line);
    ASSERT_EQ(r.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    EXPECT_EQ(r.body, content.substr(c.from, c.length));
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.length));
    EXPECT_EQ(r.headers["content-type"], "audio/mpeg");
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range);
  }
}

TEST_F(HttpServerTest, FilesNeverLeaveTheCopiesDirectory) {
  std::ofstream(tmp_.File("secret.mp3")) << "top secret";
  fs::create_directories(tmp_.File("files/sub"));
  std::ofstream(tmp_.File("files/sub/inner.mp3")) << "top secret";

  Reply missing = Get("/history/files/missing.mp3");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "recording not found");  // no path, no library text

  const char* kTargets[] = {
      "/history/files/..%2Fsecret.mp3",
      "/history/files/..%2F..%2Fetc%2Fpasswd",
      "/history/files/..%252F..%252Fetc%252Fpasswd",
      "/history/files/%2e%2e%2fsecret.mp3",
      "/history/files/%2E%2E",
      "/history/files/..",
      "/history/files/../secret.mp3",
      "/history/files/%2Fetc%2Fpasswd",
      "/history/files//etc/passwd",
      "/history/files/sub%2Finner.mp3",
      "/history/files/sub",
      "/history/files/secret.mp3%00",
      "/history/files/%00",
      "/history/files/",
  };
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    Reply r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
}

TEST_F(HttpServerTest, RecordLinksThroughARecordingsEndpoint) {
  // A second server plays the PBX's recordings endpoint, serving its own directory.
  testing_support::TempDir pbx_side;
  history::FileStorage pbx_store(pbx_side.File("rec"), 1h);
  fs::create_directories(pbx_side.File("rec"));
  std::ofstream(pbx_side.File("rec/in-101.wav")) << "RIFF-recording";
  history::Records pbx_records(&pbx_store, pbx_store.Dir(), "");
  HttpServer endpoint(nullptr, &pbx_records, nullptr, nullptr);
  ASSERT_TRUE(endpoint.Listen("127.0.0.1", ""));
  endpoint.Start();

  history::Records records(
      store_.get(), store_->Dir(),
      "http://127.0.0.1:" + std::to_string(endpoint.Port()) + "/history/files%s");
  HttpServer server(h_.get(), &records, nullptr, nullptr);
  ASSERT_TRUE(server.Listen("127.0.0.1", ""));
  server.Start();

  Reply link = Exchange(server.Port(), "GET", "/history/record/in-101.wav?timeout=3",
                        "X-Ignored: 1\r\n");
  EXPECT_EQ(link.status, 200);
  const std::string name = history::CopyName("/in-101.wav");
  const std::string want = "http://127.0.0.1:" + std::to_string(server.Port()) +
                           "/history/files/" + name;
  EXPECT_EQ(link.body, want);
  Reply file = Exchange(server.Port(), "GET", "/history/files/" + name);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "RIFF-recording");

  // The endpoint's 404 is no recording: no link, and no copy.
  Reply failed = Exchange(server.Port(), "GET", "/history/record/missing.wav");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "call record not found");
  EXPECT_FALSE(fs::exists(fs::path(store_->Dir()) / history::CopyName("/missing.wav")));
  Reply broken(Exchange(port_, "GET", "/history/record/x.wav?timeout=1"));
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "call record not found");
  endpoint.Close();
  server.Close();
}

TEST_F(HttpServerTest, Invoke) {
  Reply echo = Exchange(port_, "POST", "/pbx/invoke?command=provider.v1.cmd.echo", "",
                        R"({"a":1})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.headers["content-type"], "application/json");
  EXPECT_EQ(echo.body, R"({"result":"OK","data":{"a":1}})");

  Reply unnamed = Exchange(port_, "POST", "/pbx/invoke", "", "{}");
  EXPECT_EQ(unnamed.status, 200);
  EXPECT_EQ(unnamed.body, R"({"result":"Error: command not found","command":""})");

  // The ping's answer is not JSON, and is not labelled so.
  Reply ping = Exchange(port_, "POST", "/pbx/invoke?command=daemon.asterisk.ping", "", "");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(ping.body, "PONG");

  HttpServer bare(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(bare.Listen("127.0.0.1", ""));
  bare.Start();
  EXPECT_EQ(Exchange(bare.Port(), "POST", "/pbx/invoke?command=x", "", "{}").status, 500);
}

// With a token, the command, subscription and history routes need it as a bearer token; a
// request without it, with another one or with another scheme is refused before its handler
// runs.
TEST_F(HttpServerTest, TokenGuardsCommandsSubscriptionsAndHistory) {
  PutCalls(1);
  WriteCopy("rec.mp3", "0123456789");
  HttpServerOptions opts;
  opts.token = "s3cret-T0ken";
  HttpServer guarded(h_.get(), records_.get(), &commands_, &subs_, opts);
  ASSERT_TRUE(guarded.Listen("127.0.0.1", ""));
  guarded.Start();

  struct Route {
    const char* method;
    const char* target;
    std::string body;
    std::string want;  // a part of the answer when let through
  };
  const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
  const Route kRoutes[] = {
      {"GET", "/history/latest", "", "\"entire_id\":\"c1\""},
      {"GET", "/history/1", "", "\"entire_id\":\"c1\""},
      {"GET", "/history/users/201", "", "{\"history\":["},
      {"POST", "/pbx/invoke?command=provider.v1.cmd.echo", R"({"a":1})", R"("data":{"a":1})"},
      {"POST", "/pbx/subscribe", "extension=101&user=u&session=s1&key=k", ""},
      {"POST", "/pbx/v4/subscribe", "extension=102&user=u&session=s2&key=k", ""},
      {"POST", "/pbx/unsubscribe", "session=s1", ""},
  };
  struct Auth {
    const char* name;
    std::string header;
    bool passes;
  };
  const Auth kAuths[] = {
      {"no header", "", false},
      {"another token", "Authorization: Bearer s3cret-T0kem\r\n", false},
      {"a prefix of the token", "Authorization: Bearer s3cret\r\n", false},
      {"the token with more behind", "Authorization: Bearer s3cret-T0ken2\r\n", false},
      {"another scheme", "Authorization: Basic s3cret-T0ken\r\n", false},
      {"no scheme", "Authorization: s3cret-T0ken\r\n", false},
      {"the token", "Authorization: Bearer s3cret-T0ken\r\n", true},
      {"scheme in other case", "authorization: bEARER  s3cret-T0ken\r\n", true},
  };
  int passed_subscriptions = 0;
  for (const Auth& a : kAuths) {
    for (const Route& r : kRoutes) {
      SCOPED_TRACE(std::string(a.name) + ": " + r.target);
      const bool form = std::string_view(r.target).starts_with("/pbx/") &&
                        !std::string_view(r.target).starts_with("/pbx/invoke");
      Reply reply = Exchange(guarded.Port(), r.method, r.target, a.header + (form ? kForm : ""),
                             r.body);
      ASSERT_TRUE(reply.ok);
      if (!a.passes) {
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.headers["www-authenticate"], "Bearer");
        EXPECT_EQ(reply.body.find("s3cret"), std::string::npos);
        continue;
      }
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_NE(reply.body.find(r.want), std::string::npos) << reply.body;
      if (form) ++passed_subscriptions;
    }
  }
  // Refused requests never reached the subscription table.
  EXPECT_EQ(static_cast<int>(subs_.Calls().size()), passed_subscriptions);

  // Recording copies need the token too (or a signed link); unknown paths still 404.
  EXPECT_EQ(Exchange(guarded.Port(), "GET", "/history/files/rec.mp3").status, 401);
  Reply copy = Exchange(guarded.Port(), "GET", "/history/files/rec.mp3",
                        "Authorization: Bearer s3cret-T0ken\r\n");
  EXPECT_EQ(copy.status, 200);
  EXPECT_EQ(copy.body, "0123456789");
  EXPECT_EQ(Exchange(guarded.Port(), "GET", "/nowhere").status, 404);
  guarded.Close();
}

TEST_F(HttpServerTest, SubscribeChecksItsFormInOrder) {
  struct Case {
    const char* target;
    std::string form;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"/pbx/subscribe", "user=u&session=s&key=k", 400, "Missing 'extension'"},
      {"/pbx/subscribe", "", 400, "Missing 'extension'"},
      {"/pbx/subscribe", "extension=101&session=s&key=k", 400, "Missing 'user'"},
      {"/pbx/subscribe", "extension=101&user=u&key=k", 400, "Missing 'session'"},
      {"/pbx/subscribe", "extension=101&user=u&session=s", 400, "Missing 'key'"},
      {"/pbx/subscribe", "extension=101&user=u&session=s1&key=k%2B1", 200, ""},
      {"/pbx/v4/subscribe", "extension=102&user=u&session=s1&key=k2", 200, ""},
      {"/pbx/unsubscribe", "", 400, "Missing 'session'"},
      {"/pbx/unsubscribe", "session=s1", 200, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + (" " + c.form));
    Reply r = PostForm(c.target, c.form);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Query parameters are no form values.
  EXPECT_EQ(Get("/pbx/subscribe?extension=1&user=u&session=s&key=k").body, "Missing 'extension'");
  EXPECT_EQ(subs_.Calls(), (std::vector<std::string>{"sub s1 u 101 k+1 v2",
                                                     "sub s1 u 102 k2 v4", "unsub s1"}));
}

TEST_F(HttpServerTest, BoundedRequests) {
  Reply big_body = Exchange(port_, "POST", "/pbx/invoke?command=provider.v1.cmd.echo", "",
                            std::string(5000, 'x'));
  EXPECT_EQ(big_body.status, 413);
  Reply big_header = Get("/history", "X-Big: " + std::string(3000, 'x') + "\r\n");
  EXPECT_EQ(big_header.status, 431);

  // A declared body larger than the bound is refused before any of it is sent.
  int fd = testclient::Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testclient::SendAll(
      fd, "POST /pbx/invoke HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"));
  EXPECT_EQ(testclient::ReadReply(fd).status, 413);
  ::close(fd);

  EXPECT_EQ(Get("/nowhere").status, 404);
  EXPECT_EQ(Get("/history/").status, 404);
}

TEST_F(HttpServerTest, LongPollDeliversToAWaitingClient) {
  Reply got;
  std::thread client([&] { got = Get("/events?timeout=120&category=events"); });
  ASSERT_TRUE(testing_support::WaitFor([&] { return lp_->Waiting() == 1; }));
  ASSERT_TRUE(lp_->Publish("events", R"({"state":"Calling"})"));
  client.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.rfind(R"({"events":[{"timestamp":)", 0), 0u) << got.body;
  EXPECT_NE(got.body.find(R"("category":"events","data":{"state":"Calling"}}]})"),
            std::string::npos)
      << got.body;
  EXPECT_EQ(got.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(got.headers["pragma"], "no-cache");
  EXPECT_EQ(got.headers["expires"], "0");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(lp_->Kept("events"), 0u);  // delivered, not kept
}

TEST_F(HttpServerTest, LongPollKeepsEventsForTheFirstPoller) {
  ASSERT_TRUE(lp_->Publish("events", R"({"n":1})"));
  ASSERT_TRUE(lp_->Publish("events", R"({"n":2})"));
  Reply first = Get("/events?timeout=5&category=events&since_time=0");
  EXPECT_NE(first.body.find(R"("data":{"n":1}},{)"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"("data":{"n":2}}]})"), std::string::npos) << first.body;
  EXPECT_EQ(lp_->Kept("events"), 0u);

  // Nothing left: the next poller waits out its second.
  Reply second = Get("/events?timeout=1&category=events&since_time=0");
  EXPECT_EQ(second.body.rfind(R"({"timeout":"no events before timeout","timestamp":)", 0), 0u)
      << second.body;
}

TEST_F(HttpServerTest, LongPollBadArguments) {
  struct Case {
    const char* query;
    std::string error;
  };
  const std::string kTimeout = R"({"error":"Invalid timeout arg.  Must be 1-120."})";
  const std::string kCategory =
      R"({"error":"Invalid subscription category, must be 1-1024 characters long."})";
  const std::string kSince = R"({"error":"Invalid last_event_time arg."})";
  const Case kCases[] = {
      {"category=events", kTimeout},
      {"timeout=0&category=events", kTimeout},
      {"timeout=121&category=events", kTimeout},
      {"timeout=abc&category=events", kTimeout},
      {"timeout=5", kCategory},
      {"timeout=5&category=", kCategory},
      {"timeout=5&category=events&since_time=yesterday", kSince},
      {"timeout=5&category=events&since_time=-1", kSince},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(std::string("/events?") + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.error);
    EXPECT_EQ(r.headers["cache-control"], "no-cache, no-store, must-revalidate");
  }
  Reply long_category = Get("/events?timeout=5&category=" + std::string(1025, 'c'));
  EXPECT_EQ(long_category.body, kCategory);
}

TEST_F(HttpServerTest, AClientThatHangsUpFreesItsSlot) {
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = testclient::Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testclient::SendAll(
        fd, "GET /events?timeout=120&category=events HTTP/1.1\r\nHost: x\r\n\r\n"));
    fds.push_back(fd);
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return lp_->Waiting() == 3; }));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(testing_support::WaitFor([&] { return lp_->Waiting() == 1; }));
  // The one still waiting gets the next event.
  ASSERT_TRUE(lp_->Publish("events", R"({"n":3})"));
  Reply r = testclient::ReadReply(fds[2]);
  EXPECT_EQ(r.status, 200);
  ::close(fds[2]);
}

// Many clients arriving at once keep waiting until the event comes: none is taken for one
// that hung up.
TEST_F(HttpServerTest, EveryWaitingClientGetsTheEvent) {
  constexpr int kClients = 64;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = testclient::Connect(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    ASSERT_TRUE(testclient::SendAll(
        fd, "GET /events?timeout=120&category=events HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return lp_->Waiting() == kClients; }))
      << lp_->Waiting();
  ASSERT_TRUE(lp_->Publish("events", R"({"n":4})"));
  for (int fd : fds) {
    Reply r = testclient::ReadReply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("data":{"n":4})"), std::string::npos) << r.body;
    ::close(fd);
  }
}

TEST(LongPollTest, KeepsTheNewest250AndExpiresOldOnes) {
  std::int64_t now = 1'000'000;
  LongPollOptions opts;
  opts.event_time_to_live_seconds = 60;
  opts.clock = [&] { return now; };
  auto lp = LongPoll::Start(opts);
  ASSERT_TRUE(lp);
  for (int i = 1; i <= 251; ++i) {
    ++now;
    ASSERT_TRUE((*lp)->Publish("events", std::to_string(i)));
  }
  EXPECT_EQ((*lp)->Kept("events"), 250u);

  auto poll = (*lp)->Subscribe(Query("timeout=1&category=events&since_time=0"), nullptr);
  ASSERT_TRUE(poll.answer);
  const std::string& body = poll.answer->body;
  EXPECT_EQ(body.find(R"("data":1})"), std::string::npos);
  EXPECT_NE(body.find(R"("data":2})"), std::string::npos);
  EXPECT_NE(body.find(R"("data":251}]})"), std::string::npos);

  // since_time picks the newer events only; older ones stay.
  ASSERT_TRUE((*lp)->Publish("events", "\"a\""));
  const std::int64_t between = ++now;
  ++now;
  ASSERT_TRUE((*lp)->Publish("events", "\"b\""));
  auto newer = (*lp)->Subscribe(
      Query("timeout=1&category=events&since_time=" + std::to_string(between)), nullptr);
  ASSERT_TRUE(newer.answer);
  EXPECT_EQ(newer.answer->body.find("\"a\""), std::string::npos);
  EXPECT_NE(newer.answer->body.find("\"b\""), std::string::npos);
  EXPECT_EQ((*lp)->Kept("events"), 1u);

  now += 61'000;
  auto expired = (*lp)->Subscribe(Query("timeout=1&category=events&since_time=0"), nullptr);
  EXPECT_FALSE(expired.answer);  // "a" expired: the client waits
  EXPECT_TRUE((*lp)->Cancel(expired.category, expired.waiter));
  EXPECT_FALSE((*lp)->Cancel(expired.category, expired.waiter));

  opts.event_time_to_live_seconds = -1;
  EXPECT_FALSE(LongPoll::Start(opts));
}

TEST(RouterTest, RoutesInOrder) {
  HttpServer s(nullptr, nullptr, nullptr, nullptr);
  LongPollOptions opts;
  auto lp = LongPoll::Start(opts);
  ASSERT_TRUE(lp);
  struct Case {
    const char* target;
    int route;  // -1: none
    const char* var;
    const char* value;
  };
  const Case kCases[] = {
      {"/history", HttpServer::kMain, "", ""},
      {"/history/latest", HttpServer::kMain, "offset", "latest"},
      {"/history/record", HttpServer::kMain, "offset", "record"},
      {"/history/files", HttpServer::kMain, "offset", "files"},
      {"/history/a%20b", HttpServer::kMain, "offset", "a b"},
      {"/history/users/201", HttpServer::kUser, "user", "201"},
      {"/history/users/201/x", -1, "", ""},
      {"/history/record/2024/in.wav?timeout=30", HttpServer::kRecord, "timeout", "30"},
      {"/history/recordings/x", -1, "", ""},
      {"/history/record@127.0.0.1:9/x", -1, "", ""},
      {"/history/files/a.mp3/rest", HttpServer::kFile, "record", "a.mp3"},
      {"/history/files/", -1, "", ""},
      {"/pbx/invoke?command=x", HttpServer::kInvoke, "", ""},
      {"/pbx/subscribe", HttpServer::kSubscribeV2, "", ""},
      {"/pbx/v4/subscribe", HttpServer::kSubscribeV4, "", ""},
      {"/pbx/unsubscribe/x", HttpServer::kUnsubscribe, "", ""},
      {"/events", HttpServer::kEvents, "", ""},
      {"/events/x", -1, "", ""},
  };
  for (int mounted = 0; mounted < 2; ++mounted) {
    if (mounted) s.MountLongPoll(lp->get());
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.target) + (mounted ? " mounted" : ""));
      HttpRequest req;
      req.target = c.target;
      auto m = s.Route(req, Query(req.RawQuery()));
      int want = (c.route == HttpServer::kEvents && !mounted) ? -1 : c.route;
      ASSERT_EQ(m ? m->handler : -1, want);
      if (m && *c.var) {
        EXPECT_EQ(m->vars.count(c.var) ? m->vars.at(c.var) : "<none>", c.value);
      }
    }
  }
}

TEST(QueryTest, Decoding) {
  Query q("a=1&b=x+y%2B&a=2&bad=%zz&flag&=v&c=%E2%82%AC");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y+");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("flag"), "");
  EXPECT_EQ(q.Get("c"), "\xE2\x82\xAC");
  EXPECT_FALSE(Unescape("%4", false));
  EXPECT_EQ(*Unescape("a+b%41", false), "a+bA");
}

}  // namespace
}  // namespace pbxlink::http
