#include "pbxlink/subprograms/sub_cleaner.h"

#include "base/log.h"

namespace pbxlink {

SubCleaner::SubCleaner(std::function<bool()> connected, Model* m, Provider* p,
                       std::chrono::milliseconds interval)
    : connected_(std::move(connected)), m_(m), p_(p), interval_(interval) {
  thread_ = base::Thread("sub-cleaner", [this] { run(); });
}

SubCleaner::~SubCleaner() {
  close();
  thread_.Join();
}

std::unique_ptr<SubCleaner> NewSubCleaner(std::function<bool()> connected, Model* m, Provider* p,
                                          std::chrono::milliseconds interval) {
  return std::make_unique<SubCleaner>(std::move(connected), m, p, interval);
}

void SubCleaner::close() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
  }
  cv_.SignalAll();
}

void SubCleaner::Resync() {
  {
    base::MutexLock lock(&mu_);
    resync_ = true;
  }
  cv_.SignalAll();
}

void SubCleaner::run() {
  mu_.Lock();
  while (!closed_) {
    // A fresh wait after each check, cut short by a resync.
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    while (!closed_ && !resync_ && cv_.WaitUntil(&mu_, deadline)) {
    }
    if (closed_) break;
    const bool resync = resync_;
    resync_ = false;
    mu_.Unlock();
    try {
      if (resync) {
        (void)resyncNow();
      } else {
        (void)check();
      }
    } catch (const std::exception& e) {
      base::log::Error("channel sweep failed", {{"error", e.what()}});
    }
    mu_.Lock();
  }
  mu_.Unlock();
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
