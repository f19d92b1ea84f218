#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pbxlink/ami/ami_event.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/model/processor.h"

namespace pbxlink::testing {

// The events of a recorded session, one JSON object of text values per line.
std::vector<AmiEvent> LoadSession(const std::string& path);
// A file under testdata/model.
std::string ModelTestdata(const std::string& name);

// Replays recorded events as an event source; answers channel variables from a table.
class ReplayReader : public EventReader {
 public:
  explicit ReplayReader(std::vector<AmiEvent> events) : events_(std::move(events)) {}
  void SetEventHandler(EventQueue* queue) override { queue_ = queue; }
  void Listen() override;
  std::optional<std::string> GetChannelVar(const std::string& channel,
                                           const std::string& variable) override;
  std::map<std::string, std::string> vars;  // "channel/variable" to value

 private:
  std::vector<AmiEvent> events_;
  EventQueue* queue_ = nullptr;
};

// Small channel handlers that drive the model from a recorded session: channels are
// registered and hung up, dials and two-party bridges relate them, and a group with nothing
// left in it goes away.
// The detail records of the groups that end go into `finished` when given.
void InstallSessionHandlers(Processor* p, std::vector<CDR>* finished = nullptr);

}  // namespace pbxlink::testing
