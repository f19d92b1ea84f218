#include "pbxlink/history/history.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/kv_store.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace pbxlink::history {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A steady clock the test moves by hand.
class FakeClock {
 public:
  StoreOptions::Clock Fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
    };
  }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(hours(1000)).count()};
};

Record Call(const std::string& entire_id, const std::string& leg_status = "ANSWER") {
  Record r;
  r.Event = "provider.v1.cdr";
  r.EntireID = entire_id;
  uni::UniversalCdrDetail d;
  d.CallId = entire_id + "-1";
  d.Status = leg_status;
  d.From.Number = "201";
  d.To.Number = "202";
  r.Details = {d};
  return r;
}

Detail Leg(int n) {
  Detail d;
  d.CallId = "g" + std::to_string(n) + "-1";
  d.Started = base::Time::FromUnixNanos((1713867243LL + n) * 1'000'000'000, 0);
  return d;
}

std::vector<std::string> Numbers(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.No);
  return out;
}

std::vector<std::string> CallIds(const std::vector<Detail>& details) {
  std::vector<std::string> out;
  for (const auto& d : details) out.push_back(d.CallId);
  return out;
}

std::string HelperPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "history_test_helper")
      .string();
}

class HistoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<History> Open(StoreOptions o = {}) {
    if (!o.clock) o.clock = clock_.Fn();
    auto h = NewHistory(path_, std::move(o));
    EXPECT_TRUE(h) << h.error().message;
    return h ? std::move(*h) : nullptr;
  }

  testing_support::TempDir dir_;
  std::string path_ = dir_.File("history.db");
  FakeClock clock_;
};

TEST_F(HistoryTest, FirstPutIsNumberOneUnderTheBigEndianKey) {
  auto h = Open();
  ASSERT_TRUE(h);
  Record r = Call("1713867243.1");
  r.QueueStatus = {QueueStatus()};
  r.QueueStatus[0].Name = "sales";
  ASSERT_TRUE(h->Put(kHistorySection, r));
  h.reset();

  // The file itself: one entry, key 00..01, value the numbered record without queue status.
  auto store = base::KvStore::Open(path_);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE((*store)->View([](base::KvTxn& t) -> base::Status {
    auto b = t.BucketPath("history");
    EXPECT_TRUE(b);
    if (!b) return base::Ok();
    EXPECT_EQ(b->Count(), 1u);
    auto e = b->Cursor().First();
    EXPECT_TRUE(e);
    if (!e) return base::Ok();
    EXPECT_EQ(e->key, std::string("\0\0\0\0\0\0\0\x01", 8));
    Record want = Call("1713867243.1");
    want.No = "1";
    EXPECT_EQ(e->value, want.ToJson().dump());
    return base::Ok();
  }));
}

