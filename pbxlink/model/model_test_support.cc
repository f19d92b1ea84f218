#include "pbxlink/model/model_test_support.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace pbxlink::testing {

std::vector<AmiEvent> LoadSession(const std::string& path) {
  std::vector<AmiEvent> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    AmiEvent ev;
    for (auto it = j.begin(); it != j.end(); ++it) ev.Add(it.key(), it.value().get<std::string>());
    out.push_back(std::move(ev));
  }
  return out;
}

std::string ModelTestdata(const std::string& name) {
  return std::string(PBXLINK_MODEL_TESTDATA) + "/" + name;
}

void ReplayReader::Listen() {
  for (const AmiEvent& ev : events_) queue_->Send(ev);
  queue_->Close();
}

std::optional<std::string> ReplayReader::GetChannelVar(const std::string& channel,
                                                       const std::string& variable) {
  auto it = vars.find(channel + "/" + variable);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

namespace {

std::shared_ptr<Channel> Find(Processor& p, std::string_view name) {
  auto it = p.model().channels.find(std::string(name));
  return it == p.model().channels.end() ? nullptr : it->second;
}

}  // namespace

void InstallSessionHandlers(Processor* proc, std::vector<CDR>* finished) {
  proc->addHandler("Newchannel", [](Processor& p, const AmiEvent& ev) {
    RawEventNewchannel e;
    if (!p.unmarshal(ev, &e)) return;
    auto ch = p.newChannel(e.Channel, e.Uniqueid);
    ch->number = e.CallerIDNum;
    ch->group_id = e.Linkedid;
    ch->state = static_cast<ChannelState>(std::atoi(e.ChannelState.c_str()));
    p.model().channels[ch->name] = ch;
  });
  proc->addHandler("Newstate", [](Processor& p, const AmiEvent& ev) {
    RawEventNewstate e;
    if (!p.unmarshal(ev, &e)) return;
    auto ch = Find(p, e.Channel);
    if (!ch) return;
    ch->state = static_cast<ChannelState>(std::atoi(e.ChannelState.c_str()));
    p.getGroup(ch->group_id)->Update();
  });
  proc->addHandler("DialBegin", [](Processor& p, const AmiEvent& ev) {
    RawEventDialBegin e;
    if (!p.unmarshal(ev, &e)) return;
    auto from = Find(p, e.Channel);
    auto to = Find(p, e.DestChannel);
    if (!from || !to) return;
    from->role = kRoleCaller;
    to->role = kRoleCallee;
    p.getGroup(from->group_id)->AddRelation(from, to, true);
  });
  proc->addHandler("BridgeEnter", [](Processor& p, const AmiEvent& ev) {
    RawEventBridgeEnter e;
    if (!p.unmarshal(ev, &e)) return;
    auto ch = Find(p, e.Channel);
    if (!ch) return;
    ChannelSet& set = p.model().bridges[e.BridgeUniqueid];
    set.push_back(ch);
    if (set.size() == 2) p.getGroup(ch->group_id)->AddRelation(set[0], set[1], false);
  });
  proc->addHandler("BridgeLeave", [](Processor& p, const AmiEvent& ev) {
    RawEventBridgeLeave e;
    if (!p.unmarshal(ev, &e)) return;
    auto it = p.model().bridges.find(e.BridgeUniqueid);
    if (it == p.model().bridges.end()) return;
    std::erase_if(it->second, [&](const auto& c) { return c->name == e.Channel; });
    if (it->second.empty()) p.model().bridges.erase(it);
  });
  proc->addHandler("Hold", [](Processor& p, const AmiEvent& ev) {
    RawEventHold e;
    if (!p.unmarshal(ev, &e)) return;
    auto ch = Find(p, e.Channel);
    if (!ch || !ch->call) return;
    ch->call->hold = true;
    ch->call->Update();
  });
  proc->addHandler("Unhold", [](Processor& p, const AmiEvent& ev) {
    RawEventHold e;
    if (!p.unmarshal(ev, &e)) return;
    auto ch = Find(p, e.Channel);
    if (!ch || !ch->call) return;
    ch->call->hold = false;
    ch->call->Update();
  });
  proc->addHandler("Hangup", [finished](Processor& p, const AmiEvent& ev) {
    RawEventHangup e;
    if (!p.unmarshal(ev, &e)) return;
    auto ch = Find(p, e.Channel);
    if (!ch) return;
    ch->state = kChannelHungUp;
    if (auto g = p.getOnlyExistedGroup(ch->group_id)) {
      g->Hangup(ch, e.Cause_txt);
      bool others = false;
      for (const auto& [name, c] : p.model().channels) {
        if (c != ch && c->group_id == g->id) others = true;
      }
      if (g->relations.empty() && g->calls.empty() && !others) {
        if (finished != nullptr) finished->insert(finished->end(), g->cdr.begin(), g->cdr.end());
        p.model().groups.erase(g->id);
      }
    }
    p.model().channels.erase(ch->name);
  });
}

}  // namespace pbxlink::testing
