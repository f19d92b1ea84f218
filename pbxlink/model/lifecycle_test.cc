// Hand-written sessions for what the recorded ones do not show: outside calls that end in the
// IVR, originated calls, parking, pickup, transfers, recordings, voicemail, failed dials and
// the FreePBX timers.
#include <gtest/gtest.h>

#include "pbxlink/model/event_capture_testing.h"

namespace pbxlink {
namespace {

using testing::CallLine;
using testing::DetailLine;
using testing::EventCapture;

std::vector<std::string> CallLines(EventCapture& cap) {
  std::vector<std::string> out;
  for (const auto& j : cap.Json("calls")) out.push_back(CallLine(j));
  return out;
}

std::vector<std::string> DetailLines(EventCapture& cap) {
  std::vector<std::string> out;
  for (const auto& j : cap.Json("cdr")) {
    out.push_back(testing::CdrLine(j));
    for (const auto& d : j["details"]) out.push_back(DetailLine(d));
  }
  return out;
}

void Dump(const char* name, const std::vector<std::string>& calls,
          const std::vector<std::string>& details) {
  // DUMP_SESSIONS=file writes the table as it is now, for review.
  const char* path = std::getenv("DUMP_SESSIONS");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "{\"%s\",\n {", name);
  for (const auto& c : calls) std::fprintf(f, "\"%s\",\n  ", c.c_str());
  std::fprintf(f, "},\n {");
  for (const auto& d : details) std::fprintf(f, "\"%s\",\n  ", d.c_str());
  std::fprintf(f, "}},\n");
  std::fclose(f);
}

struct Session {
  const char* file;
  std::vector<std::string> calls;
  std::vector<std::string> details;
};

const Session kSessions[] = {
#include "pbxlink/model/lifecycle_expected.inc"
};

TEST(Lifecycle, HandWrittenSessions) {
  for (const Session& s : kSessions) {
    SCOPED_TRACE(s.file);
    EventCapture cap;
    cap.vars().vars["SIP/PROVIDER-trunk1-00000001/FROM_DID"] = "5551000";
    cap.vars().vars["SIP/201-00000001/origCid"] = "5551234";
    cap.vars().vars["Local/201@internal-00000001;1/origCid"] = "Playback";
    cap.FeedFile(std::string("testdata/lifecycle/") + s.file);
    std::vector<std::string> calls = CallLines(cap);
    std::vector<std::string> details = DetailLines(cap);
    EXPECT_EQ(calls, s.calls);
    EXPECT_EQ(details, s.details);
    Dump(s.file, calls, details);
  }
}

}  // namespace
}  // namespace pbxlink
