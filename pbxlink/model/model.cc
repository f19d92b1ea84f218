#include "pbxlink/model/model.h"

#include <algorithm>

#include "pbxlink/model/hint.h"

namespace pbxlink {

Model::Model() : phone_data(kPhoneDataLifetime, kPhoneDataLifetime) {}

Model::~Model() {
  base::MutexLock lock(&mu);
  // Drop the maps first so that the tracker's final sweep frees every record.
  channels.clear();
  groups.clear();
  bridges.clear();
  parking.clear();
  expiry.clear();
  root_markers_.clear();
}

std::shared_ptr<Hint> Model::GetHint(const std::string& name) const {
  base::ReaderMutexLock lock(&mu);
  auto it = hints.find(name);
  return it == hints.end() ? nullptr : it->second;
}

std::shared_ptr<Hint> Model::GetHintByNumber(const std::string& number) const {
  base::ReaderMutexLock lock(&mu);
  for (const auto& [name, hint] : hints) {
    if (hint->number == number) return hint;
  }
  return nullptr;
}

void Model::RunStep(std::function<void()> step) {
  {
    base::MutexLock lock(&steps_mu_);
    if (step_runner_) return step_runner_(std::move(step));
  }
  base::MutexLock lock(&mu);
  step();
}

void Model::SetStepRunner(std::function<void(std::function<void()>)> runner) {
  base::MutexLock lock(&steps_mu_);
  step_runner_ = std::move(runner);
}

void Model::AddHint(const std::string& name, std::shared_ptr<Hint> hint) {
  base::MutexLock lock(&mu);
  hints[name] = std::move(hint);
}

std::shared_ptr<Group> Model::GetGroup(const std::string& id) const {
  base::ReaderMutexLock lock(&mu);
  auto it = groups.find(id);
  return it == groups.end() ? nullptr : it->second;
}

void Model::AddGroup(std::shared_ptr<Group> group) {
  base::MutexLock lock(&mu);
  std::string id = group->id;
  groups[id] = std::move(group);
}

void Model::DeleteGroup(const std::string& id) {
  base::MutexLock lock(&mu);
  groups.erase(id);
}

std::size_t Model::GroupsCount() const {
  base::MutexLock lock(&mu);
  return groups.size();
}

std::shared_ptr<Call> Model::GetParkedCall(const std::string& space) const {
  base::ReaderMutexLock lock(&mu);
  auto it = parking.find(space);
  return it == parking.end() ? nullptr : it->second;
}

void Model::AddParkedCall(const std::string& space, std::shared_ptr<Call> call) {
  base::MutexLock lock(&mu);
  parking[space] = std::move(call);
}

void Model::DeleteParkedCall(const std::string& space) {
  base::MutexLock lock(&mu);
  parking.erase(space);
}

std::shared_ptr<Call> Model::FindCall(const std::string& call_id) const {
  std::size_t dash = call_id.rfind('-');
  if (dash == std::string::npos) return nullptr;
  base::ReaderMutexLock lock(&mu);
  auto it = groups.find(call_id.substr(0, dash));
  if (it == groups.end()) return nullptr;
  return it->second->FindCall(call_id);
}

std::vector<std::shared_ptr<Call>> Model::FindCallsBetween(const std::string& from,
                                                           const std::string& to) const {
  std::vector<std::shared_ptr<Call>> out;
  base::ReaderMutexLock lock(&mu);
  for (const auto& [id, group] : groups) {
    base::ReaderMutexLock group_lock(&group->mu);
    for (const auto& call : group->calls) {
      if (call->caller->number == from && call->callee->number == to) out.push_back(call);
    }
  }
  return out;
}

std::shared_ptr<Call> Model::FindCallByNumber(const std::string& number) const {
  base::ReaderMutexLock lock(&mu);
  for (const auto& [id, group] : groups) {
    base::ReaderMutexLock group_lock(&group->mu);
    for (const auto& call : group->calls) {
      if (call->caller->number == number || call->callee->number == number) return call;
    }
  }
  return nullptr;
}

std::optional<std::string> Model::FindParkedCall(const std::string& call_id) const {
  base::ReaderMutexLock lock(&mu);
  for (const auto& [space, call] : parking) {
    if (call->id == call_id) return space;
  }
  return std::nullopt;
}

std::size_t Model::ActiveCalls() const {
  base::ReaderMutexLock lock(&mu);
  std::size_t n = 0;
  for (const auto& [id, group] : groups) {
    base::ReaderMutexLock group_lock(&group->mu);
    n += group->calls.size();
  }
  return n;
}

std::shared_ptr<Meetme> Model::GetConf(const std::string& room) const {
  base::ReaderMutexLock lock(&mu);
  auto it = confs.find(room);
  return it == confs.end() ? nullptr : it->second;
}

void Model::AddConf(const std::string& room, std::shared_ptr<Meetme> conf) {
  base::MutexLock lock(&mu);
  confs[room] = std::move(conf);
}

void Model::DeleteConf(const std::string& room) {
  base::MutexLock lock(&mu);
  confs.erase(room);
}

void Model::addRootMarker(std::function<void(ObjectTracker::Marks*)> marker) {
  root_markers_.push_back(std::move(marker));
}

void Model::collectGarbage(bool force) {
  // Sweep once as many objects were made as survived the last sweep, or once half the groups
  // of then have ended: both keep the work per event constant on average, and the second
  // frees the records of a quietening PBX without waiting for new calls.
  bool groups_halved = groups_at_sweep_ > 0 && groups.size() * 2 <= groups_at_sweep_;
  if (!force && !groups_halved && tracker.Tracked() < collect_at_) return;
  ObjectTracker::Marks marks;
  for (const auto& [name, ch] : channels) marks.Mark(ch);
  for (const auto& [id, group] : groups) {
    for (const Relation& r : group->relations) {
      marks.Mark(r.left);
      marks.Mark(r.right);
    }
    for (const auto& call : group->calls) marks.Mark(call);
    marks.Mark(group->origin);
    for (const auto& [number, ch] : group->channels) marks.Mark(ch);
  }
  for (const auto& [id, set] : bridges) {
    for (const auto& ch : set) marks.Mark(ch);
  }
  for (const auto& [space, call] : parking) marks.Mark(call);
  for (const auto& marker : root_markers_) marker(&marks);
  std::size_t alive = tracker.Sweep(marks);
  groups_at_sweep_ = groups.size();
  collect_at_ = std::max(kMinCollect, 2 * alive);
}

}  // namespace pbxlink
