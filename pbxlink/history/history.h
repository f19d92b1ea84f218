#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expiring_cache.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pbxlink/history/db_wrapper.h"
#include "pbxlink/history/records.h"

namespace pbxlink::history {

// The call history: the database and, beside it, the queue status of recent calls.
// Thread-safe. Writes come from the CDR task, SetQueueStatus from the fan-out task, reads from
// HTTP and command handlers.
class History : public DBWrapper {
 public:
  History(std::unique_ptr<DBWrapper> db, StoreOptions::Clock clock = nullptr);

  void Close() override { db_->Close(); }
  std::vector<Record> GetLatest(std::string_view section, int n) override {
    return db_->GetLatest(section, n);
  }
  std::vector<Record> GetRange(std::string_view section, std::string_view offset,
                               int n) override {
    return db_->GetRange(section, offset, n);
  }
  std::vector<Detail> GetReverse(std::string_view section, int n) override {
    return db_->GetReverse(section, n);
  }
  base::Status Put(std::string_view section, const Record& record) override {
    auto st = db_->Put(section, record);
    generation_.fetch_add(1, std::memory_order_release);
    if (st) writes_.fetch_add(1, std::memory_order_relaxed);
    return st;
  }
  std::vector<base::Status> PutMany(std::string_view section,
                                    const std::vector<Record>& records) override {
    auto st = db_->PutMany(section, records);
    generation_.fetch_add(1, std::memory_order_release);
    countWrites(st);
    return st;
  }
  std::vector<base::Status> PutDetails(const std::vector<DetailLeg>& details,
                                       int limit) override {
    auto st = db_->PutDetails(details, limit);
    countWrites(st);
    return st;
  }
  // Records and details stored so far (failed writes not counted), for /metrics.
  std::uint64_t Writes() const { return writes_.load(std::memory_order_relaxed); }
  // Grows after every Put, once its write is done: a reader that took the generation before
  // it read knows its result is still current while the generation stays the same.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  base::Status PutDetail(std::string_view section, const Detail& detail, int limit) override {
    auto st = db_->PutDetail(section, detail, limit);
    if (st) writes_.fetch_add(1, std::memory_order_relaxed);
    return st;
  }

  // The queue status lists of a call seen within the last 4 hours.
  std::optional<std::vector<QueueStatus>> GetQueueStatus(const std::string& entire_id) const;
  // Adds or replaces (by queue name) one queue's status of a call; the call's list then lives
  // for another 4 hours.
  void SetQueueStatus(const std::string& entire_id, const QueueStatus& status) EXCLUDES(qs_mu_);

 private:
  void countWrites(const std::vector<base::Status>& statuses) {
    for (const auto& st : statuses) {
      if (st) writes_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::unique_ptr<DBWrapper> db_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> writes_{0};
  // Makes each SetQueueStatus one read-modify-write of the call's list.
  base::Mutex qs_mu_;
  base::ExpiringCache<std::string, std::vector<QueueStatus>> qs_;
};

// Opens the history file (see ConnectToStore) with an empty queue status cache.
base::Result<std::unique_ptr<History>> NewHistory(const std::string& path,
                                                  StoreOptions options = {});

}  // namespace pbxlink::history
