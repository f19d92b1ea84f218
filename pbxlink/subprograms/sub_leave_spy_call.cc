#include "pbxlink/subprograms/sub_leave_spy_call.h"

#include <vector>

#include "base/log.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {

SubLeaveSpyCall::SubLeaveSpyCall(Model* m, Provider* p) : m_(m), p_(p) {
  thread_ = base::Thread("sub-spy-leave", [this] { run(); });
}

SubLeaveSpyCall::~SubLeaveSpyCall() {
  close();
  thread_.Join();
}

std::unique_ptr<SubLeaveSpyCall> NewSubLeaveSpyCall(Model* m, Provider* p) {
  return std::make_unique<SubLeaveSpyCall>(m, p);
}

namespace {

// Only a call that finished can leave listeners behind.
bool finishedCall(const uni::UniPhoneEvent& ev) {
  if (ev.event != "calls") return false;
  auto call = std::dynamic_pointer_cast<const uni::UniversalCallEvent>(ev.data);
  return call && call->State == "Finished";
}

}  // namespace

// Sorted out on the fan-out's thread: the other events never wake the subprogram's. Until
// some channel has listened to a call, no finished call can leave a listener behind (the
// model marks the listening before the call it listens to can finish).
void SubLeaveSpyCall::onEvent(const uni::UniPhoneEvent& ev) {
  if (finishedCall(ev) && m_->listening_started.load(std::memory_order_acquire)) {
    offered_.push_back(ev);
  }
}

void SubLeaveSpyCall::flush() {
  if (offered_.empty()) return;
  (void)handler_.SendBatch(&offered_, &term_);
  offered_.clear();  // what a closing subprogram did not take
}

void SubLeaveSpyCall::close() { term_.Close(); }

void SubLeaveSpyCall::run() {
  while (auto ev = handler_.Receive(&term_)) {
    try {
      handle(*ev);
    } catch (const std::exception& e) {
      base::log::Error("spy cleaner failed", {{"error", e.what()}});
    }
  }
}

void SubLeaveSpyCall::handle(const uni::UniPhoneEvent& ev) {
  if (!finishedCall(ev)) return;
  // Without any listener ever, the groups need no look.
  if (!m_->listening_started.load(std::memory_order_acquire)) return;
  auto call = std::dynamic_pointer_cast<const uni::UniversalCallEvent>(ev.data);
  // The channel names are copied under the lock; the hang-ups go out after it, so that no
  // PBX round trip holds up the processor.
  std::vector<std::string> listeners;
  {
    base::ReaderMutexLock lock(&m_->mu);
    for (const auto& [id, group] : m_->groups) {
      base::ReaderMutexLock group_lock(&group->mu);
      for (const auto& c : group->calls) {
        if (!c->spy || !c->caller || !c->caller->spy) continue;
        if (c->caller->spy->group_id != call->EntireID) continue;
        listeners.push_back(c->caller->fake ? c->callee->name : c->caller->name);
      }
    }
  }
  for (const auto& channel : listeners) leaveSpyCall(channel);
}

void SubLeaveSpyCall::leaveSpyCall(const std::string& channel) {
  (void)p_->Action("Hangup", {{"Channel", channel}});
}

}  // namespace pbxlink
