#include "chats/store.h"

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "chats/queue.h"
#include "testing/temp_dir.h"

namespace chats {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::KvStore::Open(dir_.File("-cache.db"));
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    store_ = std::make_unique<MessageStore>(db_.get(), [this] { return now_; });
  }

  // The entries of a bucket; absent bucket: none.
  std::map<std::string, std::string> Bucket(std::string_view name) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(db_->View([&](base::KvTxn& t) -> base::Status {
      auto b = t.Bucket(name);
      if (!b) return base::Ok();
      base::KvCursor c = b->Cursor();
      for (auto e = c.First(); e; e = c.Next()) out.emplace(e->key, e->value);
      return base::Ok();
    }));
    return out;
  }
  bool HasBucket(std::string_view name) {
    bool has = false;
    EXPECT_TRUE(db_->View([&](base::KvTxn& t) -> base::Status {
      has = t.Bucket(name).has_value();
      return base::Ok();
    }));
    return has;
  }
  void Put(std::string_view bucket, std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->Update([&](base::KvTxn& t) -> base::Status {
      auto b = t.CreateBucketIfNotExists(bucket);
      if (!b) return tl::unexpected(b.error());
      return b->Put(key, value);
    }));
  }
  void StoreText(const std::string& id) {
    Message m;
    m.type = "text/plain";
    m.id = id;
    m.chat_jid = "79001234567@s.whatsapp.net";
    m.text = "text of " + id;
    const std::string json = EncodeMessage(m);
    // A table case stores the ids of the case before it again: they are new messages here.
    ASSERT_TRUE(db_->Update([&](base::KvTxn& t) -> base::Status {
      auto b = t.Bucket(kBucketSeen);
      return b ? b->Delete(IncomingKey(id)) : base::Ok();
    }));
    auto fresh = store_->StoreIncoming(id, json, "message," + json);
    ASSERT_TRUE(fresh && *fresh);
  }
  std::vector<std::string> RecentIds() {
    auto got = store_->RecentMessages();
    EXPECT_TRUE(got) << got.error().message;
    std::vector<std::string> ids;
    if (got) {
      for (const Message& m : *got) ids.push_back(m.id);
    }
    return ids;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<base::KvStore> db_;
  std::unique_ptr<MessageStore> store_;
  std::int64_t now_ = 1700000000;
};

// Records compared by their JSON.
std::string Show(const std::vector<MessageStatus>& list) {
  std::string out;
  for (const MessageStatus& s : list) out += EncodeMessageStatus(s) + "\n";
  return out;
}

std::string Id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%04d", i);
  return buf;
}

TEST_F(StoreTest, RecentMessagesHandsOutTheFirstHundredByKeyUntilAcknowledged) {
  EXPECT_TRUE(RecentIds().empty());
  EXPECT_FALSE(HasBucket(kBucketRead)) << "nothing handed out, nothing marked";
  ASSERT_TRUE(db_->Update([&](base::KvTxn& t) -> base::Status {
    auto b = t.CreateBucketIfNotExists(kBucketIncoming);
    if (!b) return tl::unexpected(b.error());
    for (int i = 149; i >= 0; i--) {
      Message m;
      m.type = "text/plain";
      m.id = Id(i);
      if (auto p = b->Put(m.id, EncodeMessage(m)); !p) return p;
    }
    return base::Ok();
  }));
  // A value that is not a message is passed over and does not count against the hundred.
  Put(kBucketIncoming, "m0000x", "not json");

  std::vector<std::string> want;
  for (int i = 0; i < 100; i++) want.push_back(Id(i));
  EXPECT_EQ(RecentIds(), want);
  auto read = Bucket(kBucketRead);
  EXPECT_EQ(read.size(), 100u);
  EXPECT_EQ(read["m0000"], "1700000000");
  EXPECT_EQ(read.count("m0100"), 0u);

  now_ += 60;
  EXPECT_EQ(RecentIds(), want) << "the same messages again until they are acknowledged";
  EXPECT_EQ(Bucket(kBucketRead)["m0099"], "1700000060") << "every hand-out renews the time";

  std::vector<std::string> first_ten(want.begin(), want.begin() + 10);
  ASSERT_TRUE(store_->MarkAsRead(first_ten, nullptr));
  auto next = RecentIds();
  ASSERT_EQ(next.size(), 100u);
  EXPECT_EQ(next.front(), "m0010");
  EXPECT_EQ(next.back(), "m0109");
}