TEST_F(HistoryTest, SameCallWithinTheHourReplacesItsRecord) {
  auto h = Open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Put(kHistorySection, Call("a", "NOANSWER")));
  ASSERT_TRUE(h->Put(kHistorySection, Call("b")));
  clock_.Advance(minutes(59));
  ASSERT_TRUE(h->Put(kHistorySection, Call("a", "ANSWER")));

  auto all = h->GetLatest(kHistorySection, 20);
  ASSERT_EQ(Numbers(all), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(all[0].EntireID, "a");
  EXPECT_EQ(all[0].Details.at(0).Status, "ANSWER");

  // An hour after its number was given, the call is a new record.
  clock_.Advance(minutes(2));
  ASSERT_TRUE(h->Put(kHistorySection, Call("a", "BUSY")));
  all = h->GetLatest(kHistorySection, 20);
  ASSERT_EQ(Numbers(all), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(all[0].Details.at(0).Status, "ANSWER");
  EXPECT_EQ(all[2].Details.at(0).Status, "BUSY");

  // The sequence lives in the file; the cache does not survive a restart.
  h.reset();
  h = Open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Put(kHistorySection, Call("b")));
  EXPECT_EQ(Numbers(h->GetLatest(kHistorySection, 20)),
            (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(HistoryTest, FailedPutDoesNotLendItsNumberToTheCall) {
  StoreOptions o;
  o.map_size = 256 * 1024;
  auto h = Open(o);
  ASSERT_TRUE(h);
  Record huge = Call("a");
  huge.Details[0].Record = std::string(1024 * 1024, 'x');
  auto st = h->Put(kHistorySection, huge);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("MDB_MAP_FULL"), std::string::npos) << st.error().message;

  ASSERT_TRUE(h->Put(kHistorySection, Call("b")));
  ASSERT_TRUE(h->Put(kHistorySection, Call("a")));
  auto all = h->GetLatest(kHistorySection, 20);
  ASSERT_EQ(Numbers(all), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(all[0].EntireID, "b");
  EXPECT_EQ(all[1].EntireID, "a");
}

TEST_F(HistoryTest, ReadsInTheirOrdersAndSkipUndecodableValues) {
  {
    // Values written by something else: two that are not records sit between ours.
    auto store = base::KvStore::Open(path_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Update([](base::KvTxn& t) -> base::Status {
      auto b = t.CreateBucketPath("history");
      if (!b) return tl::unexpected(b.error());
      for (int i = 0; i < 2; i++) {
        auto n = b->NextSequence();
        if (!n) return tl::unexpected(n.error());
        if (auto st = b->Put(RecordKey(*n), i == 0 ? "not json" : R"({"no":1})"); !st) {
          return st;
        }
      }
      return base::Ok();
    }));
  }
  auto h = Open();
  ASSERT_TRUE(h);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(h->Put(kHistorySection, Call("c" + std::to_string(i))));

  struct Case {
    const char* name;
    std::vector<Record> got;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"latest 5 of 10, oldest first", h->GetLatest(kHistorySection, 5),
       {"8", "9", "10", "11", "12"}},
      {"latest 20 takes all that decode", h->GetLatest(kHistorySection, 20),
       {"3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {"range from 7", h->GetRange(kHistorySection, RecordKey(7), 20),
       {"7", "8", "9", "10", "11", "12"}},
      {"range from the start skips and does not count bad values",
       h->GetRange(kHistorySection, RecordKey(0), 2), {"3", "4"}},
      {"range past the end", h->GetRange(kHistorySection, RecordKey(13), 20), {}},
      {"n of 0", h->GetLatest(kHistorySection, 0), {}},
      {"negative n", h->GetRange(kHistorySection, "", -1), {}},
      {"missing section", h->GetLatest("nothing", 5), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Numbers(c.got), c.want);
  }
}

// Records written together number and replace exactly as one at a time would: a call twice
// in one write keeps one number, a call numbered by an earlier write keeps that one. A record
// the write cannot take costs only itself its place; the others are stored one by one.
TEST_F(HistoryTest, RecordsWrittenTogetherAreNumberedAsOneAtATime) {
  StoreOptions o;
  o.map_size = 256 * 1024;
  auto h = Open(o);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Put(kHistorySection, Call("a", "NOANSWER")));
  auto st = h->PutMany(kHistorySection, {Call("b"), Call("a", "ANSWER"), Call("c", "BUSY"),
                                         Call("c", "ANSWER")});
  ASSERT_EQ(st.size(), 4u);
  for (const auto& one : st) EXPECT_TRUE(one);
  auto all = h->GetLatest(kHistorySection, 20);
  ASSERT_EQ(Numbers(all), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(all[0].EntireID, "a");
  EXPECT_EQ(all[0].Details.at(0).Status, "ANSWER");
  EXPECT_EQ(all[1].EntireID, "b");
  EXPECT_EQ(all[2].EntireID, "c");
  EXPECT_EQ(all[2].Details.at(0).Status, "ANSWER");
  // The numbers given in the write are remembered for the calls' next records.
  ASSERT_TRUE(h->Put(kHistorySection, Call("b", "BUSY")));
  EXPECT_EQ(h->GetLatest(kHistorySection, 20).size(), 3u);

  Record huge = Call("d");
  huge.Details[0].Record = std::string(1024 * 1024, 'x');
  st = h->PutMany(kHistorySection, {Call("e"), huge, Call("f")});
  ASSERT_EQ(st.size(), 3u);
  EXPECT_TRUE(st[0]);
  EXPECT_FALSE(st[1]);
  EXPECT_TRUE(st[2]);
  all = h->GetLatest(kHistorySection, 20);
  ASSERT_EQ(Numbers(all), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(all[3].EntireID, "e");
  EXPECT_EQ(all[4].EntireID, "f");

  // Legs of several users in one write, trimmed at the limit as one at a time; every other
  // one comes with its text made already, as the CDR task gives them.
  std::vector<DetailLeg> legs;
  for (int i = 1; i <= 52; i++) {
    legs.push_back({UserSection("201"), Leg(i), i % 2 == 0 ? DetailText(Leg(i)) : ""});
  }
  legs.push_back({UserSection("202"), Leg(7), DetailText(Leg(7))});
  auto filed = h->PutDetails(legs, kUserDetailLimit);
  ASSERT_EQ(filed.size(), legs.size());
  for (const auto& one : filed) EXPECT_TRUE(one);
  std::vector<std::string> newest_first;
  for (int i = 52; i >= 2; i--) newest_first.push_back("g" + std::to_string(i) + "-1");
  EXPECT_EQ(CallIds(h->GetReverse(UserSection("201"), 100)), newest_first);
  EXPECT_EQ(CallIds(h->GetReverse(UserSection("202"), 100)), (std::vector<std::string>{"g7-1"}));
}

TEST_F(HistoryTest, UserDetailsSettleAtTheLimitPlusTheNewest) {
  auto h = Open();
  ASSERT_TRUE(h);
  const std::string user = UserSection("201");
  for (int i = 1; i <= 51; i++) ASSERT_TRUE(h->PutDetail(user, Leg(i), kUserDetailLimit));
  ASSERT_EQ(h->GetReverse(user, 100).size(), 51u);

  ASSERT_TRUE(h->PutDetail(user, Leg(52), kUserDetailLimit));
  auto all = h->GetReverse(user, 100);
  ASSERT_EQ(all.size(), 51u);
  EXPECT_EQ(all.front().CallId, "g52-1");
  EXPECT_EQ(all.back().CallId, "g2-1");  // the oldest one went

  EXPECT_EQ(CallIds(h->GetReverse(user, 3)), (std::vector<std::string>{"g52-1", "g51-1", "g50-1"}));

  // The same leg written again replaces itself; without a limit nothing is trimmed.
  ASSERT_TRUE(h->PutDetail(user, Leg(52), 0));
  ASSERT_TRUE(h->PutDetail(user, Leg(53), 0));
  EXPECT_EQ(CallIds(h->GetReverse(user, 2)), (std::vector<std::string>{"g53-1", "g52-1"}));
  EXPECT_EQ(h->GetReverse(user, 100).size(), 52u);

  // Other users are untouched.
  ASSERT_TRUE(h->PutDetail(UserSection("202"), Leg(1), kUserDetailLimit));
  EXPECT_EQ(h->GetReverse(UserSection("202"), 100).size(), 1u);
}

TEST_F(HistoryTest, LegsOfOneSecondAreAllKeptNewestFirstBesideOlderKeys) {
  const std::string user = UserSection("201");
  {
    // Details filed by an earlier version, keyed by their start time alone.
    auto store = base::KvStore::Open(path_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Update([&](base::KvTxn& t) -> base::Status {
      auto b = t.CreateBucketPath(user);
      if (!b) return tl::unexpected(b.error());
      for (int n : {10, 11}) {
        Detail d = Leg(n);
        d.CallId = "old" + std::to_string(n);
        auto st = b->Put(base::FormatRfc3339(d.Started), d.ToJson().dump());
        if (!st) return st;
      }
      return base::Ok();
    }));
  }
  auto h = Open();
  ASSERT_TRUE(h);
  // A queue rings two phones of one user for one caller: both legs start in second 11.
  Detail first = Leg(11);
  first.CallId = "q-1";
  Detail second = Leg(11);
  second.CallId = "q-2";
  ASSERT_TRUE(h->PutDetail(user, first, kUserDetailLimit));
  ASSERT_TRUE(h->PutDetail(user, second, kUserDetailLimit));
  ASSERT_TRUE(h->PutDetail(user, Leg(12), kUserDetailLimit));
  ASSERT_TRUE(h->PutDetail(user, Leg(9), kUserDetailLimit));
  EXPECT_EQ(CallIds(h->GetReverse(user, 100)),
            (std::vector<std::string>{"g12-1", "q-2", "q-1", "old11", "old10", "g9-1"}));

  // Trimming still drops the oldest first, whatever form its key has.
  for (int n = 13; n < 13 + kUserDetailLimit - 1; n++) {
    ASSERT_TRUE(h->PutDetail(user, Leg(n), kUserDetailLimit));
  }
  auto all = h->GetReverse(user, 100);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kUserDetailLimit + 1));
  EXPECT_EQ(all.back().CallId, "q-2");
}

TEST_F(HistoryTest, UnknownUserReadsEmptyAndBadSectionsFail) {
  auto h = Open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->PutDetail(UserSection("201"), Leg(1), kUserDetailLimit));
  EXPECT_TRUE(h->GetReverse(UserSection("999"), 10).empty());
  EXPECT_TRUE(h->GetReverse(UserSection("201"), 0).empty());

  auto st = h->PutDetail(UserSection("20\n1"), Leg(1), kUserDetailLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to create bucket: invalid bucket name");

  h->Close();
  EXPECT_FALSE(h->Put(kHistorySection, Call("x")));
  EXPECT_TRUE(h->GetReverse(UserSection("201"), 10).empty());
}

TEST_F(HistoryTest, QueueStatusIsKeptPerCallAndQueueForFourHours) {
  auto h = Open();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->GetQueueStatus("g"));

  QueueStatus sales;
  sales.Name = "sales";
  sales.Members = {QueueMember{"201", 1, 3, {}}};
  QueueStatus support;
  support.Name = "support";
  h->SetQueueStatus("g", sales);
  h->SetQueueStatus("g", support);
  sales.Members[0].CallsTaken = 4;
  h->SetQueueStatus("g", sales);

  auto got = h->GetQueueStatus("g");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "sales");
  EXPECT_EQ((*got)[0].Members.at(0).CallsTaken, 4);
  EXPECT_EQ((*got)[1].Name, "support");
  EXPECT_FALSE(h->GetQueueStatus("other"));

  // Every update restarts the four hours.
  clock_.Advance(hours(3));
  h->SetQueueStatus("g", support);
  clock_.Advance(hours(3));
  EXPECT_TRUE(h->GetQueueStatus("g"));
  clock_.Advance(hours(1));
  EXPECT_FALSE(h->GetQueueStatus("g"));
}

