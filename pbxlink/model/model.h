#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expiring_cache.h"
#include "base/mutex.h"
#include "base/rfc3339.h"
#include "pbxlink/model/call.h"
#include "pbxlink/model/channel.h"
#include "pbxlink/model/group.h"

namespace pbxlink {

class Hint;    // extension presence
class Meetme;  // conference room

using ChannelSet = std::vector<std::shared_ptr<Channel>>;
using PhoneData = std::map<std::string, std::string>;

// The live call model: channels, call groups, bridges, parked calls, presence hints and
// conference rooms.
//
// Thread-safety: the processor holds `mu` exclusively while it handles an event (and so does
// every delayed task of the model); it then uses the maps directly. Every other thread uses
// the locked operations below, and reads the records they return (calls, groups, channels)
// only while holding `mu` shared (ReaderMutexLock), copying out what it needs.
class Model {
 public:
  static constexpr std::chrono::minutes kPhoneDataLifetime{5};

  Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  std::shared_ptr<Hint> GetHint(const std::string& name) const EXCLUDES(mu);
  void AddHint(const std::string& name, std::shared_ptr<Hint> hint) EXCLUDES(mu);
  // The first hint met whose number is `number`, or null; with two such hints either one.
  std::shared_ptr<Hint> GetHintByNumber(const std::string& number) const EXCLUDES(mu);

  // The group stored under exactly this id; aliases are not followed.
  std::shared_ptr<Group> GetGroup(const std::string& id) const EXCLUDES(mu);
  void AddGroup(std::shared_ptr<Group> group) EXCLUDES(mu);
  void DeleteGroup(const std::string& id) EXCLUDES(mu);
  std::size_t GroupsCount() const EXCLUDES(mu);

  std::shared_ptr<Call> GetParkedCall(const std::string& space) const EXCLUDES(mu);
  void AddParkedCall(const std::string& space, std::shared_ptr<Call> call) EXCLUDES(mu);
  void DeleteParkedCall(const std::string& space) EXCLUDES(mu);

  // The call with this id: its group is the id up to the last "-" (no alias followed).
  std::shared_ptr<Call> FindCall(const std::string& call_id) const EXCLUDES(mu);
  // Calls of all groups from the first number to the second; empty when none.
  std::vector<std::shared_ptr<Call>> FindCallsBetween(const std::string& from,
                                                      const std::string& to) const EXCLUDES(mu);
  std::shared_ptr<Call> FindCallByNumber(const std::string& number) const EXCLUDES(mu);
  // The parking space of the parked call with this id.
  std::optional<std::string> FindParkedCall(const std::string& call_id) const EXCLUDES(mu);
  // The number of live calls over all groups.
  std::size_t ActiveCalls() const EXCLUDES(mu);

  std::shared_ptr<Meetme> GetConf(const std::string& room) const EXCLUDES(mu);
  void AddConf(const std::string& room, std::shared_ptr<Meetme> conf) EXCLUDES(mu);
  void DeleteConf(const std::string& room) EXCLUDES(mu);

  // Cuts the links of channels and calls no longer reachable from the model, so that
  // finished calls and their channels are freed. Cheap unless enough objects were made since
  // the last sweep.
  void collectGarbage(bool force = false) REQUIRES(mu);
  // Adds roots of records kept outside the maps above (conference rooms, say).
  void addRootMarker(std::function<void(ObjectTracker::Marks*)> marker) REQUIRES(mu);

  // Changes to the model from outside the event path (a command that parked a call, say):
  // `step` runs with `mu` held exclusively, as a step of the model's one writer, queued
  // behind the event it handles. A model no event path writes runs the step at once.
  // Thread-safe.
  void RunStep(std::function<void()> step) EXCLUDES(mu, steps_mu_);
  // Who runs the steps from now on; null: nobody, they run at once. Set by the event path.
  void SetStepRunner(std::function<void(std::function<void()>)> runner) EXCLUDES(steps_mu_);

  mutable base::Mutex mu;

  // Used directly by the processor, which holds `mu` exclusively.
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels GUARDED_BY(mu);
  std::unordered_map<std::string, std::shared_ptr<Group>> groups GUARDED_BY(mu);
  std::unordered_map<std::string, ChannelSet> bridges GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Call>> parking GUARDED_BY(mu);
  std::unordered_map<std::string, std::string> id_map GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Hint>> hints GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Meetme>> confs GUARDED_BY(mu);
  // Groups by expiry, earliest first; entries of groups gone are skipped when met.
  std::multimap<base::Time, std::weak_ptr<Group>> expiry GUARDED_BY(mu);
  ObjectTracker tracker GUARDED_BY(mu);

  // User data of dial requests by number; thread-safe on its own, entries live 5 minutes.
  base::ExpiringCache<std::string, PhoneData> phone_data;

  // Set when a channel first listens to another call (a supervisor's spy call), never
  // cleared: until then, no call that finishes can leave a listener behind.
  std::atomic<bool> listening_started{false};

 private:
  std::vector<std::function<void(ObjectTracker::Marks*)>> root_markers_ GUARDED_BY(mu);
  base::Mutex steps_mu_;
  std::function<void(std::function<void()>)> step_runner_ GUARDED_BY(steps_mu_);
  std::size_t collect_at_ GUARDED_BY(mu) = kMinCollect;
  std::size_t groups_at_sweep_ GUARDED_BY(mu) = 0;
  static constexpr std::size_t kMinCollect = 4096;
};

}  // namespace pbxlink