TEST_F(StoreTest, MarkAsReadRemovesKnownIdsAndSendsReceiptsOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool receipts;
    std::vector<std::string> want_receipts;
    std::vector<std::string> want_left;
  };
  const Case kCases[] = {
      {"receipts", {"a", "b"}, true, {"a", "b"}, {"c", "bad"}},
      {"no receipts", {"a"}, false, {}, {"b", "c", "bad"}},
      {"unknown ids passed over", {"zz", "c"}, true, {"c"}, {"a", "b", "bad"}},
      {"undecodable removed without a receipt", {"bad"}, true, {}, {"a", "b", "c"}},
      {"empty list", {}, true, {}, {"a", "b", "c", "bad"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* id : {"a", "b", "c"}) StoreText(id);
    Put(kBucketIncoming, "bad", "[1,2]");
    std::vector<std::string> receipts;
    MessageStore::ReceiptFn fn = [&](const Message& m) { receipts.push_back(m.id); };
    ASSERT_TRUE(store_->MarkAsRead(c.ids, c.receipts ? fn : nullptr));
    EXPECT_EQ(receipts, c.want_receipts);
    std::vector<std::string> left;
    for (const auto& [k, v] : Bucket(kBucketIncoming)) left.push_back(k);
    std::vector<std::string> want = c.want_left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    ASSERT_TRUE(store_->MarkAsRead({"a", "b", "c", "bad"}, nullptr));
  }
}

TEST_F(StoreTest, MarkAsReadOnAnEmptyStoreCreatesNothing) {
  ASSERT_TRUE(store_->MarkAsRead({"a"}, [](const Message&) { FAIL(); }));
  EXPECT_FALSE(HasBucket(kBucketIncoming));
}

TEST_F(StoreTest, CleanPassRemovesMessagesHandedOutMoreThanAWeekAgo) {
  for (const char* id : {"old", "recent", "never", "garbled", "edge"}) StoreText(id);
  const std::int64_t day = 24 * 3600;
  Put(kBucketRead, "old", std::to_string(now_ - 8 * day));
  Put(kBucketRead, "recent", std::to_string(now_ - 6 * day));
  Put(kBucketRead, "garbled", "yesterday");  // not a number: as old as can be
  Put(kBucketRead, "edge", std::to_string(now_ - 7 * day));  // exactly a week: stays
  Put(kBucketRead, "acked", std::to_string(now_ - 9 * day));  // acknowledged earlier

  store_->CleanPass();

  std::vector<std::string> left, read;
  for (const auto& [k, v] : Bucket(kBucketIncoming)) left.push_back(k);
  for (const auto& [k, v] : Bucket(kBucketRead)) read.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"edge", "never", "recent"}));
  EXPECT_EQ(read, (std::vector<std::string>{"edge", "recent"}));

  now_ += 1;
  store_->CleanPass();
  left.clear();
  for (const auto& [k, v] : Bucket(kBucketIncoming)) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"never", "recent"}));
}

TEST_F(StoreTest, CleanPassWithoutIncomingLeavesReadTimes) {
  Put(kBucketRead, "x", "0");
  store_->CleanPass();
  EXPECT_EQ(Bucket(kBucketRead).size(), 1u);
}

