#include "pbxlink/history/history.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pbxlink::history {
namespace {

constexpr auto kQueueStatusLifetime = std::chrono::hours(4);
constexpr auto kQueueStatusPurge = std::chrono::hours(2);

}  // namespace

History::History(std::unique_ptr<DBWrapper> db, StoreOptions::Clock clock)
    : db_(std::move(db)), qs_(kQueueStatusLifetime, kQueueStatusPurge, std::move(clock)) {}

std::optional<std::vector<QueueStatus>> History::GetQueueStatus(
    const std::string& entire_id) const {
  return qs_.Get(entire_id);
}

void History::SetQueueStatus(const std::string& entire_id, const QueueStatus& status) {
  base::MutexLock lock(&qs_mu_);
  std::vector<QueueStatus> list = qs_.Get(entire_id).value_or(std::vector<QueueStatus>{});
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const QueueStatus& q) { return q.Name == status.Name; });
  if (same != list.end()) {
    *same = status;
  } else {
    list.push_back(status);
  }
  qs_.Set(entire_id, std::move(list));
}

base::Result<std::unique_ptr<History>> NewHistory(const std::string& path,
                                                  StoreOptions options) {
  auto clock = options.clock;
  auto db = ConnectToStore(path, std::move(options));
  if (!db) return tl::unexpected(db.error());
  return std::make_unique<History>(std::move(*db), std::move(clock));
}

}  // namespace pbxlink::history
