#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace chats::logger {

// Writes bytes somewhere: standard output, a rotating file, nowhere.
using Writer = std::function<base::Status(std::string_view)>;

// The log hook: formats every record it gets and writes it. An "error" field is taken out of
// the record's line and written on a line of its own, "  as: " followed by its text (whose
// own cause lines follow), so a chain of causes reads top down.
// Thread-safe when the writer is.
class Logger : public base::log::Hook {
 public:
  Logger(Writer logger, base::log::TextFormatter formatter)
      : logger_(std::move(logger)), formatter_(formatter) {}

  std::vector<base::log::Level> Levels() const override;
  base::Status Fire(const base::log::Record& r) override;

 private:
  Writer logger_;
  base::log::TextFormatter formatter_;
};

// A writer that accepts and drops every write.
struct VoidLogger {
  base::Status Write(std::string_view) { return base::Ok(); }
};

}  // namespace chats::logger