TEST_F(StoreTest, MessagesStatusReportsFinalStatesOnceAndKeepsQueuedOnes) {
  auto empty = store_->MessagesStatus({"a"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Show(*empty), Show({MessageStatus{}})) << "no bucket: empty records";
  EXPECT_FALSE(HasBucket(kBucketOutgoing));

  Put(kBucketOutgoing, "sent", R"({"id":"sent","status":"sent","sent_timestamp":17,"attempts":1})");
  Put(kBucketOutgoing, "queued", R"({"id":"queued","status":"queued","attempts":0})");
  Put(kBucketOutgoing, "failed", R"({"id":"failed","status":"error","attempts":3})");
  Put(kBucketOutgoing, "bad", R"({"id":"bad","attempts":"x"})");

  auto first = store_->MessagesStatus({"sent", "queued", "unknown", "failed", "bad"});
  ASSERT_TRUE(first);
  EXPECT_EQ(Show(*first), Show({{"sent", "sent", 17, 1},
                                 {"queued", "queued", 0, 0},
                                 {},
                                 {"failed", "error", 0, 3},
                                 {}}));
  auto second = store_->MessagesStatus({"sent", "queued", "failed", "bad"});
  ASSERT_TRUE(second);
  EXPECT_EQ(Show(*second), Show({{}, {"queued", "queued", 0, 0}, {}, {}}));
  auto none = store_->MessagesStatus({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, DeliveryRecordsThroughQueuedAndAttempts) {
  // No delivery record was ever made: an attempt writes nothing.
  ASSERT_TRUE(db_->Update([](base::KvTxn& t) -> base::Status {
    auto r = PutAttemptRecord(t, "x", 1, true, true, 5);
    return r ? base::Ok() : tl::unexpected(r.error());
  }));
  EXPECT_FALSE(HasBucket(kBucketOutgoing));

  auto update = [&](auto fn) { return db_->Update([&](base::KvTxn& t) { return fn(t); }); };
  ASSERT_TRUE(update([](base::KvTxn& t) { return PutQueuedRecord(t, "m1"); }));
  EXPECT_EQ(Bucket(kBucketOutgoing)["m1"], R"({"id":"m1","status":"queued","attempts":0})");

  auto attempt = [&](const char* id, int n, bool ok, std::int64_t now, bool final) {
    return update([&](base::KvTxn& t) -> base::Status {
      auto r = PutAttemptRecord(t, id, n, ok, final, now);
      return r ? base::Ok() : tl::unexpected(r.error());
    });
  };
  // A failure with a retry to come leaves the message queued; only giving up is an error.
  ASSERT_TRUE(attempt("m1", 1, false, 100, false));
  EXPECT_EQ(Bucket(kBucketOutgoing)["m1"], R"({"id":"m1","status":"queued","attempts":1})");
  ASSERT_TRUE(attempt("m1", 2, true, 200, true));
  EXPECT_EQ(Bucket(kBucketOutgoing)["m1"],
            R"({"id":"m1","status":"sent","sent_timestamp":200,"attempts":2})");
  // A failure after a success keeps the time of the success.
  ASSERT_TRUE(attempt("m1", 3, false, 300, true));
  EXPECT_EQ(Bucket(kBucketOutgoing)["m1"],
            R"({"id":"m1","status":"error","sent_timestamp":200,"attempts":3})");

  // A record reported and removed meanwhile is written anew, under the client's id.
  ASSERT_TRUE(attempt("gone", 2, true, 400, true));
  EXPECT_EQ(Bucket(kBucketOutgoing)["gone"],
            R"({"id":"gone","status":"sent","sent_timestamp":400,"attempts":2})");
  // A stored record that names another id is put right.
  ASSERT_TRUE(update([](base::KvTxn& t) -> base::Status {
    auto b = t.CreateBucketIfNotExists(kBucketOutgoing);
    if (!b) return tl::unexpected(b.error());
    return b->Put("m2", R"({"id":"3EB0WA","status":"queued","attempts":1})");
  }));
  ASSERT_TRUE(attempt("m2", 2, false, 500, false));
  EXPECT_EQ(Bucket(kBucketOutgoing)["m2"], R"({"id":"m2","status":"queued","attempts":2})");
  auto reported = store_->MessagesStatus({"m2"});
  ASSERT_TRUE(reported);
  EXPECT_EQ(Bucket(kBucketOutgoing).count("m2"), 1u) << "a message still on its way keeps its record";

  // Queuing again over "sent" is refused and leaves the record; over "error" it starts over.
  auto again = update([](base::KvTxn& t) { return PutQueuedRecord(t, "gone"); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "message 'gone' was already sent");
  EXPECT_NE(Bucket(kBucketOutgoing)["gone"].find("\"sent\""), std::string::npos);
  ASSERT_TRUE(update([](base::KvTxn& t) { return PutQueuedRecord(t, "m1"); }));
  EXPECT_EQ(Bucket(kBucketOutgoing)["m1"], R"({"id":"m1","status":"queued","attempts":0})");
}

MessageQueueItem Item(const std::string& id) {
  return MessageQueueItem{id, "79001234567@s.whatsapp.net", "hello " + id, 1, {}};
}

TEST_F(StoreTest, OutgoingQueueIsBoundedAndRefusesAtOnceWhenFull) {
  OutgoingQueue q(db_.get(), 3);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(q.Add(Item(id), nullptr));
  auto full = q.Add(Item("d"), nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, kErrQueueFull);
  EXPECT_EQ(Bucket(kBucketOutgoing).count("d"), 0u) << "a refused message leaves no record";

  // A message being sent, and one waiting for its retry, still hold their places.
  auto a = q.Take(nullptr);
  ASSERT_TRUE(a);
  EXPECT_FALSE(q.Add(Item("d"), nullptr));
  ASSERT_TRUE(db_->Update([&](base::KvTxn& t) { return q.StoreRetryIn(t, &*a, Item("a"), "3EB0AA"); }));
  q.PutBack(*a);
  EXPECT_FALSE(q.Add(Item("d"), nullptr));

  auto b = q.Take(nullptr);
  ASSERT_TRUE(b);
  ASSERT_TRUE(db_->Update([&](base::KvTxn& t) { return q.RemoveIn(t, *b); }));
  q.Release(*b);
  EXPECT_EQ(q.Unfinished(), 2u);
  ASSERT_TRUE(q.Add(Item("d"), nullptr));

  // Order now: c, then the retried a, then d.
  std::vector<std::string> order;
  for (int i = 0; i < 3; i++) {
    auto e = q.Take(nullptr);
    ASSERT_TRUE(e);
    auto m = q.Load(*e);
    ASSERT_TRUE(m) << m.error().message;
    order.push_back(m->item.id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "d"}));
}

TEST_F(StoreTest, OutgoingQueueByteBudgetCountsStoredBytes) {
  MessageQueueItem big = Item("big");
  big.text = std::string(600, 'x');
  OutgoingQueue q(db_.get(), 100, 1000);
  ASSERT_TRUE(q.Add(big, nullptr));
  big.id = "big2";
  EXPECT_FALSE(q.Add(big, nullptr));
  EXPECT_TRUE(q.Add(Item("small"), nullptr));
}

TEST_F(StoreTest, OutgoingQueueRestoresUnfinishedMessagesInOrderWithTheirProgress) {
  MessageQueueItem two = Item("two");
  two.attachments = {{"image/png", "iVBORw0K", ""}, {"application/pdf", "JVBERi0=", "a.pdf"}};
  {
    OutgoingQueue q(db_.get());
    for (const MessageQueueItem& it : {Item("one"), two, Item("three")}) {
      ASSERT_TRUE(q.Add(it, nullptr));
    }
    // "one" fails once and waits behind the others; "two" had its image sent.
    auto one = q.Take(nullptr);
    ASSERT_TRUE(one);
    one->attempts = 1;
    ASSERT_TRUE(db_->Update([&](base::KvTxn& t) { return q.StoreRetryIn(t, &*one, Item("one"), "3EB0AA"); }));
    q.PutBack(*one);
    auto e2 = q.Take(nullptr);
    ASSERT_TRUE(e2);
    e2->attempts = 1;
    e2->sent_parts = {true, false};
    ASSERT_TRUE(db_->Update([&](base::KvTxn& t) { return q.StoreRetryIn(t, &*e2, two, "3EB0AA"); }));
    // The process ends here: nothing else is recorded.
  }
  OutgoingQueue q(db_.get());
  auto n = q.Restore();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(q.Unfinished(), 3u);
  struct Want {
    std::string id;
    int attempts;
    std::vector<bool> sent_parts;
  };
  const Want kWant[] = {{"three", 0, {}}, {"one", 1, {}}, {"two", 1, {true, false}}};
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.id);
    auto e = q.Take(nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->attempts, w.attempts);
    EXPECT_EQ(e->sent_parts, w.sent_parts);
    auto m = q.Load(*e);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->item.id, w.id);
    if (w.id == "two") {
      EXPECT_EQ(EncodeQueueItem(m->item), EncodeQueueItem(two));
    }
  }
}

