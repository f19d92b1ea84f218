#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expiring_cache.h"
#include "base/kv_store.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pbxlink/history/records.h"

namespace pbxlink::history {

// The section of every call record.
inline constexpr std::string_view kHistorySection = "history";
// How many details a user bucket keeps beyond the newest one.
inline constexpr int kUserDetailLimit = 50;
// The section of one user's call details.
std::string UserSection(std::string_view number);
// The 8-byte big-endian key of a record number.
std::string RecordKey(std::uint64_t no);
// The key of a detail in a user's section: its start time (RFC 3339) and its call id,
// "2024-04-23T10:00:00+03:00 1713855600.7-2". Two legs that start in the same second stay
// apart; the same leg written again replaces itself. Keys of earlier files (the start time
// alone) sort just before the new keys of the same second, so newest first still holds.
std::string DetailKey(const Detail& detail);
// The JSON text a detail is stored as (bytes that are no UTF-8 replaced).
std::string DetailText(const uni::UniversalCdrDetail& detail);

// A detail to file under `section`. `text`, when not empty, is DetailText(detail), made
// already by the caller (which publishes the same text), so that it is not made twice.
struct DetailLeg {
  std::string section;
  Detail detail;
  std::string text;
};

// The call history storage. Implementations are thread-safe: writes come from the CDR task,
// reads from HTTP and command handlers at the same time.
class DBWrapper {
 public:
  virtual ~DBWrapper() = default;

  virtual void Close() = 0;
  // The last `n` decodable records of `section`, oldest first. Reads never fail: a missing
  // section, a failed read or n < 1 give an empty list.
  virtual std::vector<Record> GetLatest(std::string_view section, int n) = 0;
  // Up to `n` decodable records from the first key not less than `offset`, in key order.
  virtual std::vector<Record> GetRange(std::string_view section, std::string_view offset,
                                       int n) = 0;
  // The last `n` decodable details of `section`, newest first.
  virtual std::vector<Detail> GetReverse(std::string_view section, int n) = 0;
  // Stores `record` under the section's next number, or under the number its call got from an
  // earlier Put within the hour (replacing that record).
  virtual base::Status Put(std::string_view section, const Record& record) = 0;
  // Stores `detail` under its start time; when the section holds more than `limit` (> 0)
  // entries, the oldest goes first.
  virtual base::Status PutDetail(std::string_view section, const Detail& detail, int limit) = 0;

  // Several records, each stored as Put stores it, in one write where the storage can: one
  // disk sync for all. The statuses answer the records in order.
  virtual std::vector<base::Status> PutMany(std::string_view section,
                                            const std::vector<Record>& records) {
    std::vector<base::Status> out;
    for (const Record& r : records) out.push_back(Put(section, r));
    return out;
  }
  // Several details, each with its section, stored as PutDetail stores them, in one write
  // where the storage can.
  virtual std::vector<base::Status> PutDetails(const std::vector<DetailLeg>& details,
                                               int limit) {
    std::vector<base::Status> out;
    for (const DetailLeg& leg : details) out.push_back(PutDetail(leg.section, leg.detail, limit));
    return out;
  }
};

struct StoreOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock;  // steady clock when unset
  std::chrono::milliseconds lock_timeout{3000};
  std::size_t map_size = base::KvStore::Options().map_size;
  std::function<void()> on_lock_wait;  // called when another process holds the file
};

// Opens or creates the history file at `path` (mode 0600), waiting at most 3 seconds for
// another process to release it. Error: "failed to open '<path>' with reason '<reason>'".
base::Result<std::unique_ptr<DBWrapper>> ConnectToStore(const std::string& path,
                                                        StoreOptions options = {});

// DBWrapper over the key/value store. Thread-safe.
class StoreWrapper : public DBWrapper {
 public:
  StoreWrapper(std::unique_ptr<base::KvStore> store, const StoreOptions& options);
  ~StoreWrapper() override;

  void Close() override EXCLUDES(mu_);
  std::vector<Record> GetLatest(std::string_view section, int n) override EXCLUDES(mu_);
  std::vector<Record> GetRange(std::string_view section, std::string_view offset,
                               int n) override EXCLUDES(mu_);
  std::vector<Detail> GetReverse(std::string_view section, int n) override EXCLUDES(mu_);
  base::Status Put(std::string_view section, const Record& record) override EXCLUDES(mu_);
  base::Status PutDetail(std::string_view section, const Detail& detail,
                         int limit) override EXCLUDES(mu_);
  std::vector<base::Status> PutMany(std::string_view section,
                                    const std::vector<Record>& records) override EXCLUDES(mu_);
  std::vector<base::Status> PutDetails(const std::vector<DetailLeg>& details,
                                       int limit) override EXCLUDES(mu_);

 private:
  // Runs a read of `section`; failures other than a missing section are logged.
  void Read(std::string_view section,
            const std::function<void(const base::KvBucket&)>& fn) EXCLUDES(mu_);

  // Every operation shares mu_; Close holds it alone.
  mutable base::Mutex mu_;
  // Serializes the writes, so that a call's number in the recent cache and the section's
  // sequence move together.
  base::Mutex write_mu_;
  std::unique_ptr<base::KvStore> store_ GUARDED_BY(mu_);
  // The number given to a call, by entire id, for an hour.
  base::ExpiringCache<std::string, std::uint64_t> recent_;
};

}  // namespace pbxlink::history
