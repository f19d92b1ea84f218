#pragma once

#include <chrono>
#include <cstddef>

#include "bus/bus.h"

namespace pbxlink {

// Chooses the bus connection for each batch a task publishes. A quiet batch (at most
// `at_once` items) goes out on the main connection, a write per message, for the least delay;
// a busy one on the bulk connection, which gathers messages into few writes, because at full
// speed a write per message costs the bus and us more than the messages themselves. The order
// holds across switches: before a batch goes on one connection, the other is flushed if it
// carried messages since its last flush (the server has them all). Busy batches in a row need
// no flush between them. Without a bulk connection every batch takes the main one.
// Not thread-safe: one per publishing task.
class BatchOutlet {
 public:
  static constexpr std::chrono::milliseconds kFlushWait{1000};

  BatchOutlet(bus::Queue* main, bus::Queue* bulk, std::size_t at_once)
      : main_(main), bulk_(bulk), at_once_(at_once) {}

  // The connection for a batch of `items`; End follows once it is published.
  bus::Queue* Begin(std::size_t items);
  void End();
  // Flushes what either connection carried since its last flush: for the end of the task, so
  // that closing the connections next loses nothing gathered.
  void Finish();

 private:
  static void flush(bus::Queue* q);

  bus::Queue* main_;
  bus::Queue* bulk_;
  std::size_t at_once_;
  bool in_bulk_ = false;
  bool main_unconfirmed_ = false;  // the main connection carried messages since its last flush
  bool bulk_unconfirmed_ = false;  // the same for the bulk connection
};

}  // namespace pbxlink
