#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "base/rotating_file.h"

namespace pbxlink {

// Copies every log record into the size-rotated log file, without colours.
// Thread-safe (the file writer serialises writes).
class Logger : public base::log::Hook {
 public:
  explicit Logger(std::shared_ptr<base::RotatingFile> file)
      : logger_(std::move(file)), formatter_(false) {}

  base::Status Fire(const base::log::Record& r) override {
    return logger_->Write(formatter_.Format(r));
  }

 private:
  std::shared_ptr<base::RotatingFile> logger_;
  base::log::TextFormatter formatter_;
};

}  // namespace pbxlink
