#pragma once

#include <functional>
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
  // The value, or nothing when the variable is not found. May wait for the PBX.
  virtual std::optional<std::string> GetChannelVar(const std::string& channel,
                                                   const std::string& variable) = 0;

  using VarFn = std::function<void(std::optional<std::string>)>;
  // Asks without waiting for the PBX: `done` gets what GetChannelVar would return, exactly
  // once, either before this returns (a source that has the answer at hand: the default asks
  // GetChannelVar) or later on another thread, where it must not block.
  virtual void RequestChannelVar(const std::string& channel, const std::string& variable,
                                 VarFn done) {
    done(GetChannelVar(channel, variable));
  }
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
  // The PBX's answer, or nothing when it has none or the hint names no SIP or PJSIP endpoint.
  // Waits for the PBX.
  virtual std::optional<ActionParams> HintDetailRequest(const std::string& hint) = 0;

  using DetailFn = std::function<void(std::optional<ActionParams>)>;
  // Asks without waiting, as RequestChannelVar does: `done` gets what HintDetailRequest would
  // return, exactly once, before this returns or later on another thread.
  virtual void RequestHintDetail(const std::string& hint, DetailFn done) {
    done(HintDetailRequest(hint));
  }
};

struct ActionResult {
  ActionParams result;
  bool ok = false;
};

// The AMI side as the commands and subprograms see it. Safe from any thread.
class Provider : public VarGetter {
 public:
  virtual ActionResult Action(const std::string& name, const ActionParams& params) = 0;
  // Sends an action whose answer nobody looks at, without waiting for it (a failure is still
  // logged).
  virtual void ActionNoWait(const std::string& name, const ActionParams& params) {
    (void)Action(name, params);
  }
  virtual bool SetChannelVar(const std::string& channel, const std::string& variable,
                             const std::string& value) = 0;
};

}  // namespace pbxlink
