#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/expiring_cache.h"
#include "base/result.h"
#include "base/thread.h"
#include "pbxlink/delivery/fanout.h"
#include "pbxlink/delivery/outlet.h"
#include "pbxlink/uni/payloads.h"

namespace bus {
class Queue;
class StreamPublisher;
}
namespace pbxlink::history {
class DBWrapper;
}

namespace pbxlink {

// The CRM's answer about a telephone number.
struct WhoisResponsible {
  std::string Assigned;
  std::string Employee;
  std::string Extension;
};

struct WhoisResponse {
  struct Payload {
    std::string Client;
    std::vector<WhoisResponsible> Responsible;
    bool IsEmployee = false;
    std::string Extension;
  } Data;

  static base::Result<WhoisResponse> FromJson(std::string_view text);
  std::string ToJson() const;
};

// Whois answers by number (24 hours).
using NumbersCache = base::ExpiringCache<std::string, WhoisResponse>;

inline constexpr const char* kWhoisSubject = "crm.v1.cmd.whois";
inline constexpr const char* kCdrDetailSubject = "provider.v1.cdr.detail";
inline constexpr std::chrono::seconds kWhoisTimeout{5};
inline constexpr int kUserDetailLimit = 50;
// CDR events stored together at most.
inline constexpr std::size_t kCdrBatch = 64;

// True for a party that is one of our extensions: its extension is neither empty nor "@app".
bool isInternal(const uni::UniversalCaller& c);

// The CDR task: stores each finished call in the history, completes outside parties with the
// CRM's whois answers, files the legs under the users they concern and publishes every leg.
// Start runs the task on its own thread; whois and WhoisFailures may be called from any thread.
class CdrPipeline {
 public:
  CdrPipeline(bus::Queue* mq, history::DBWrapper* h, NumbersCache* numbers,
              std::chrono::milliseconds whois_timeout = kWhoisTimeout)
      : mq_(mq), h_(h), numbers_(numbers), whois_timeout_(whois_timeout) {}
  ~CdrPipeline();
  CdrPipeline(const CdrPipeline&) = delete;
  CdrPipeline& operator=(const CdrPipeline&) = delete;

  // Takes CDR events until `term` closes (or the queue closes and drains).
  void Start(CdrQueue* cdr, const base::Signal* term);
  void Join();
  // From now on no number is asked of the CRM: the records still queued at a stop are stored
  // at once, completed only from the cache. Any thread.
  void StopAsking() { stop_asking_ = true; }
  // A bulk bus connection for the legs of CDRs that waited together (see BatchOutlet). Call
  // before Start.
  void SetBulk(bus::Queue* bulk) { outlet_ = BatchOutlet(mq_, bulk, 1); }
  // The details then go into `stream` (when it covers their subject), not on the bus.
  void SetStream(bus::StreamPublisher* stream) { stream_ = stream; }

  // One event, as a batch of one.
  void Handle(const uni::UniversalCdrEvent& ev);
  // Events that waited together: writeCdrs, then broadcastCdr of each.
  void HandleBatch(const std::vector<const uni::UniversalCdrEvent*>& events);

  // Stores the records, completes the events that were stored and files their legs under
  // their users, each step in one write for all the events. `texts` gets, for each completed
  // event, its legs' JSON texts (as filed), in order; an empty list for the others.
  void writeCdrs(std::vector<uni::UniversalCdrEvent>& events,
                 std::vector<std::vector<std::string>>* texts);
  // Completes the legs in place; stops at the first failed whois request.
  void completeCdrEvent(uni::UniversalCdrEvent& ev);
  // Publishes each leg: as `texts` when it holds one text per leg, else written out here.
  void broadcastCdr(const uni::UniversalCdrEvent& ev, const std::vector<std::string>& texts,
                    bus::Queue* out);
  base::Result<WhoisResponse> whois(const std::string& number, bool use_cache);

  // Whois requests that got no usable reply (no CRM, time-out, bus down), for /metrics.
  std::uint64_t WhoisFailures() const { return whois_failures_.load(std::memory_order_relaxed); }

 private:
  // An outage of the CRM is logged once: a warning at its first failed request, one info line
  // when a reply comes again; the failures between are only counted.
  void whoisFailed(const std::string& number, const base::Error& error);
  void whoisAnswered();

  bus::Queue* mq_;
  bus::StreamPublisher* stream_ = nullptr;
  history::DBWrapper* h_;
  NumbersCache* numbers_;
  std::chrono::milliseconds whois_timeout_;
  std::atomic<bool> stop_asking_{false};
  std::atomic<std::uint64_t> whois_failures_{0};
  std::atomic<bool> crm_down_{false};
  BatchOutlet outlet_{mq_, nullptr, 1};  // the CDR task's thread only
  base::Thread thread_;
};

}  // namespace pbxlink