TEST_F(HistoryTest, ReadersSeeWholeRecordsWhileTheWriterPuts) {
  auto h = Open();
  ASSERT_TRUE(h);
  constexpr int kPuts = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kPuts; i++) {
      EXPECT_TRUE(h->Put(kHistorySection, Call("w" + std::to_string(i))));
      EXPECT_TRUE(h->PutDetail(UserSection("201"), Leg(i), kUserDetailLimit));
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto latest = h->GetLatest(kHistorySection, 10);
    for (std::size_t i = 1; i < latest.size(); i++) {
      ASSERT_EQ(std::stoi(latest[i].No), std::stoi(latest[i - 1].No) + 1);
    }
    auto details = h->GetReverse(UserSection("201"), 100);
    ASSERT_LE(details.size(), 51u);
    reads++;
  }
  writer.join();
  EXPECT_EQ(h->GetLatest(kHistorySection, 1).at(0).No, std::to_string(kPuts));
}

TEST_F(HistoryTest, SecondProcessWaitsForTheLockAndOpensOnceItIsFree) {
  auto h = Open();
  ASSERT_TRUE(h);
  testing_support::Subprocess p;
  ASSERT_TRUE(p.Start({HelperPath(), "open", path_}));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return p.Output().find("waiting") != std::string::npos; }));
  h.reset();
  auto code = p.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << p.Output();
  EXPECT_EQ(p.Output(), "waiting\nopened\n");
}

