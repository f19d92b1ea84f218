#pragma once

#include <string>
#include <vector>

#include "base/chan.h"
#include "base/thread.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/delivery/subprogram.h"
#include "pbxlink/model/model.h"

namespace pbxlink {

// The spy cleaner: when a call that supervisors listen to finishes, their listening calls are
// hung up too.
//
// Threads: onEvent and flush run on the fan-out thread, and flush waits while 100 events are
// queued; the work runs on the subprogram's own thread, from construction until close.
class SubLeaveSpyCall : public Subprogram {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  SubLeaveSpyCall(Model* m, Provider* p);
  ~SubLeaveSpyCall() override;
  SubLeaveSpyCall(const SubLeaveSpyCall&) = delete;
  SubLeaveSpyCall& operator=(const SubLeaveSpyCall&) = delete;

  void onEvent(const uni::UniPhoneEvent& ev) override;
  void flush() override;
  // Events offered but not yet taken by the subprogram's thread.
  std::size_t QueueDepth() const { return handler_.Size(); }
  void close() override;

  // Hangs up a listening call through its real channel (the caller, or the callee when the
  // caller is a stand-in). The PBX's answer is not looked at.
  void leaveSpyCall(const std::string& channel);

 private:
  void run();
  void handle(const uni::UniPhoneEvent& ev);

  Model* m_;
  Provider* p_;
  base::Chan<uni::UniPhoneEvent> handler_{kQueueCapacity};
  std::vector<uni::UniPhoneEvent> offered_;  // this batch's, on the fan-out thread
  base::Signal term_;
  base::Thread thread_;
};

std::unique_ptr<SubLeaveSpyCall> NewSubLeaveSpyCall(Model* m, Provider* p);

}  // namespace pbxlink
