#include "base/log.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace base::log {
namespace {

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                 c == '+' || c == ':';
    if (!plain) return true;
  }
  return false;
}

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string Value(std::string_view v) { return NeedsQuoting(v) ? Quote(v) : std::string(v); }

int ColorOf(Level l) {
  switch (l) {
    case Level::kDebug:
    case Level::kTrace: return 37;  // grey
    case Level::kWarning: return 33;  // yellow
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic: return 31;  // red
    default: return 36;  // blue
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  int i = static_cast<int>(l);
  return (i >= 0 && i < 7) ? kNames[i] : "unknown";
}

std::string Record::Get(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return "";
}

std::vector<Level> Hook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

std::string TextFormatter::Format(const Record& r) const {
  std::string ts = FormatRfc3339(r.time);
  std::string out;
  if (colors_) {
    std::string upper(LevelName(r.level).substr(0, 4));
    for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
    out = fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44}", ColorOf(r.level), upper, ts, r.message);
    for (const auto& f : r.fields) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m={}", ColorOf(r.level), f.key, Value(f.value));
    }
  } else {
    out = fmt::format("time={} level={} msg={}", Value(ts), LevelName(r.level), Value(r.message));
    for (const auto& f : r.fields) out += fmt::format(" {}={}", f.key, Value(f.value));
  }
  out += '\n';
  return out;
}

Logger::Logger() {
  out_ = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

void Logger::SetOutput(std::function<void(std::string_view)> out, bool colors) {
  MutexLock lock(&mu_);
  out_ = std::move(out);
  colors_ = colors;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  MutexLock lock(&mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::ClearHooks() {
  MutexLock lock(&mu_);
  hooks_.clear();
}

void Logger::Log(Level l, std::string_view msg, Fields fields) {
  if (!Enabled(l)) return;
  std::function<void(std::string_view)> out;
  std::vector<std::shared_ptr<Hook>> hooks;
  bool colors;
  {
    ReaderMutexLock lock(&mu_);
    out = out_;
    hooks = hooks_;
    colors = colors_;
  }
  Record r{l, Time::Now(), std::string(msg), std::move(fields)};
  if (out) out(TextFormatter(colors).Format(r));
  for (const auto& h : hooks) {
    for (Level hl : h->Levels()) {
      if (hl == l) {
        // A hook's failure has nowhere better to go than standard error.
        if (auto st = h->Fire(r); !st) {
          std::fprintf(stderr, "failed to fire hook: %s\n", st.error().message.c_str());
        }
        break;
      }
    }
  }
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

void Fatal(std::string_view m, Fields f) {
  Default().Log(Level::kFatal, m, std::move(f));
  std::fflush(stdout);
  std::exit(1);
}

Status CaptureHook::Fire(const Record& r) {
  MutexLock lock(&mu_);
  records_.push_back(r);
  return Ok();
}

std::vector<Record> CaptureHook::Records() const {
  ReaderMutexLock lock(&mu_);
  return records_;
}

bool CaptureHook::Has(std::string_view message, std::string_view key,
                      std::string_view value) const {
  ReaderMutexLock lock(&mu_);
  for (const auto& r : records_) {
    if (r.message != message) continue;
    if (key.empty() || r.Get(key) == value) return true;
  }
  return false;
}

void CaptureHook::Clear() {
  MutexLock lock(&mu_);
  records_.clear();
}

}  // namespace base::log