TEST_F(HistoryTest, SecondProcessGivesUpAfterThreeSeconds) {
  auto h = Open();
  ASSERT_TRUE(h);
  testing_support::Subprocess p;
  ASSERT_TRUE(p.Start({HelperPath(), "open", path_}));
  auto code = p.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
  EXPECT_EQ(p.Output(), "waiting\nfailed to open '" + path_ + "' with reason 'timeout'\n");
  // The holder is unaffected.
  EXPECT_TRUE(h->Put(kHistorySection, Call("still-mine")));
}

TEST_F(HistoryTest, KilledWriterLeavesEveryCommittedRecordReadable) {
  testing_support::Subprocess p;
  ASSERT_TRUE(p.Start({HelperPath(), "put-loop", path_}));
  auto committed = [&] {
    std::istringstream in(p.Output());
    std::string line, last;
    while (std::getline(in, line)) last = line;  // a line cut short has no newline yet
    return p.Output().ends_with('\n') ? last : std::string();
  };
  ASSERT_TRUE(testing_support::WaitFor([&] {
    std::string last = committed();
    return !last.empty() && std::stoul(last) >= 100;
  })) << p.Output();
  p.Kill(SIGKILL);
  ASSERT_TRUE(p.Wait(std::chrono::seconds(10)));
  std::string out = p.Output();
  out.erase(out.find_last_of('\n') + 1);  // whatever follows the last newline is unconfirmed
  std::istringstream in(out);
  std::string line;
  unsigned long last = 0;
  while (std::getline(in, line)) last = std::stoul(line);
  ASSERT_GE(last, 100u);

  auto h = Open();
  ASSERT_TRUE(h);
  auto all = h->GetRange(kHistorySection, RecordKey(1), 1'000'000);
  ASSERT_GE(all.size(), last);
  for (std::size_t i = 0; i < all.size(); i++) {
    ASSERT_EQ(all[i].No, std::to_string(i + 1));
    ASSERT_EQ(all[i].EntireID, "call-" + std::to_string(i + 1));
  }
  // The file takes writes again, continuing the sequence.
  ASSERT_TRUE(h->Put(kHistorySection, Call("after")));
  EXPECT_EQ(h->GetLatest(kHistorySection, 1).at(0).No, std::to_string(all.size() + 1));
}

}  // namespace
}  // namespace pbxlink::history
