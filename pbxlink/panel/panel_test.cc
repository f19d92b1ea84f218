#include "pbxlink/panel/panel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pbxlink/model/event_capture_testing.h"

namespace pbxlink::panel {
namespace {

// A recorded internal call replayed up to its answer: the panel's snapshot and every call
// event carry when the call began (it rang), so that a page opened at any time shows how long
// it has really lasted.
TEST(PanelTest, StateAndCallEventsCarryTheCallsStart) {
  std::vector<AmiEvent> session =
      pbxlink::testing::LoadSession(pbxlink::testing::ModelTestdata("internal-answered.jsonl"));
  std::size_t answer = 0;
  while (answer < session.size() && session[answer].Get("Event") != "BridgeEnter") answer++;
  ASSERT_LT(answer + 1, session.size());
  session.resize(answer + 2);  // both parties in the bridge

  pbxlink::testing::EventCapture cap;
  cap.Feed(session);
  Panel panel(&cap.processor().model(), /*token_required=*/false, [] { return 1'000; });
  const nlohmann::json state = nlohmann::json::parse(panel.StateJson());
  const std::vector<nlohmann::json> calls = cap.Json("calls");

  ASSERT_GE(calls.size(), 2u);
  const nlohmann::json& ringing = calls.front();
  EXPECT_EQ(ringing["state"], "Calling");
  EXPECT_EQ(ringing["started"], ringing["time"]);
  const nlohmann::json& connected = calls.back();
  EXPECT_EQ(connected["state"], "Connected");
  EXPECT_NE(connected["time"], ringing["time"]);
  EXPECT_EQ(connected["started"], ringing["time"]);

  ASSERT_EQ(state["calls"].size(), 1u);
  EXPECT_EQ(state["calls"][0]["call_id"], connected["call_id"]);
  EXPECT_EQ(state["calls"][0]["state"], "Connected");
  EXPECT_EQ(state["calls"][0]["started"], ringing["time"]);
  EXPECT_EQ(state["timestamp"], 1000);
}

}  // namespace
}  // namespace pbxlink::panel
