#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/delivery/subprogram.h"
#include "pbxlink/model/model.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {

// What the CRM says about a client's number: the client's name and the employees responsible
// for the client, in the CRM's order.
struct InterceptWhoisAnswer {
  std::string client;
  std::vector<uni::UniversalResponsible> responsible;
};
// Asks the CRM about a number, every time (no cache). Errors are logged by the lookup.
using InterceptWhois = std::function<base::Result<InterceptWhoisAnswer>(const std::string&)>;

struct InterceptSettings {
  bool support = false;  // ring the responsible employee instead of publishing the offer
  std::string context = "interception-bridge";  // dialplan context of the notification call
  long long timeout_ms = 10000;                 // ringing time of the notification call
  bool multiple_registration = false;  // reach PJSIP endpoints through a Local channel
  std::string originate_context = "internal-originate";  // that Local channel's context
};

// The client's number and the responsible employee's number of a notification call.
struct NumberPair {
  std::string from;
  std::string to;
};

// The call interception: a client's call that the dialplan offers for interception is
// completed with the CRM's knowledge of the client; then either the completed offer is
// published ("calls.intercept"), or the responsible employee's phone rings so that the
// employee can take the call over.
//
// Threads: onEvent and flush run on the fan-out thread, and flush waits while 100 events are
// queued; the work
// (CRM requests, PBX actions) runs on the subprogram's own thread. Completed offers go back
// into the fan-out's event queue from a third thread, so that the work never waits on the
// fan-out, which may itself be waiting for room in this subprogram's queue.
class SubCallIntercept : public Subprogram {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  SubCallIntercept(base::Chan<uni::UniPhoneEvent>* sink, InterceptWhois whois, Model* m,
                   Provider* p, InterceptSettings settings);
  ~SubCallIntercept() override;
  SubCallIntercept(const SubCallIntercept&) = delete;
  SubCallIntercept& operator=(const SubCallIntercept&) = delete;

  void onEvent(const uni::UniPhoneEvent& ev) override;
  void flush() override;
  // Events offered but not yet taken by the subprogram's thread.
  std::size_t QueueDepth() const { return handler_.Size(); }
  void close() override;

 private:
  void run();
  void forward();
  void handle(const uni::UniPhoneEvent& ev);
  void onIntercept(const uni::UniversalCallInterceptEvent& offer);
  void onCall(const uni::UniversalCallEvent& call);
  // Fills "client" and "responsible" from the CRM; false when the CRM did not answer.
  bool completeInterceptEvent(uni::UniversalCallInterceptEvent* ev);
  // Rings the employee's phone with the client's name and number, when the employee is
  // reachable and free. True when the phone was rung.
  bool notify(const std::string& employee, const std::string& client_number,
              const std::string& client_name, const std::string& origin_id,
              const std::string& client_channel);
  // Stops the employee's phone ringing for the client.
  void interruptNotification(const std::string& from, const std::string& to);
  // Hands an event back to the fan-out without waiting.
  void sendBack(uni::UniPhoneEvent ev);

  base::Chan<uni::UniPhoneEvent>* sink_;
  InterceptWhois whois_;
  Model* m_;
  Provider* p_;
  const InterceptSettings settings_;
  std::map<std::string, NumberPair> notifications_;  // by entire id; the work thread only

  base::Chan<uni::UniPhoneEvent> handler_{kQueueCapacity};
  std::vector<uni::UniPhoneEvent> offered_;  // this batch's, on the fan-out thread
  base::Signal term_;

  base::Mutex back_mu_;
  base::CondVar back_cv_;
  std::deque<uni::UniPhoneEvent> back_ GUARDED_BY(back_mu_);

  base::Thread worker_;
  base::Thread forwarder_;
};

std::unique_ptr<SubCallIntercept> NewSubCallIntercept(base::Chan<uni::UniPhoneEvent>* sink,
                                                      InterceptWhois whois, Model* m,
                                                      Provider* p, InterceptSettings settings);

// The Local channel that reaches an endpoint through the dialplan: PJSIP/101 with context
// "internal-originate" gives Local/101@internal-originate; an endpoint without "/" or a Local
// one is returned as it is.
std::string localChannel(const std::string& endpoint, const std::string& context);

}  // namespace pbxlink
