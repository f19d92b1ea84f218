#include "pbxlink/model/parser.h"

#include <exception>

#include "base/log.h"
#include "base/thread.h"

namespace pbxlink {

Parser::Parser(const std::string& pbx, EventReader* reader, bool test_mode)
    : reader_(reader), processor_(pbx, reader, test_mode) {
  processor_.SetCallLifetime(Processor::kCallLifetime);
}

std::unique_ptr<Parser> NewParser(const std::string& pbx, EventReader* reader, bool test_mode) {
  return std::make_unique<Parser>(pbx, reader, test_mode);
}

void Parser::Parse() {
  EventQueue queue(0);
  reader_->SetEventHandler(&queue);
  setDone(false);
  base::Thread events("model-events", [this, &queue] { redirectEvents(&queue); });
  try {
    reader_->Listen();
  } catch (const std::exception& e) {
    base::log::Error("event reader failed", {{"error", e.what()}});
  }
  // A reader that returns has delivered its last event; closing lets the event thread finish
  // the events it has and end even when the reader did not close the queue itself.
  queue.Close();
  waitDone();
  events.Join();
}

bool Parser::Done() const {
  base::MutexLock lock(&mu_);
  return done_;
}

void Parser::ParseEvent(const AmiEvent& ev) { processor_.Process(ev); }

// Takes every event that is ready at once; the processor handles them as one step.
void Parser::redirectEvents(EventQueue* queue) {
  std::vector<AmiEvent> batch;
  while (true) {
    batch.clear();
    if (queue->ReceiveBatch(&batch, kBatch) == 0) break;
    try {
      processor_.ProcessBatch(batch);
    } catch (const std::exception& e) {
      base::log::Error("event handling failed", {{"error", e.what()}});
    }
    // Handled events go back to the reader to be filled again.
    EventBin::Shared().Give(&batch);
  }
  setDone(true);
}

void Parser::setDone(bool done) {
  {
    base::MutexLock lock(&mu_);
    done_ = done;
  }
  cv_.SignalAll();
}

void Parser::waitDone() {
  base::MutexLock lock(&mu_);
  while (!done_) cv_.Wait(&mu_);
}

}  // namespace pbxlink
