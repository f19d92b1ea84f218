#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pbxlink/ami/ami_event.h"
#include "pbxlink/ami/pbx_interfaces.h"

namespace pbxlink {

// One replayable line of a session file.
struct TestEvent {
  std::string Event;  // the event name ("Variable" for a channel variable read)
  AmiEvent Data;      // the line's JSON object, keys in file order
  std::string Line;   // the line as read (set by ReadSessionFile)
};

// Parses one line of a record file: "AMI[time] NAME {json}". Lines of other prefixes (internal
// events, markers), lines without "{" and objects with a value that is not text do not parse.
bool ParseRecordLine(std::string_view line, TestEvent* event);
// Parses one line of a JSON-lines session: an object of header name to text, named by its
// "Event" key.
bool ParseJsonLine(std::string_view line, TestEvent* event);

// Reads a file line by line through a fixed buffer, however long the file.
// Not thread-safe.
class SessionLineReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  enum class Next { kLine, kEnd, kTooLong, kError };

  explicit SessionLineReader(const std::string& path);
  bool ok() const { return static_cast<bool>(in_); }
  // The next line without its "\n", valid until the next call. kTooLong for a line of more
  // than kMaxLine bytes: reading ends there.
  Next next(std::string_view* line);

 private:
  static constexpr std::size_t kBuffer = 4 * kMaxLine;
  std::ifstream in_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Streams every parsable line of a session file, either a record file or a JSON-lines session
// (recognised by its first non-empty line starting with "{"), to `fn`. A line over 64 KiB ends
// the read.
base::Status ForEachSessionLine(const std::string& path,
                                const std::function<void(TestEvent&&)>& fn);
// As ForEachSessionLine, collecting the lines.
base::Result<std::vector<TestEvent>> ReadSessionFile(const std::string& path);

// Replays a recorded AMI session into the parser's queue instead of a live PBX, and answers
// channel variable reads from the session's "Variable" lines.
//
// Thread-compatible: Listen runs on the event pump's thread; GetChannelVar may be called from
// any thread once Listen has started delivering (the variables are complete by then).
class Tester : public EventReader {
 public:
  Tester(std::string filename, std::string event_filter);

  void SetEventHandler(EventQueue* queue) override { default_channel_ = queue; }
  // Replays the file, waits the final wait and closes the queue. A file that cannot be read
  // is fatal ("cannot read test file").
  void Listen() override;
  std::optional<std::string> GetChannelVar(const std::string& channel,
                                           const std::string& variable) override;

  // As Listen, but an unreadable file is returned as an error.
  base::Status Run();

  // How long to wait after the last line before closing the queue (5 s by default), so that
  // the work set off by the last events can finish.
  void SetFinalWait(std::chrono::milliseconds d) { final_wait_ = d; }

  bool DisableOutput = false;
  std::string EventFilter;

 private:
  std::string filename_;
  EventQueue* default_channel_ = nullptr;
  std::map<std::string, std::map<std::string, std::string>> vars_;
  std::chrono::milliseconds final_wait_{5000};
};

std::unique_ptr<Tester> NewTester(const std::string& filename, const std::string& filter);

}  // namespace pbxlink
