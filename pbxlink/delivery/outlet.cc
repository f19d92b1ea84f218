#include "pbxlink/delivery/outlet.h"

#include "base/log.h"

namespace pbxlink {

queue::Queue* BatchOutlet::Begin(std::size_t items) {
  in_bulk_ = bulk_ != nullptr && items > at_once_;
  if (!in_bulk_) return main_;
  if (main_unconfirmed_) {
    flush(main_);
    main_unconfirmed_ = false;
  }
  return bulk_;
}

void BatchOutlet::End() {
  if (in_bulk_) {
    flush(bulk_);  // the batch's messages leave together now
  } else {
    main_unconfirmed_ = true;
  }
}

// A flush that times out loses nothing (the client writes the messages anyway); only the
// order against the other connection is then not assured.
void BatchOutlet::flush(queue::Queue* q) {
  if (auto st = q->Flush(kFlushWait); !st) {
    base::log::Debug("bus flush failed", {{"error", st.error().message}});
  }
}

}  // namespace pbxlink
