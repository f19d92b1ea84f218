#pragma once

#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink {

// A background program that rides on the event stream. The fan-out thread calls OnEvent for
// every published event and Close once when it stops; each subprogram works on its own thread.
class Subprogram {
 public:
  virtual ~Subprogram() = default;
  virtual void onEvent(const uni::UniPhoneEvent& ev) = 0;
  virtual void close() = 0;
};

}  // namespace pbxlink
