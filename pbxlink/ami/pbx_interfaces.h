#pragma once

#include <optional>
#include <string>

#include "base/chan.h"
#include "pbxlink/ami/ami_event.h"

namespace pbxlink {

// The queue of AMI events between the event source and the parser.
using EventQueue = base::Chan<AmiEvent>;

// Reads channel variables from the PBX (or from a replayed session). Safe from any thread.
class VarGetter {
 public:
  virtual ~VarGetter() = default;
  // The value, or nothing when the variable is not found.
  virtual std::optional<std::string> GetChannelVar(const std::string& channel,
                                                   const std::string& variable) = 0;
};

// A source of AMI events: the live connector or a replayed session.
class EventReader : public VarGetter {
 public:
  // Names the queue Listen delivers into. Call before Listen.
  virtual void SetEventHandler(EventQueue* queue) = 0;
  // Delivers events until the source ends (a live connector never ends).
  virtual void Listen() = 0;
};

// Asks the PBX for the details of an extension hint. Safe from any thread.
class HintDetailer {
 public:
  virtual ~HintDetailer() = default;
  virtual std::optional<ActionParams> HintDetailRequest(const std::string& hint) = 0;
};

struct ActionResult {
  ActionParams result;
  bool ok = false;
};

// The AMI side as the commands and subprograms see it. Safe from any thread.
class Provider : public VarGetter {
 public:
  virtual ActionResult Action(const std::string& name, const ActionParams& params) = 0;
  virtual bool SetChannelVar(const std::string& channel, const std::string& variable,
                             const std::string& value) = 0;
};

}  // namespace pbxlink
