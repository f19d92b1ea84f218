#include "chats/logger/logger.h"

#include <optional>
#include <string>

namespace chats::logger {

std::vector<base::log::Level> Logger::Levels() const {
  using L = base::log::Level;
  return {L::kPanic, L::kFatal, L::kError, L::kWarning, L::kInfo, L::kDebug, L::kTrace};
}

base::Status Logger::Fire(const base::log::Record& r) {
  // The record is shared with the other hooks; the line is formatted from a copy without the
  // error field, so every hook still sees it.
  base::log::Record line = r;
  std::optional<std::string> err;
  for (auto it = line.fields.begin(); it != line.fields.end(); ++it) {
    if (it->key == "error") {
      err = it->value;
      line.fields.erase(it);
      break;
    }
  }
  if (base::Status st = logger_(formatter_.Format(line)); !st) return st;
  if (!err) return base::Ok();
  return logger_("  as: " + *err + "\n");
}

}  // namespace chats::logger
