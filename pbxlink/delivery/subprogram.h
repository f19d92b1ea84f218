#pragma once

#include "pbxlink/uni/uni_phone_event.h"

namespace pbxlink {

// A background program that rides on the event stream. The fan-out thread calls OnEvent for
// every published event, Flush after each batch of them, and Close once when it stops; each
// subprogram works on its own thread.
class Subprogram {
 public:
  virtual ~Subprogram() = default;
  virtual void onEvent(const uni::UniPhoneEvent& ev) = 0;
  // The batch's events are all offered: a subprogram that gathers them hands them to its
  // thread now, with one wake-up for the batch.
  virtual void flush() {}
  virtual void close() = 0;
};

}  // namespace pbxlink
