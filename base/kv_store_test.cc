#include "base/kv_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvstore-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<KvStore> OpenStore() {
    auto s = KvStore::Open(path_);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
};

std::vector<std::string> Keys(KvCursor& c, bool reverse) {
  std::vector<std::string> out;
  if (reverse) {
    for (auto e = c.Last(); e; e = c.Prev()) out.emplace_back(e->key);
  } else {
    for (auto e = c.First(); e; e = c.Next()) out.emplace_back(e->key);
  }
  return out;
}

TEST_F(KvStoreTest, BucketsKeepTheirEntriesApart) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](KvTxn& t) -> Status {
    auto a = t.CreateBucketPath("a");
    auto ab = t.CreateBucketPath("ab");
    auto nested = t.CreateBucketPath("a/z");
    if (!a || !ab || !nested) return Fail("create");
    for (const char* k : {"k3", "k1", "k5"}) {
      if (auto st = a->Put(k, std::string("a-") + k); !st) return st;
    }
    if (auto st = ab->Put("k2", "ab-k2"); !st) return st;
    if (auto st = nested->Put("k0", "z-k0"); !st) return st;
    return nested->Put("k9", "z-k9");
  }));

  ASSERT_TRUE(store->View([](KvTxn& t) -> Status {
    auto a = t.BucketPath("a");
    EXPECT_TRUE(a);
    if (!a) return Ok();
    EXPECT_EQ(a->Count(), 3u);
    KvCursor c = a->Cursor();
    EXPECT_EQ(Keys(c, false), (std::vector<std::string>{"k1", "k3", "k5"}));
    EXPECT_EQ(Keys(c, true), (std::vector<std::string>{"k5", "k3", "k1"}));
    EXPECT_EQ(a->Get("k3")->value, "a-k3");
    EXPECT_FALSE(a->Get("k2"));
    EXPECT_FALSE(a->Get("k0"));

    auto nested = t.BucketPath("a/z");
    EXPECT_TRUE(nested);
    if (nested) {
      KvCursor nc = nested->Cursor();
      EXPECT_EQ(Keys(nc, true), (std::vector<std::string>{"k9", "k0"}));
    }
    auto ab = t.BucketPath("ab");
    EXPECT_TRUE(ab && ab->Count() == 1 && ab->Get("k2")->value == "ab-k2");
    return Ok();
  }));
}

TEST_F(KvStoreTest, CursorSeeksAndStopsAtTheBucketEdges) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](KvTxn& t) -> Status {
    auto b = t.CreateBucketPath("b");
    if (!b) return tl::unexpected(b.error());
    auto empty = t.CreateBucketPath("c");
    if (!empty) return tl::unexpected(empty.error());
    for (const char* k : {"k1", "k3", "k5"}) {
      if (auto st = b->Put(k, "v"); !st) return st;
    }
    return Ok();
  }));
  ASSERT_TRUE(store->View([](KvTxn& t) -> Status {
    KvCursor c = t.BucketPath("b")->Cursor();
    EXPECT_EQ(c.Seek("k2")->key, "k3");
    EXPECT_EQ(c.Next()->key, "k5");
    EXPECT_FALSE(c.Next());
    EXPECT_EQ(c.Seek("k3")->key, "k3");
    EXPECT_EQ(c.Prev()->key, "k1");
    EXPECT_FALSE(c.Prev());
    EXPECT_FALSE(c.Seek("k6"));

    KvCursor e = t.BucketPath("c")->Cursor();
    EXPECT_FALSE(e.First());
    EXPECT_FALSE(e.Last());
    return Ok();
  }));
}

TEST_F(KvStoreTest, SequenceSurvivesReopenAndFailedTransactionsLeaveNoTrace) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(store->Update([&](KvTxn& t) -> Status {
        auto b = t.CreateBucketPath("seq");
        if (!b) return tl::unexpected(b.error());
        auto n = b->NextSequence();
        if (!n) return tl::unexpected(n.error());
        got.push_back(*n);
        return Ok();
      }));
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
    auto failed = store->Update([](KvTxn& t) -> Status {
      auto b = t.CreateBucketPath("seq");
      if (!b) return tl::unexpected(b.error());
      EXPECT_EQ(*b->NextSequence(), 3u);
      EXPECT_TRUE(b->Put("x", "y"));
      return Fail("give up");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "give up");
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](KvTxn& t) -> Status {
    auto b = t.CreateBucketPath("seq");
    if (!b) return tl::unexpected(b.error());
    EXPECT_FALSE(b->Get("x"));
    EXPECT_EQ(*b->NextSequence(), 3u);
    return Ok();
  }));
}

TEST_F(KvStoreTest, RefusesWritesInReadsAndBadNames) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](KvTxn& t) -> Status {
    EXPECT_FALSE(t.CreateBucketPath("users//x"));
    EXPECT_FALSE(t.CreateBucketPath(""));
    EXPECT_FALSE(t.CreateBucketIfNotExists(std::string("a\0b", 3)));
    EXPECT_FALSE(t.CreateBucketIfNotExists("line\nbreak"));
    EXPECT_TRUE(t.CreateBucketPath("users/user_201"));
    return Ok();
  }));
  ASSERT_TRUE(store->View([](KvTxn& t) -> Status {
    std::string missing;
    EXPECT_FALSE(t.BucketPath("users/user_202", &missing));
    EXPECT_EQ(missing, "user_202");
    EXPECT_FALSE(t.BucketPath("nothing/user_201", &missing));
    EXPECT_EQ(missing, "nothing");
    auto b = t.BucketPath("users/user_201");
    EXPECT_TRUE(b);
    if (b) {
      EXPECT_FALSE(b->Put("k", "v"));
      EXPECT_FALSE(b->NextSequence());
      EXPECT_FALSE(b->CreateBucketIfNotExists("x"));
    }
    return Ok();
  }));
}

