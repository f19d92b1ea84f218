#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pbxlink/ami/ami_event.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/model/processor.h"

namespace pbxlink {

// Pumps the events of an event reader into the processor on its own event thread.
// Thread-safe: Parse runs one stream at a time on the calling thread; Done may be asked from
// any thread.
class Parser {
 public:
  Parser(const std::string& pbx, EventReader* reader, bool test_mode);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Runs one event stream to its end: the reader's Listen runs on the calling thread while
  // the event thread handles every event; returns once every delivered event was handled.
  void Parse();
  // True while no event stream runs.
  bool Done() const EXCLUDES(mu_);

  Processor& processor() { return processor_; }

  // Hands one event to the processor.
  void ParseEvent(const AmiEvent& ev);

 private:
  static constexpr std::size_t kBatch = 256;

  void redirectEvents(EventQueue* queue);
  void setDone(bool done) EXCLUDES(mu_);
  void waitDone() EXCLUDES(mu_);

  EventReader* reader_;
  Processor processor_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = true;
};

// The parser of a PBX (its configured flavour) and an event source; its processor's groups
// live four hours at most.
std::unique_ptr<Parser> NewParser(const std::string& pbx, EventReader* reader, bool test_mode);

}  // namespace pbxlink
