#include "bus/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/jetstream_reader.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace bus {
namespace {

using namespace std::chrono_literals;
using testing_support::DurableConsumer;
using testing_support::StreamMessage;
using testing_support::WaitFor;

StreamConfig TestConfig() {
  StreamConfig c;
  c.name = "EVENTS";
  c.subjects = {"test.a", "test.b"};
  return c;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nats_.EnableJetStream();
    base::Status st = nats_.Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  std::unique_ptr<StreamPublisher> Open(const StreamConfig& c = TestConfig(),
                                        StreamOptions o = StreamOptions{}) {
    auto p = OpenStream(nats_.Url(), c, o);
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }

  std::vector<StreamMessage> ReadAll(std::size_t expected, const std::string& durable = "crm") {
    auto c = DurableConsumer::Open(nats_.Url(), "EVENTS", "test.>", durable);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    if (!c) return {};
    auto got = (*c)->FetchAtLeast(expected, 20s);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    if (!got) return {};
    // Nothing more than expected follows.
    auto more = (*c)->Fetch(300ms);
    EXPECT_TRUE(more.has_value());
    if (more && !more->empty()) {
      ADD_FAILURE() << more->size() << " more, first " << (*more)[0].data;
    }
    return *got;
  }

  // Every message i of `n` is in the stream once, in order of i.
  void ExpectExactlyOnceInOrder(const std::vector<StreamMessage>& got, int n) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(got[i].data, "event " + std::to_string(i)) << "at " << i;
      ASSERT_EQ(got[i].msg_id, "id-" + std::to_string(i));
      if (i > 0) {
        ASSERT_GT(got[i].seq, got[i - 1].seq);
      }
    }
  }

  // Every message i of `n` is in the stream once, whatever the order: around a server crash the
  // client may hand over what it held before the resend of what the crash lost.
  void ExpectExactlyOnce(const std::vector<StreamMessage>& got, int n) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    std::vector<int> seen(static_cast<std::size_t>(n), 0);
    for (const StreamMessage& m : got) {
      ASSERT_TRUE(m.data.starts_with("event ")) << m.data;
      const int i = std::stoi(m.data.substr(6));
      ASSERT_TRUE(i >= 0 && i < n) << m.data;
      ASSERT_EQ(m.msg_id, "id-" + std::to_string(i));
      ++seen[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << "event " << i;
  }

  testing_support::NatsServer nats_;
};

TEST_F(StreamTest, StoresEveryMessageOnceInOrderWithItsId) {
  auto p = Open();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Covers("test.a"));
  EXPECT_FALSE(p->Covers("test.c"));
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(p->Publish(i % 2 ? "test.a" : "test.b", "event " + std::to_string(i),
                           "id-" + std::to_string(i)));
  }
  auto st = p->WaitAcked(20s);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  StreamPublisher::Stats s = p->GetStats();
  EXPECT_EQ(s.acked, static_cast<std::uint64_t>(kCount));
  EXPECT_EQ(s.buffered, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_TRUE(s.last_error.empty()) << s.last_error;
  ExpectExactlyOnceInOrder(ReadAll(kCount), kCount);
}

TEST_F(StreamTest, SameIdAgainIsDroppedByTheServer) {
  auto p = Open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Publish("test.a", "event 0", "id-0"));
  ASSERT_TRUE(p->Publish("test.a", "event 0", "id-0"));
  ASSERT_TRUE(p->Publish("test.b", "event 1", "id-1"));
  ASSERT_TRUE(p->WaitAcked(10s).has_value());
  // A second publisher (a restarted daemon) sends the same again.
  p.reset();
  p = Open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Publish("test.a", "event 0", "id-0"));
  ASSERT_TRUE(p->WaitAcked(10s).has_value());
  EXPECT_EQ(p->GetStats().duplicates, 1u);
  ExpectExactlyOnceInOrder(ReadAll(2), 2);
}

TEST_F(StreamTest, AnExistingStreamWithOtherSettingsIsRefusedAndLeftAlone) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Open()) << "the same settings again are fine";
  struct Case {
    const char* name;
    void (*change)(StreamConfig*);
    const char* said;
  };
  const Case cases[] = {
      {"max_age", [](StreamConfig* c) { c->max_age = 1h; }, "max_age 168h"},
      {"max_bytes", [](StreamConfig* c) { c->max_bytes = 1 << 20; }, "max_bytes 0"},
      {"replicas", [](StreamConfig* c) { c->replicas = 3; }, "replicas 1"},
      {"duplicate_window", [](StreamConfig* c) { c->duplicate_window = 10min; },
       "duplicate_window 2m"},
      {"subjects", [](StreamConfig* c) { c->subjects.push_back("test.c"); },
       "subjects test.a,test.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamConfig changed = TestConfig();
    c.change(&changed);
    auto p = OpenStream(nats_.Url(), changed, StreamOptions{});
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message.find("stream EVENTS exists with other settings"), std::string::npos)
        << p.error().message;
    EXPECT_NE(p.error().message.find(c.said), std::string::npos) << p.error().message;
  }
  EXPECT_TRUE(Open()) << "the stream was not changed";
}

