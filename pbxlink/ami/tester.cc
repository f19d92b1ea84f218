#include "pbxlink/ami/tester.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace pbxlink {
namespace {

// Decodes a JSON object whose every value is text into headers in file order.
bool decodeObject(std::string_view text, AmiEvent* out) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  AmiEvent ev;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return false;
    ev.Add(it.key(), it.value().get<std::string>());
  }
  *out = std::move(ev);
  return true;
}

// The value of the header spelled exactly so, or null.
std::optional<std::string_view> exactHeader(const AmiEvent& ev, std::string_view name) {
  for (const auto& h : ev.Headers()) {
    if (h.first == name) return h.second;
  }
  return std::nullopt;
}

}  // namespace

bool ParseRecordLine(std::string_view line, TestEvent* event) {
  if (line.size() <= 2 || !line.starts_with("AMI")) return false;
  std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) return false;
  // The name is the second blank-separated word; the first is the prefix with its time.
  std::size_t first_end = line.find(' ');
  if (first_end == std::string_view::npos) return false;
  std::size_t name_begin = first_end + 1;
  std::size_t name_end = line.find(' ', name_begin);
  std::string_view name = line.substr(name_begin, name_end == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : name_end - name_begin);
  AmiEvent data;
  if (!decodeObject(line.substr(brace), &data)) return false;
  event->Event.assign(name);
  event->Data = std::move(data);
  return true;
}

bool ParseJsonLine(std::string_view line, TestEvent* event) {
  AmiEvent data;
  if (!decodeObject(line, &data)) return false;
  event->Event.assign(data.Get("Event"));
  event->Data = std::move(data);
  return true;
}

SessionLineReader::SessionLineReader(const std::string& path)
    : in_(path, std::ios::binary), buf_(kBuffer) {}

// A line is at most kMaxLine bytes before its "\n" (a "\r" before it counts); one byte more
// ends the read without reading the rest of that line.
SessionLineReader::Next SessionLineReader::next(std::string_view* line) {
  while (true) {
    const char* start = buf_.data() + begin_;
    const std::size_t have = end_ - begin_;
    if (const void* nl = std::memchr(start, '\n', have)) {
      const std::size_t len = static_cast<const char*>(nl) - start;
      if (len > kMaxLine) return Next::kTooLong;
      *line = std::string_view(start, len);
      begin_ += len + 1;
      return Next::kLine;
    }
    if (have > kMaxLine) return Next::kTooLong;
    if (eof_) {
      if (have == 0) return Next::kEnd;
      *line = std::string_view(start, have);
      begin_ = end_;
      return Next::kLine;
    }
    std::memmove(buf_.data(), start, have);
    begin_ = 0;
    end_ = have;
    in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
    end_ += static_cast<std::size_t>(in_.gcount());
    if (!in_) {
      if (in_.bad()) return Next::kError;
      eof_ = true;
    }
  }
}

base::Status ForEachSessionLine(const std::string& path,
                                const std::function<void(TestEvent&&)>& fn) {
  SessionLineReader reader(path);
  if (!reader.ok()) return base::Fail("cannot open " + path);
  int json_lines = -1;  // unknown until the first non-empty line
  std::string_view line;
  while (true) {
    SessionLineReader::Next n = reader.next(&line);
    if (n == SessionLineReader::Next::kError) return base::Fail("cannot read " + path);
    if (n != SessionLineReader::Next::kLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (json_lines < 0) json_lines = line.front() == '{' ? 1 : 0;
    TestEvent ev;
    bool ok = json_lines == 1 ? ParseJsonLine(line, &ev) : ParseRecordLine(line, &ev);
    if (!ok) continue;
    ev.Line.assign(line);
    fn(std::move(ev));
  }
  return base::Ok();
}

base::Result<std::vector<TestEvent>> ReadSessionFile(const std::string& path) {
  std::vector<TestEvent> out;
  auto st = ForEachSessionLine(path, [&](TestEvent&& ev) { out.push_back(std::move(ev)); });
  if (!st) return tl::unexpected(st.error());
  return out;
}

Tester::Tester(std::string filename, std::string event_filter)
    : EventFilter(std::move(event_filter)), filename_(std::move(filename)) {}

std::unique_ptr<Tester> NewTester(const std::string& filename, const std::string& filter) {
  return std::make_unique<Tester>(filename, filter);
}

void Tester::Listen() {
  if (auto st = Run(); !st) base::log::Fatal("cannot read test file", {{"error", st.error()}});
}

// The file is read twice and never held whole (a day's record can be gigabytes): first for the
// channel variables, which must all be known before the first event, then streaming the events.
base::Status Tester::Run() {
  auto vars = ForEachSessionLine(filename_, [&](TestEvent&& ev) {
    if (ev.Event != "Variable") return;
    vars_[std::string(ev.Data.Get("Channel"))][std::string(ev.Data.Get("Variable"))] =
        std::string(ev.Data.Get("Value"));
  });
  if (!vars) return vars;
  if (!DisableOutput) base::log::Info("starting analyze file...", {{"file", filename_}});
  auto st = ForEachSessionLine(filename_, [&](TestEvent&& ev) {
    if (!EventFilter.empty()) {
      std::optional<std::string_view> linked = exactHeader(ev.Data, "Linkedid");
      if (linked && *linked != EventFilter) return;
    }
    if (!DisableOutput) std::cout << ev.Line << "\n";
    if (default_channel_ != nullptr) default_channel_->Send(std::move(ev.Data));
  });
  if (!st) return st;
  std::cout.flush();
  std::this_thread::sleep_for(final_wait_);
  if (default_channel_ != nullptr) default_channel_->Close();
  return base::Ok();
}

std::optional<std::string> Tester::GetChannelVar(const std::string& channel,
                                                 const std::string& variable) {
  auto c = vars_.find(channel);
  if (c == vars_.end()) return std::nullopt;
  auto v = c->second.find(variable);
  if (v == c->second.end()) return std::nullopt;
  return v->second;
}

}  // namespace pbxlink
