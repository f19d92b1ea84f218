#include "pbxlink/subprograms/sub_cleaner.h"

#include "base/log.h"

namespace pbxlink {

SubCleaner::SubCleaner(std::function<bool()> connected, Model* m, Provider* p,
                       std::chrono::milliseconds interval)
    : connected_(std::move(connected)), m_(m), p_(p), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

SubCleaner::~SubCleaner() {
  close();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<SubCleaner> NewSubCleaner(std::function<bool()> connected, Model* m, Provider* p,
                                          std::chrono::milliseconds interval) {
  return std::make_unique<SubCleaner>(std::move(connected), m, p, interval);
}

void SubCleaner::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void SubCleaner::Resync() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resync_ = true;
  }
  cv_.notify_all();
}

void SubCleaner::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    // A fresh wait after each check, cut short by a resync.
    bool woken = cv_.wait_for(lock, interval_, [&] { return closed_ || resync_; });
    if (closed_) return;
    const bool resync = woken && resync_;
    resync_ = false;
    lock.unlock();
    try {
      if (resync) {
        (void)resyncNow();
      } else {
        (void)check();
      }
    } catch (const std::exception& e) {
      base::log::Error("channel sweep failed", {{"error", e.what()}});
    }
    lock.lock();
  }
}

bool SubCleaner::check() {
  if (!connected_() || m_->GroupsCount() == 0) return false;
  (void)p_->Action("CoreShowChannels", {});
  return true;
}

bool SubCleaner::resyncNow() {
  if (!connected_()) return false;
  base::log::Info("resynchronizing the call model after reconnect");
  (void)p_->Action("CoreShowChannels", {});
  (void)p_->Action("ExtensionStateList", {});
  return true;
}

}  // namespace pbxlink
