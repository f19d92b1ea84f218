#include "pbxlink/history/db_wrapper.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink::history {
namespace {

constexpr auto kRecentLifetime = std::chrono::hours(1);
constexpr auto kRecentPurge = std::chrono::seconds(60);

base::Error BucketError(const base::Error& e) {
  return base::Error("failed to create bucket: " + e.message);
}

// The JSON text of a record; invalid UTF-8 is replaced rather than failing the write.
base::Result<std::string> Encode(const uni::Payload& p) {
  try {
    return uni::JsonTextOf(p);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

template <class T, class Decode>
std::optional<T> DecodeValue(std::string_view value, Decode decode) {
  nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  auto r = decode(j);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::string UserSection(std::string_view number) {
  return "users/user_" + std::string(number);
}

std::string DetailKey(const Detail& detail) {
  return base::FormatRfc3339(detail.Started) + " " + detail.CallId;
}

std::string DetailText(const uni::UniversalCdrDetail& detail) {
  return uni::JsonTextOf(detail);
}

std::string RecordKey(std::uint64_t no) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; i--, no >>= 8) key[i] = static_cast<char>(no & 0xFF);
  return key;
}

base::Result<std::unique_ptr<DBWrapper>> ConnectToStore(const std::string& path,
                                                        StoreOptions options) {
  base::KvStore::Options o;
  o.lock_timeout = options.lock_timeout;
  o.map_size = options.map_size;
  o.on_lock_wait = options.on_lock_wait;
  auto store = base::KvStore::Open(path, o);
  if (!store) {
    return base::Fail(fmt::format("failed to open '{}' with reason '{}'", path,
                                  store.error().message));
  }
  return std::unique_ptr<DBWrapper>(new StoreWrapper(std::move(*store), options));
}

StoreWrapper::StoreWrapper(std::unique_ptr<base::KvStore> store, const StoreOptions& options)
    : store_(std::move(store)), recent_(kRecentLifetime, kRecentPurge, options.clock) {}

StoreWrapper::~StoreWrapper() { Close(); }

void StoreWrapper::Close() {
  base::MutexLock lock(&mu_);
  store_.reset();
}

namespace {

// Writes `record` into its section within `t`, under `no` (the call's earlier number) or the
// section's next number, which is returned.
base::Result<std::uint64_t> putRecord(base::KvTxn& t, std::string_view section,
                                      const Record& record, std::optional<std::uint64_t> no) {
  auto bucket = t.CreateBucketPath(section);
  if (!bucket) return tl::unexpected(BucketError(bucket.error()));
  if (!no) {
    auto next = bucket->NextSequence();
    if (!next) return tl::unexpected(next.error());
    no = *next;
  }
  Record numbered = record;
  numbered.No = std::to_string(*no);
  numbered.QueueStatus.clear();  // served from the cache, never stored
  auto text = Encode(numbered);
  if (!text) return tl::unexpected(text.error());
  if (auto st = bucket->Put(RecordKey(*no), *text); !st) return tl::unexpected(st.error());
  return *no;
}

// Files `detail` under `section`, as `text` when given (DetailText(detail)).
base::Status putDetail(base::KvTxn& t, std::string_view section, const Detail& detail,
                       int limit, std::string_view text = {}) {
  auto bucket = t.CreateBucketPath(section);
  if (!bucket) return tl::unexpected(BucketError(bucket.error()));
  if (limit > 0 && bucket->Count() > static_cast<std::size_t>(limit)) {
    std::string oldest;
    {
      base::KvCursor c = bucket->Cursor();
      if (auto first = c.First()) oldest = std::string(first->key);
    }
    if (auto st = bucket->Delete(oldest); !st) return st;
  }
  if (!text.empty()) return bucket->Put(DetailKey(detail), text);
  auto encoded = Encode(detail);
  if (!encoded) return tl::unexpected(encoded.error());
  return bucket->Put(DetailKey(detail), *encoded);
}

}  // namespace

base::Status StoreWrapper::Put(std::string_view section, const Record& record) {
  base::ReaderMutexLock lock(&mu_);
  base::MutexLock write(&write_mu_);
  if (!store_) return base::Fail("database is closed");
  const std::optional<std::uint64_t> known = recent_.Get(record.EntireID);
  std::uint64_t no = 0;
  auto st = store_->Update([&](base::KvTxn& t) -> base::Status {
    auto put = putRecord(t, section, record, known);
    if (!put) return tl::unexpected(put.error());
    no = *put;
    return base::Ok();
  });
  // A number is remembered only once it is in the file: a failed write gives its number back
  // to the sequence, and the next call must not land on top of it later.
  if (st && !known) recent_.Set(record.EntireID, no);
  return st;
}

std::vector<base::Status> StoreWrapper::PutMany(std::string_view section,
                                                const std::vector<Record>& records) {
  if (records.size() < 2) return DBWrapper::PutMany(section, records);
  {
    base::ReaderMutexLock lock(&mu_);
    base::MutexLock write(&write_mu_);
    if (!store_) return std::vector<base::Status>(records.size(), base::Fail("database is closed"));
    // Numbers given in this write: a call stored twice in it keeps its first number.
    std::map<std::string, std::uint64_t> given;
    auto st = store_->Update([&](base::KvTxn& t) -> base::Status {
      given.clear();
      for (const Record& r : records) {
        std::optional<std::uint64_t> no = recent_.Get(r.EntireID);
        if (auto g = given.find(r.EntireID); g != given.end()) no = g->second;
        auto put = putRecord(t, section, r, no);
        if (!put) return tl::unexpected(put.error());
        if (!no) given[r.EntireID] = *put;
      }
      return base::Ok();
    });
    if (st) {
      for (const auto& [id, no] : given) recent_.Set(id, no);
      return std::vector<base::Status>(records.size(), base::Ok());
    }
  }
  // One record the write cannot take must not cost the others theirs: one at a time.
  return DBWrapper::PutMany(section, records);
}

base::Status StoreWrapper::PutDetail(std::string_view section, const Detail& detail, int limit) {
  base::ReaderMutexLock lock(&mu_);
  base::MutexLock write(&write_mu_);
  if (!store_) return base::Fail("database is closed");
  return store_->Update(
      [&](base::KvTxn& t) -> base::Status { return putDetail(t, section, detail, limit); });
}

std::vector<base::Status> StoreWrapper::PutDetails(const std::vector<DetailLeg>& details,
                                                   int limit) {
  if (details.size() < 2) return DBWrapper::PutDetails(details, limit);
  {
    base::ReaderMutexLock lock(&mu_);
    base::MutexLock write(&write_mu_);
    if (!store_) return std::vector<base::Status>(details.size(), base::Fail("database is closed"));
    auto st = store_->Update([&](base::KvTxn& t) -> base::Status {
      for (const DetailLeg& leg : details) {
        if (auto one = putDetail(t, leg.section, leg.detail, limit, leg.text); !one) return one;
      }
      return base::Ok();
    });
    if (st) return std::vector<base::Status>(details.size(), base::Ok());
  }
  return DBWrapper::PutDetails(details, limit);
}

void StoreWrapper::Read(std::string_view section,
                        const std::function<void(const base::KvBucket&)>& fn) {
  base::ReaderMutexLock lock(&mu_);
  if (!store_) return;
  auto st = store_->View([&](base::KvTxn& t) -> base::Status {
    auto bucket = t.BucketPath(section);
    if (bucket) fn(*bucket);
    return base::Ok();
  });
  if (!st) {
    base::log::Error("cannot read history", {{"section", section}, {"error", st.error()}});
  }
}

std::vector<Record> StoreWrapper::GetRange(std::string_view section, std::string_view offset,
                                           int n) {
  std::vector<Record> out;
  if (n < 1) return out;
  Read(section, [&](const base::KvBucket& b) {
    base::KvCursor c = b.Cursor();
    for (auto e = c.Seek(offset); e && static_cast<int>(out.size()) < n; e = c.Next()) {
      if (auto r = DecodeValue<Record>(e->value, RecordFromJson)) out.push_back(std::move(*r));
    }
  });
  return out;
}

std::vector<Record> StoreWrapper::GetLatest(std::string_view section, int n) {
  std::vector<Record> out;
  if (n < 1) return out;
  Read(section, [&](const base::KvBucket& b) {
    base::KvCursor c = b.Cursor();
    for (auto e = c.Last(); e && static_cast<int>(out.size()) < n; e = c.Prev()) {
      if (auto r = DecodeValue<Record>(e->value, RecordFromJson)) out.push_back(std::move(*r));
    }
  });
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Detail> StoreWrapper::GetReverse(std::string_view section, int n) {
  std::vector<Detail> out;
  if (n < 1) return out;
  Read(section, [&](const base::KvBucket& b) {
    base::KvCursor c = b.Cursor();
    for (auto e = c.Last(); e && static_cast<int>(out.size()) < n; e = c.Prev()) {
      if (auto d = DecodeValue<Detail>(e->value, DetailFromJson)) out.push_back(std::move(*d));
    }
  });
  return out;
}

}  // namespace pbxlink::history