TEST_F(KvStoreTest, FilesAreOwnerOnly) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  for (const std::string& p : {path_, path_ + "-lock"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(KvStoreTest, SecondOpenWaitsForTheLockThenFails) {
  auto first = OpenStore();
  ASSERT_TRUE(first);
  int waits = 0;
  KvStore::Options o;
  o.lock_timeout = std::chrono::milliseconds(120);
  o.on_lock_wait = [&] { waits++; };
  auto second = KvStore::Open(path_, o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "timeout");
  EXPECT_EQ(waits, 1);

  // The first store is unharmed by the refused attempt, and the file opens once it is closed.
  EXPECT_TRUE(first->Update([](KvTxn& t) -> Status {
    auto b = t.CreateBucketPath("after");
    if (!b) return tl::unexpected(b.error());
    return b->Put("k", "v");
  }));
  first.reset();
  auto third = KvStore::Open(path_, o);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE((*third)->View([](KvTxn& t) -> Status {
    auto b = t.BucketPath("after");
    return b && b->Get("k") ? Ok() : Fail("lost");
  }));
}

// Writes that wait while another is written share the next commit; each keeps its own
// outcome: a change that fails or throws is discarded alone, and its caller sees why.
TEST_F(KvStoreTest, WaitingWritesShareOneCommitAndKeepTheirOwnOutcome) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto put = [](std::string key) {
    return [key](KvTxn& t) -> Status {
      auto b = t.CreateBucketPath("w");
      if (!b) return tl::unexpected(b.error());
      return b->Put(key, "v");
    };
  };
  struct Case {
    std::string key;
    enum { kCommits, kFails, kThrows } outcome;
  };
  const std::vector<Case> cases = {
      {"ok-1", Case::kCommits}, {"fails", Case::kFails}, {"ok-2", Case::kCommits},
      {"throws", Case::kThrows}, {"ok-3", Case::kCommits}};

  std::atomic<bool> writing{false}, release{false};
  const std::uint64_t commits_before = store->TEST_Commits();
  // The first write holds the writer until every other one waits behind it.
  std::thread first([&] {
    EXPECT_TRUE(store->Update([&](KvTxn& t) -> Status {
      writing = true;
      while (!release.load()) std::this_thread::yield();
      return put("first")(t);
    }));
  });
  while (!writing.load()) std::this_thread::yield();
  std::vector<std::thread> others;
  std::vector<Status> results(cases.size(), Ok());
  std::vector<std::string> thrown(cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    others.emplace_back([&, i] {
      const Case& c = cases[i];
      try {
        results[i] = store->Update([&](KvTxn& t) -> Status {
          Status st = put(c.key)(t);  // written, then taken back on a failure
          if (c.outcome == Case::kFails) return Fail("refused " + c.key);
          if (c.outcome == Case::kThrows) throw std::runtime_error("thrown by " + c.key);
          return st;
        });
      } catch (const std::runtime_error& e) {
        thrown[i] = e.what();
      }
    });
  }
  while (store->TEST_Waiting() != cases.size()) std::this_thread::yield();
  release = true;
  first.join();
  for (auto& t : others) t.join();

  EXPECT_EQ(store->TEST_Commits(), commits_before + 2) << "the first write, then all the others";
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(results[i].has_value(), c.outcome != Case::kFails);  // a throw returns nothing
    if (c.outcome == Case::kFails) {
      EXPECT_EQ(results[i].error().message, "refused fails");
    }
    EXPECT_EQ(thrown[i], c.outcome == Case::kThrows ? "thrown by throws" : "");
  }
  std::vector<std::string> stored;
  ASSERT_TRUE(store->View([&](KvTxn& t) -> Status {
    auto b = t.BucketPath("w");
    if (!b) return Fail("no bucket");
    auto c = b->Cursor();
    stored = Keys(c, false);
    return Ok();
  }));
  EXPECT_EQ(stored, (std::vector<std::string>{"first", "ok-1", "ok-2", "ok-3"}));
}

// Many writers at once: every change is there after its caller returned, and sequence
// numbers are never given twice.
TEST_F(KvStoreTest, ConcurrentWritersLoseNothing) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> seqs(kThreads);
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; n++) {
        ASSERT_TRUE(store->Update([&](KvTxn& t) -> Status {
          auto b = t.CreateBucketPath("many");
          if (!b) return tl::unexpected(b.error());
          auto seq = b->NextSequence();
          if (!seq) return tl::unexpected(seq.error());
          seqs[i].push_back(*seq);
          return b->Put(std::to_string(i) + "/" + std::to_string(n), "v");
        }));
        // Seen by a reader as soon as Update returned.
        ASSERT_TRUE(store->View([&](KvTxn& t) -> Status {
          auto b = t.BucketPath("many");
          return b && b->Get(std::to_string(i) + "/" + std::to_string(n)) ? Ok() : Fail("lost");
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& s : seqs) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], i + 1);
}

TEST_F(KvStoreTest, OpenFailsOnAnUnusablePath) {
  auto s = KvStore::Open((dir_ / "missing-dir" / "x.db").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No such file or directory");
}

}  // namespace
}  // namespace base