TEST_F(StreamTest, ServerKilledAndRestartedLosesAndRepeatsNothing) {
  auto p = Open();
  ASSERT_TRUE(p);
  constexpr int kCount = 3000;
  std::atomic<int> published{0};
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!p->Publish("test.a", "event " + std::to_string(i), "id-" + std::to_string(i))) return;
      published.store(i + 1);
      if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // a steady stream, not one burst
    }
  });
  ASSERT_TRUE(WaitFor([&] { return published.load() > kCount / 3; }));
  nats_.Kill();
  ASSERT_TRUE(WaitFor([&] { return !p->GetStats().connected; }));
  auto st = nats_.Restart();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  producer.join();
  ASSERT_EQ(published.load(), kCount);
  st = p->WaitAcked(30s);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(p->GetStats().refused, 0u);
  ExpectExactlyOnce(ReadAll(kCount), kCount);
}

TEST_F(StreamTest, AFullBufferRefusesCountsAndKeepsWhatItHolds) {
  StreamOptions o;
  o.max_buffered_bytes = 100;
  auto p = Open(TestConfig(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(nats_.Stop().has_value());
  ASSERT_TRUE(WaitFor([&] { return !p->GetStats().connected; }));
  int taken = 0;
  for (int i = 0; i < 50; ++i) {
    if (p->Publish("test.a", "event " + std::to_string(i), "id-" + std::to_string(i))) {
      taken = i + 1;
    } else {
      break;
    }
  }
  ASSERT_GT(taken, 0);
  ASSERT_LT(taken, 50);
  EXPECT_FALSE(p->Publish("test.a", "one more", "id-more"));
  EXPECT_EQ(p->GetStats().refused, 2u) << "the one that ended the loop and this one";
  EXPECT_FALSE(p->WaitAcked(200ms).has_value()) << "nothing can be acknowledged while down";
  ASSERT_TRUE(nats_.Restart().has_value());
  auto st = p->WaitAcked(20s);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ExpectExactlyOnceInOrder(ReadAll(taken), taken);
}

TEST(StreamDurationTest, ReadsAndWritesDurations) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {{"168h", 168h}, {"2m", 2min}, {"90s", 90s}, {"1h30m", 90min},
                        {"500ms", 500ms}};
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
    EXPECT_EQ(DurationText(*d), c.text == std::string("90s") ? "1m30s" : c.text);
  }
  for (const char* bad : {"", "h", "10", "10d", "-1h", "1.5h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(MessageIdTest, SameMessageSameIdOtherContentOtherId) {
  EXPECT_EQ(MessageId("calls", "c1:Ringing", "{}"), MessageId("calls", "c1:Ringing", "{}"));
  EXPECT_NE(MessageId("calls", "c1:Ringing", "{}"), MessageId("calls", "c1:Ringing", "{ }"));
  EXPECT_EQ(MessageId("cdr", "42", "x").rfind("cdr:42:", 0), 0u);
}

}  // namespace
}  // namespace bus

namespace bus {
namespace {

TEST(StreamConfigFromJsonTest, ReadsTheSettingsAndRefusesBadOnes) {
  using namespace std::chrono_literals;
  auto none = StreamConfigFromJson(nullptr, "PBXLINK");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  nlohmann::json empty = nlohmann::json::object();
  auto defaults = StreamConfigFromJson(&empty, "PBXLINK");
  ASSERT_TRUE(defaults.has_value() && defaults->has_value());
  EXPECT_EQ((*defaults)->name, "PBXLINK");
  EXPECT_EQ((*defaults)->max_age, 168h);
  EXPECT_EQ((*defaults)->duplicate_window, 2min);
  EXPECT_EQ((*defaults)->replicas, 1);
  EXPECT_EQ((*defaults)->max_bytes, 0);

  nlohmann::json full = nlohmann::json::parse(
      R"({"stream":"CALLS","max_age":"24h","max_bytes":1048576,"replicas":3,"duplicate_window":"5m"})");
  auto c = StreamConfigFromJson(&full, "PBXLINK");
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->name, "CALLS");
  EXPECT_EQ((*c)->max_age, 24h);
  EXPECT_EQ((*c)->max_bytes, 1048576);
  EXPECT_EQ((*c)->replicas, 3);
  EXPECT_EQ((*c)->duplicate_window, 5min);

  for (const char* bad : {R"("PBXLINK")", R"({"stream":""})", R"({"stream":"a.b"})",
                          R"({"max_age":168})", R"({"max_age":"7d"})", R"({"max_bytes":-1})",
                          R"({"replicas":0})", R"({"replicas":6})", R"({"duplicate_window":"0s"})",
                          R"({"max_age":"1m","duplicate_window":"2m"})", R"({"replica":3})"}) {
    nlohmann::json j = nlohmann::json::parse(bad);
    auto r = StreamConfigFromJson(&j, "PBXLINK");
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_EQ(r.error().message.rfind("mq.jetstream", 0), 0u) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace bus
