// Every recorded PBX session replayed through the call model, with the calls and detail
// records it must announce.
#include <gtest/gtest.h>

#include "pbxlink/model/event_capture_testing.h"

namespace pbxlink {
namespace {

using testing::CallLine;
using testing::DetailLine;

struct Sample {
  const char* file;
  std::vector<std::string> calls;    // CallLine of each "calls" event, in order
  std::vector<std::string> details;  // DetailLine of each detail, cdr events in order
};

const Sample kSamples[] = {
#include "pbxlink/model/samples_expected.inc"
};

TEST(Samples, ReplayAnnouncesTheirCallsAndRecords) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.file);
    testing::EventCapture cap;
    cap.FeedFile(std::string("testdata/ami/samples/") + s.file);
    std::vector<std::string> calls, details;
    for (const auto& j : cap.Json("calls")) calls.push_back(CallLine(j));
    for (const auto& j : cap.Json("cdr")) {
      details.push_back(testing::CdrLine(j));
      for (const auto& d : j["details"]) details.push_back(DetailLine(d));
    }
    EXPECT_EQ(calls, s.calls);
    EXPECT_EQ(details, s.details);
    if (std::getenv("DUMP_SAMPLES")) {
      std::printf("{\"%s\",\n {", s.file);
      for (const auto& c : calls) std::printf("\"%s\",\n  ", c.c_str());
      std::printf("},\n {");
      for (const auto& d : details) std::printf("\"%s\",\n  ", d.c_str());
      std::printf("}},\n");
    }
  }
}

}  // namespace
}  // namespace pbxlink