TEST_F(StoreTest, OutgoingQueueNotesAResubmissionOfASentMessage) {
  Put(kBucketOutgoing, "s", R"({"id":"s","status":"sent","sent_timestamp":9,"attempts":1})");
  OutgoingQueue q(db_.get());
  std::string note;
  ASSERT_TRUE(q.Add(Item("s"), &note));
  EXPECT_EQ(note, "message 's' was already sent");
  EXPECT_EQ(q.Unfinished(), 1u) << "queued all the same";
  EXPECT_EQ(Bucket(kBucketOutgoing)["s"],
            R"({"id":"s","status":"sent","sent_timestamp":9,"attempts":1})");
}

TEST_F(StoreTest, IncomingIsStoredOnceWithItsEventInTheOutbox) {
  auto first = store_->StoreIncoming("m1", R"({"id":"m1"})", "message,one");
  ASSERT_TRUE(first && *first);
  // Delivered again, with other content: the first stays, no second event.
  auto again = store_->StoreIncoming("m1", R"({"id":"m1","text":"other"})", "message,two");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Bucket(kBucketIncoming), (std::map<std::string, std::string>{{"m1", R"({"id":"m1"})"}}));
  EXPECT_EQ(store_->OutboxSize(), 1u);
  // Acknowledged by the client and delivered once more: still not taken in again.
  ASSERT_TRUE(store_->MarkAsRead({"m1"}, nullptr));
  again = store_->StoreIncoming("m1", R"({"id":"m1"})", "message,three");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(Bucket(kBucketIncoming).empty());
  // A week later the id is forgotten.
  now_ += kReadRetentionSeconds + 1;
  store_->CleanPass();
  EXPECT_TRUE(Bucket(kBucketSeen).empty());
}

