#include "testing/answered_calls.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

using json = nlohmann::json;

void WriteAnsweredCalls(const std::string& path, int calls, double gap_seconds,
                        const std::string& first_id) {
  std::vector<std::pair<double, json>> events;
  for (int k = 0; k < calls; k++) {
    const double start = k * gap_seconds;
    const std::string id = first_id + "." + std::to_string(k);
    char a[32], b[32];
    std::snprintf(a, sizeof a, "SIP/2%02d-%08x", k % 100, 2 * k);
    std::snprintf(b, sizeof b, "SIP/3%02d-%08x", k % 100, 2 * k + 1);
    const std::string na = std::to_string(200 + k % 100), nb = std::to_string(300 + k % 100);
    const std::string bridge = "br-" + id;
    auto hangup = [&](const char* ch, const std::string& uid, const std::string& num,
                      const std::string& other) {
      return json{{"Event", "Hangup"}, {"Channel", ch}, {"ChannelState", "6"},
                  {"ChannelStateDesc", "Up"}, {"CallerIDNum", num}, {"CallerIDName", ""},
                  {"ConnectedLineNum", other}, {"Uniqueid", uid}, {"Linkedid", id},
                  {"Cause", "16"}, {"Cause-txt", "Normal Clearing"}};
    };
    for (json e : {json{{"Event", "Newchannel"}, {"Channel", a}, {"ChannelState", "4"},
                        {"ChannelStateDesc", "Ring"}, {"CallerIDNum", na}, {"CallerIDName", ""},
                        {"Exten", nb}, {"Context", "internal"}, {"Uniqueid", id},
                        {"Linkedid", id}},
                   json{{"Event", "Newchannel"}, {"Channel", b}, {"ChannelState", "0"},
                        {"ChannelStateDesc", "Down"}, {"CallerIDNum", nb}, {"CallerIDName", ""},
                        {"Exten", "s"}, {"Context", "internal"}, {"Uniqueid", id + "1"},
                        {"Linkedid", id}},
                   json{{"Event", "DialBegin"}, {"Channel", a}, {"DestChannel", b},
                        {"CallerIDNum", na}, {"DestCallerIDNum", nb}, {"Linkedid", id}},
                   json{{"Event", "Newstate"}, {"Channel", b}, {"ChannelState", "5"},
                        {"ChannelStateDesc", "Ringing"}, {"CallerIDNum", nb}, {"Linkedid", id},
                        {"Uniqueid", id + "1"}}}) {
      events.emplace_back(start, e);
    }
    for (json e : {json{{"Event", "Newstate"}, {"Channel", b}, {"ChannelState", "6"},
                        {"ChannelStateDesc", "Up"}, {"CallerIDNum", nb}, {"Linkedid", id},
                        {"Uniqueid", id + "1"}},
                   json{{"Event", "Newstate"}, {"Channel", a}, {"ChannelState", "6"},
                        {"ChannelStateDesc", "Up"}, {"CallerIDNum", na}, {"Linkedid", id},
                        {"Uniqueid", id}},
                   json{{"Event", "BridgeEnter"}, {"Channel", a}, {"BridgeUniqueid", bridge},
                        {"Linkedid", id}},
                   json{{"Event", "BridgeEnter"}, {"Channel", b}, {"BridgeUniqueid", bridge},
                        {"Linkedid", id}}}) {
      events.emplace_back(start + 1, e);
    }
    for (json e : {json{{"Event", "BridgeLeave"}, {"Channel", b}, {"BridgeUniqueid", bridge},
                        {"Linkedid", id}},
                   hangup(b, id + "1", nb, na),
                   json{{"Event", "BridgeLeave"}, {"Channel", a}, {"BridgeUniqueid", bridge},
                        {"Linkedid", id}},
                   json{{"Event", "Cdr"}, {"Source", na}, {"Destination", nb}, {"Channel", a},
                        {"DestinationChannel", b}, {"Duration", "3"}, {"BillableSeconds", "2"},
                        {"Disposition", "ANSWERED"}, {"UniqueID", id}},
                   hangup(a, id, na, nb)}) {
      events.emplace_back(start + 3, e);
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::ofstream out(path);
  for (auto& [at, e] : events) {
    const int whole = static_cast<int>(at);
    char t[64];
    std::snprintf(t, sizeof t, "2026-12-15T10:%02d:%02d.%06d+00:00", whole / 60, whole % 60,
                  static_cast<int>((at - whole) * 1e6));
    e["Time"] = t;
    out << e.dump() << "\n";
  }
}

}  // namespace testing_support
