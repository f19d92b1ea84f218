#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/thread.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/delivery/subprogram.h"
#include "pbxlink/model/model.h"

namespace pbxlink {

// The channel sweep: every 10 minutes, while the AMI link is up and the model holds call
// groups, the PBX is asked for its channels ("CoreShowChannels"); the processor then drops
// the channels the PBX no longer has and takes in those it never heard of. After the AMI link
// comes back (Resync), the sweep runs at once and every hint's state is asked for again, so
// that what happened while the link was down shows.
//
// Threads: the sweep runs on the subprogram's own thread; onEvent ignores events; Resync and
// close may be called from any thread and never wait.
class SubCleaner : public Subprogram {
 public:
  static constexpr std::chrono::minutes kInterval{10};

  // `connected` tells whether the AMI link is logged in now.
  SubCleaner(std::function<bool()> connected, Model* m, Provider* p,
             std::chrono::milliseconds interval = kInterval);
  ~SubCleaner() override;
  SubCleaner(const SubCleaner&) = delete;
  SubCleaner& operator=(const SubCleaner&) = delete;

  void onEvent(const uni::UniPhoneEvent&) override {}
  void close() override EXCLUDES(mu_);

  // The AMI link logged in again: sweep now, whether or not the model holds groups, and ask
  // for the hint states.
  void Resync() EXCLUDES(mu_);

  // One periodic check: asks for the channel list when the link is up and groups exist.
  // True when it was asked for.
  bool check();
  // Sweeps and asks for every hint's state; true when the link was up.
  bool resyncNow();

 private:
  void run() EXCLUDES(mu_);

  std::function<bool()> connected_;
  Model* m_;
  Provider* p_;
  const std::chrono::milliseconds interval_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool resync_ GUARDED_BY(mu_) = false;
  base::Thread thread_;
};

std::unique_ptr<SubCleaner> NewSubCleaner(std::function<bool()> connected, Model* m, Provider* p,
                                          std::chrono::milliseconds interval = SubCleaner::kInterval);

}  // namespace pbxlink