TEST_F(StoreTest, OutboxPublishesInOrderAndKeepsWhatFailed) {
  for (const char* e : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(db_->Update([&](base::KvTxn& t) { return PutOutboxIn(t, e); }));
  }
  std::vector<std::string> got;
  int fail_at = 3;
  auto publish = [&](std::string_view p) -> base::Status {
    if (static_cast<int>(got.size()) + 1 == fail_at) return base::Fail("bus down");
    got.emplace_back(p);
    return base::Ok();
  };
  auto n = store_->PublishOutbox(publish, 10);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "bus down");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store_->OutboxSize(), 2u);
  fail_at = 0;
  n = store_->PublishOutbox(publish, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  n = store_->PublishOutbox(publish, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(store_->OutboxSize(), 0u);
}

TEST_F(StoreTest, IdsLongerThanAKeyAreStoredUnderTheirHash) {
  const std::string fits(kMaxKeyBytes, 'a'), too_long(kMaxKeyBytes + 1, 'a'),
      other_long(5000, 'b');
  const std::string looks_derived = std::string(kDerivedKeyPrefix) + "00";
  EXPECT_EQ(IncomingKey(fits), fits);
  EXPECT_EQ(IncomingKey(too_long).substr(0, kDerivedKeyPrefix.size()), kDerivedKeyPrefix);
  EXPECT_NE(IncomingKey(too_long), IncomingKey(other_long));
  EXPECT_NE(IncomingKey(looks_derived), looks_derived);
  for (const std::string& id : {fits, too_long, other_long, looks_derived}) StoreText(id);
  EXPECT_EQ(Bucket(kBucketIncoming).size(), 4u);
  auto recent = store_->RecentMessages();
  ASSERT_TRUE(recent);
  std::set<std::string> ids;
  for (const Message& m : *recent) ids.insert(m.id);
  EXPECT_EQ(ids, (std::set<std::string>{fits, too_long, other_long, looks_derived}));
  EXPECT_EQ(Bucket(kBucketRead).count(IncomingKey(other_long)), 1u);
  ASSERT_TRUE(store_->MarkAsRead({too_long, other_long}, nullptr));
  EXPECT_EQ(Bucket(kBucketIncoming).size(), 2u);
}

TEST(ValidateAttachmentsTest, RefusesBadBase64AndFilesTooLarge) {
  struct Case {
    const char* name;
    std::vector<Attachment> in;
    std::string want_error;
  };
  const std::size_t kMax = 1000;
  const std::string max_file(kMax, 'x');
  const std::string too_big(kMax + 1, 'x');
  const Case kCases[] = {
      {"none", {}, ""},
      {"valid", {{"image/png", "aGVsbG8=", ""}}, ""},
      {"not base64", {{"image/png", "hello!", ""}}, std::string(kErrAttachmentBase64)},
      {"second bad", {{"image/png", "aGVsbG8=", ""}, {"video/mp4", "a", ""}},
       std::string(kErrAttachmentBase64)},
      {"largest allowed", {{"video/mp4", base::Base64Encode(max_file), ""}}, ""},
      {"one byte too large", {{"video/mp4", base::Base64Encode(too_big), ""}},
       std::string(kErrAttachmentTooLarge)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateAttachments(c.in, kMax);
    EXPECT_EQ(st ? "" : st.error().message, c.want_error);
  }
}

}  // namespace
}  // namespace chats
