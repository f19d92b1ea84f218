#include "pbxlink/delivery/outlet.h"

#include "base/log.h"

namespace pbxlink {

bus::Queue* BatchOutlet::Begin(std::size_t items) {
  in_bulk_ = bulk_ != nullptr && items > at_once_;
  bus::Queue* other = in_bulk_ ? main_ : bulk_;
  bool& other_unconfirmed = in_bulk_ ? main_unconfirmed_ : bulk_unconfirmed_;
  if (other_unconfirmed) {
    flush(other);
    other_unconfirmed = false;
  }
  return in_bulk_ ? bulk_ : main_;
}

void BatchOutlet::End() {
  // Bulk messages leave as the connection gathers them (within a few milliseconds), not in a
  // round trip per batch; a flush is needed only before the other connection is used.
  (in_bulk_ ? bulk_unconfirmed_ : main_unconfirmed_) = true;
}

void BatchOutlet::Finish() {
  if (main_unconfirmed_) flush(main_);
  if (bulk_unconfirmed_) flush(bulk_);
  main_unconfirmed_ = bulk_unconfirmed_ = false;
}

// A flush that times out loses nothing (the client writes the messages anyway); only the
// order against the other connection is then not assured.
void BatchOutlet::flush(bus::Queue* q) {
  if (auto st = q->Flush(kFlushWait); !st) {
    base::log::Debug("bus flush failed", {{"error", st.error().message}});
  }
}

}  // namespace pbxlink
