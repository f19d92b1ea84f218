#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace base::log {

// Levels as the configuration numbers them; a record passes when its level is at most the
// logger's level.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level l);  // "panic", ..., "trace"

// One named field of a record. Values are kept as text; numbers and flags are converted.
struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.message) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
  Field(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
};
using Fields = std::vector<Field>;

struct Record {
  Level level = Level::kInfo;
  Time time;
  std::string message;
  Fields fields;

  // The value of a field, or empty.
  std::string Get(std::string_view key) const;
};

// Receives every record that passes the logger's level (and is among Levels()).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const;  // all seven by default
  virtual Status Fire(const Record& r) = 0;
};

// Text layout of one record, one line with a trailing newline. With colours: "INFO[time] msg
// key=value"; without: time="..." level=info msg="..." key=value.
class TextFormatter {
 public:
  explicit TextFormatter(bool colors) : colors_(colors) {}
  std::string Format(const Record& r) const;

 private:
  bool colors_;
};

// The process-wide structured logger. Thread-safe.
class Logger {
 public:
  Logger();

  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // Whether a record of level `l` passes: one read of a word, no lock, so that a record below
  // the level costs next to nothing on any thread. A call site that builds costly fields can
  // ask first.
  bool Enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(GetLevel()); }

  // Where console lines go (standard output by default) and whether they carry colours.
  void SetOutput(std::function<void(std::string_view)> out, bool colors) EXCLUDES(mu_);
  void AddHook(std::shared_ptr<Hook> hook) EXCLUDES(mu_);
  void ClearHooks() EXCLUDES(mu_);

  void Log(Level l, std::string_view msg, Fields fields = {}) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::atomic<Level> level_{Level::kInfo};
  std::function<void(std::string_view)> out_ GUARDED_BY(mu_);
  bool colors_ GUARDED_BY(mu_) = true;
  std::vector<std::shared_ptr<Hook>> hooks_ GUARDED_BY(mu_);
};

Logger& Default();

inline void Panic(std::string_view m, Fields f = {}) { Default().Log(Level::kPanic, m, std::move(f)); }
// Logs at fatal level and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view m, Fields f = {});
inline void Error(std::string_view m, Fields f = {}) { Default().Log(Level::kError, m, std::move(f)); }
inline void Warn(std::string_view m, Fields f = {}) { Default().Log(Level::kWarning, m, std::move(f)); }
inline void Info(std::string_view m, Fields f = {}) { Default().Log(Level::kInfo, m, std::move(f)); }
inline void Debug(std::string_view m, Fields f = {}) { Default().Log(Level::kDebug, m, std::move(f)); }
inline void Trace(std::string_view m, Fields f = {}) { Default().Log(Level::kTrace, m, std::move(f)); }

// For tests: a hook that keeps every record it gets. Thread-safe.
class CaptureHook : public Hook {
 public:
  Status Fire(const Record& r) override EXCLUDES(mu_);
  std::vector<Record> Records() const EXCLUDES(mu_);
  // True when some record has this message (and, when given, this field value).
  bool Has(std::string_view message, std::string_view key = {}, std::string_view value = {}) const
      EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

}  // namespace base::log
