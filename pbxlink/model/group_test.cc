#include "pbxlink/model/group.h"

#include <gtest/gtest.h>

#include "pbxlink/model/processor.h"

namespace pbxlink {
namespace {

constexpr char kGroup[] = "1712345678.12";

// A processor's model with one group; the test plays the handlers' part, stating facts
// (relations, state changes, hang-ups) at given event times.
class GroupTest : public ::testing::Test {
 protected:
  Processor p_{"", nullptr, false};
  std::unique_ptr<base::MutexLock> lock_ = std::make_unique<base::MutexLock>(&p_.model().mu);
  std::shared_ptr<Group> g_ = p_.getGroup(kGroup);

  std::shared_ptr<Channel> Phone(std::string name, std::string number, ChannelState state) {
    auto ch = p_.newChannel(std::move(name), "1712345678.1");
    ch->number = std::move(number);
    ch->state = state;
    ch->group_id = kGroup;
    return ch;
  }
  void At(const std::string& hms) {
    p_.setTime(AmiEvent{{"Event", "Newstate"}, {"Time", "2024-04-23T" + hms + "+03:00"}});
  }
  void HangUp(const std::shared_ptr<Group>& g, const std::shared_ptr<Channel>& ch,
              const std::string& cause) {
    ch->state = kChannelHungUp;
    g->Hangup(ch, cause);
  }
  void Answer(const std::shared_ptr<Channel>& a, const std::shared_ptr<Channel>& b) {
    a->state = kChannelUp;
    b->state = kChannelUp;
    g_->Update();
  }
};

TEST_F(GroupTest, DuplicateRelationsMakeOneCall) {
  auto a = Phone("PJSIP/201-00000001", "201", kChannelRing);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  g_->AddRelation(a, b, true);
  g_->AddRelation(a, b, true);
  g_->AddRelation(b, a, false);
  ASSERT_EQ(g_->relations.size(), 1u);
  ASSERT_EQ(g_->calls.size(), 1u);
  EXPECT_EQ(g_->calls[0]->id, "1712345678.12-1");
  EXPECT_EQ(g_->calls[0]->state, kCallCalling);
  EXPECT_EQ(g_->calls_counter, 1);
  EXPECT_EQ(g_->origin, a);
  EXPECT_FALSE(g_->allow_local);
}

TEST_F(GroupTest, FakeCalleeIsReplacedByTheDialledPhoneKeepingTheCallId) {
  auto phone = Phone("PJSIP/201-00000001", "201", kChannelRing);
  auto dialplan = p_.newFakeChannel("555", kChannelRinging, "555");
  g_->AddRelation(phone, dialplan, true);
  ASSERT_EQ(g_->calls.size(), 1u);
  auto call = g_->calls[0];
  EXPECT_EQ(call->callee, dialplan);

  auto real = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  g_->AddRelation(phone, real, true);
  ASSERT_EQ(g_->calls.size(), 1u);
  EXPECT_EQ(g_->calls[0], call);
  EXPECT_EQ(call->id, "1712345678.12-1");
  EXPECT_EQ(call->callee, real);
  EXPECT_EQ(real->call, call);
  ASSERT_EQ(g_->relations.size(), 1u);
  EXPECT_EQ(g_->relations[0].label, "PJSIP/201-00000001 : PJSIP/202-00000002");
}

TEST_F(GroupTest, FakeCallerToLocalIsPointedAtThePhoneBehindIt) {
  auto fake = p_.newFakeChannel("201", kChannelUp, "201");
  auto local = Phone("Local/202@internal-00000012;1", "202", kChannelUp);
  g_->AddRelation(fake, local, true);
  EXPECT_TRUE(g_->calls.empty());  // a fake party never calls a Local channel by itself
  auto call = g_->createCall(fake, local);
  auto phone = Phone("PJSIP/202-00000003", "202", kChannelRinging);
  g_->AddRelation(local, phone, true);
  ASSERT_EQ(g_->calls.size(), 1u);
  EXPECT_EQ(call->id, "1712345678.12-1");
  EXPECT_EQ(call->caller, local);
  EXPECT_EQ(call->callee, phone);
  EXPECT_EQ(call->state, kCallCalling);
}

TEST_F(GroupTest, TwoDevicesOfOneExtensionFoldIntoOneCall) {
  At("10:00:00");
  auto caller = Phone("PJSIP/300-00000001", "300", kChannelRing);
  auto desk = Phone("PJSIP/201-0001", "201", kChannelRinging);
  auto mobile = Phone("PJSIP/201-0002", "201", kChannelRinging);
  g_->AddRelation(caller, desk, true);
  g_->AddRelation(caller, mobile, true);
  ASSERT_EQ(g_->calls.size(), 2u);
  auto first = g_->calls[0];
  auto second = g_->calls[1];
  EXPECT_EQ(second->original, first);
  EXPECT_EQ(second->cdr.id, first->id);
  EXPECT_EQ(g_->multi["PJSIP/201"], 1);

  At("10:00:05");
  Answer(caller, mobile);
  EXPECT_EQ(second->state, kCallConnected);
  EXPECT_TRUE(first->sleep);

  At("10:00:06");
  HangUp(g_, desk, "Answered elsewhere");
  EXPECT_TRUE(g_->cdr.empty());
  EXPECT_EQ(g_->multi["PJSIP/201"], 0);
  ASSERT_EQ(g_->calls.size(), 1u);
  EXPECT_EQ(g_->FindCall(first->id), second);

  At("10:00:20");
  HangUp(g_, mobile, "Normal Clearing");
  ASSERT_EQ(g_->cdr.size(), 1u);
  EXPECT_EQ(g_->cdr[0].id, "1712345678.12-1");
  EXPECT_EQ(g_->cdr[0].status, "ANSWER");
  EXPECT_EQ(g_->cdr[0].conversation, 15);
  EXPECT_EQ(g_->cdr[0].to, (Caller{"201", "PJSIP/201"}));
}

TEST_F(GroupTest, HangupStatuses) {
  struct Case {
    const char* name;
    std::string cause;
    bool via_queue;
    bool answered;
    std::string_view status;
  };
  const Case kCases[] = {
      {"busy", "User busy", false, false, "BUSY"},
      {"busy through a queue", "User busy", true, false, "BUSY"},
      {"answered elsewhere", "Answered elsewhere", false, false, "CANCEL"},
      {"alerting without answer", "User alerting, no answer", false, false, "CANCEL"},
      {"queue, any cause", "Normal Clearing", true, false, "CANCEL"},
      {"plain no answer", "Normal Clearing", false, false, "NOANSWER"},
      {"answered", "Normal Clearing", false, true, "ANSWER"},
      {"answered through a queue", "Normal Clearing", true, true, "ANSWER"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    At("10:00:00");
    auto g = p_.getGroup("g" + std::to_string(++n));
    if (c.via_queue) g->QueueJoin("300", "600");
    auto caller = Phone("PJSIP/300-0000000" + std::to_string(n), "300", kChannelRing);
    auto callee = Phone("PJSIP/201-0000000" + std::to_string(n), "201", kChannelRinging);
    g->AddRelation(caller, callee, true);
    if (c.answered) {
      callee->state = caller->state = kChannelUp;
      g->Update();
    }
    At("10:00:10");
    HangUp(g, callee, c.cause);
    ASSERT_EQ(g->cdr.size(), 1u);
    EXPECT_EQ(g->cdr[0].status, c.status);
    EXPECT_EQ(g->cdr[0].finish_cause, c.cause);
    EXPECT_EQ(g->cdr[0].queue, c.via_queue ? "600" : "");
    EXPECT_EQ(g->cdr[0].call_flow, c.via_queue ? "600" : "");
    EXPECT_EQ(g->cdr[0].duration, 10);
    EXPECT_TRUE(g->calls.empty());
    EXPECT_TRUE(g->relations.empty());
  }
}

TEST_F(GroupTest, ServiceNumbersAndUnannouncedCallsLeaveNoEntry) {
  struct Case {
    const char* name;
    std::string callee_number;
    ChannelState callee_state;
    bool announced;
    std::size_t entries;
  };
  const Case kCases[] = {
      {"seven characters starting 000", "0001234", kChannelRinging, true, 0},
      {"six characters starting 000", "000123", kChannelRinging, true, 1},
      {"eight characters starting 000", "00012345", kChannelRinging, true, 1},
      {"never announced", "202", kChannelRinging, false, 0},
  };
  At("10:00:00");
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto g = p_.getGroup("s" + std::to_string(++n));
    if (!c.announced) g->on_new_call = nullptr;  // nobody keeps its times
    auto caller = Phone("PJSIP/300-0000000" + std::to_string(n), "300", kChannelRing);
    auto callee = Phone("SIP/PROVIDER-0000000" + std::to_string(n), c.callee_number,
                        c.callee_state);
    g->AddRelation(caller, callee, true);
    ASSERT_EQ(g->calls.size(), 1u);
    HangUp(g, caller, "Normal Clearing");
    EXPECT_EQ(g->cdr.size(), c.entries);
  }
}

TEST_F(GroupTest, DirectionForecastComparesTheLastTenDigits) {
  CDR earlier;
  earlier.from = {"+79001234567", ""};
  earlier.to = {"201", "PJSIP/201"};
  g_->cdr.push_back(earlier);
  auto phone = Phone("PJSIP/201-00000001", "201", kChannelUp);
  auto trunk = Phone("SIP/PROVIDER-trunk1-00000001", "9001234567", kChannelUp);
  auto [from, to] = g_->directionForecast(phone, trunk);
  EXPECT_EQ(from, trunk);
  EXPECT_EQ(to, phone);
  auto other = Phone("PJSIP/202-00000002", "202", kChannelUp);
  auto [keep_from, keep_to] = g_->directionForecast(other, trunk);
  EXPECT_EQ(keep_from, other);
  EXPECT_EQ(keep_to, trunk);

  // A bridge alone (not strong) follows the earlier call; a dial keeps its own direction.
  g_->AddRelation(phone, trunk, false);
  ASSERT_EQ(g_->calls.size(), 1u);
  EXPECT_EQ(g_->calls[0]->caller, trunk);
  EXPECT_EQ(g_->calls[0]->callee, phone);
  EXPECT_EQ(g_->provider, "PROVIDER-trunk1");

  auto g2 = p_.getGroup("dialled");
  g2->cdr = g_->cdr;
  g2->AddRelation(phone, trunk, true);
  ASSERT_EQ(g2->calls.size(), 1u);
  EXPECT_EQ(g2->calls[0]->caller, phone);
}

TEST_F(GroupTest, CallIdsCountUpAndFailedDialsConsumeANumber) {
  auto a = Phone("PJSIP/201-00000001", "201", kChannelRing);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  auto c = Phone("PJSIP/203-00000003", "203", kChannelRing);
  auto d = Phone("PJSIP/204-00000004", "204", kChannelRinging);
  g_->AddRelation(a, b, true);
  EXPECT_EQ(g_->nextCallId(), "1712345678.12-2");
  g_->AddRelation(c, d, true);
  ASSERT_EQ(g_->calls.size(), 2u);
  EXPECT_EQ(g_->calls[0]->id, "1712345678.12-1");
  EXPECT_EQ(g_->calls[1]->id, "1712345678.12-3");
}

TEST_F(GroupTest, TransferFlowMarkers) {
  g_->flow = "transfer;1712345678.12-1";
  auto a = Phone("PJSIP/201-00000001", "201", kChannelUp);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelUp);
  g_->AddRelation(a, b, true);
  auto first = g_->calls[0];
  EXPECT_EQ(first->flow, "");  // the flow names this very call
  auto c = Phone("PJSIP/203-00000003", "203", kChannelRing);
  auto d = Phone("PJSIP/204-00000004", "204", kChannelRinging);
  g_->AddRelation(c, d, true);
  ASSERT_EQ(g_->calls.size(), 2u);
  EXPECT_EQ(g_->calls[1]->flow, "transfer;1712345678.12-1");

  // A call made while another one is on hold is a transfer of the held call.
  first->hold = true;
  first->Update();
  ASSERT_EQ(first->state, kCallOnHold);
  first->cdr.id = "held-id";
  auto e = Phone("PJSIP/205-00000005", "205", kChannelRing);
  auto f = Phone("PJSIP/206-00000006", "206", kChannelRinging);
  g_->AddRelation(e, f, true);
  ASSERT_EQ(g_->calls.size(), 3u);
  EXPECT_EQ(g_->calls[2]->flow, "transfer;held-id");
}

TEST_F(GroupTest, HeldTimeIsNotConversation) {
  At("10:00:00");
  auto a = Phone("PJSIP/201-00000001", "201", kChannelRing);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  g_->AddRelation(a, b, true);
  auto call = g_->calls[0];
  At("10:00:05");
  Answer(a, b);
  At("10:00:25");
  call->hold = true;
  call->Update();
  EXPECT_EQ(call->state, kCallOnHold);
  At("10:00:45");
  call->hold = false;
  call->Update();
  EXPECT_EQ(call->state, kCallConnected);
  At("10:01:05");
  HangUp(g_, b, "Normal Clearing");
  ASSERT_EQ(g_->cdr.size(), 1u);
  EXPECT_EQ(g_->cdr[0].conversation, 40);
  EXPECT_EQ(g_->cdr[0].duration, 65);
  auto answered = base::ParseRfc3339("2024-04-23T10:00:05+03:00");
  EXPECT_EQ(g_->cdr[0].answered, *answered);
}

// A party's number can change while the call is up (a trunk updates its caller id); the call
// repeats its state, and the conversation time runs on.
TEST_F(GroupTest, RepeatedStatesKeepConversationTime) {
  At("10:00:00");
  auto a = Phone("SIP/PROVIDER-00000001", "79001234567", kChannelRing);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  g_->AddRelation(a, b, true);
  auto call = g_->calls[0];
  At("10:00:05");
  Answer(a, b);
  At("10:00:30");
  a->number = "+79001234567";
  call->Update();
  At("10:00:40");
  call->hold = true;
  call->Update();
  At("10:00:50");
  b->number = "2020";  // repeats OnHold: the held ten seconds are not conversation
  call->Update();
  At("10:01:05");
  HangUp(g_, b, "Normal Clearing");
  ASSERT_EQ(g_->cdr.size(), 1u);
  EXPECT_EQ(g_->cdr[0].conversation, 35);
}

TEST_F(GroupTest, FrozenGroupIgnoresRelations) {
  g_->frozen = true;
  auto a = Phone("PJSIP/201-00000001", "201", kChannelRing);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  g_->AddRelation(a, b, true);
  EXPECT_TRUE(g_->relations.empty());
  EXPECT_TRUE(g_->calls.empty());
  EXPECT_TRUE(a->relations.empty());
  EXPECT_EQ(g_->origin, nullptr);
}

TEST_F(GroupTest, QueueJoinNamesCallsOfTheNumberAndRingingCalls) {
  auto a = Phone("PJSIP/201-00000001", "201", kChannelUp);
  auto b = Phone("PJSIP/202-00000002", "202", kChannelUp);
  auto c = Phone("PJSIP/203-00000003", "203", kChannelRing);
  auto d = Phone("PJSIP/204-00000004", "204", kChannelRinging);
  auto e = Phone("PJSIP/205-00000005", "205", kChannelUp);
  auto f = Phone("PJSIP/206-00000006", "206", kChannelUp);
  g_->AddRelation(a, b, true);  // connected, of the number
  g_->AddRelation(c, d, true);  // ringing
  g_->AddRelation(e, f, true);  // connected, another number
  g_->QueueJoin("201", "600");
  EXPECT_EQ(g_->calls[0]->queue, "600");
  EXPECT_EQ(g_->calls[1]->queue, "600");
  EXPECT_EQ(g_->calls[2]->queue, "");
  EXPECT_EQ(g_->queue, "600");
}

TEST_F(GroupTest, LocalChainCallIsUpdatedToThePhone) {
  auto phone = Phone("PJSIP/201-00000001", "201", kChannelRing);
  auto one = Phone("Local/202@internal-00000001;1", "202", kChannelRinging);
  auto two = Phone("Local/202@internal-00000001;2", "202", kChannelRing);
  one->relations[two->name] = two;  // the ;1 half leads to the ;2 half
  g_->AddRelation(phone, one, true);
  ASSERT_EQ(g_->calls.size(), 1u);
  auto call = g_->calls[0];
  EXPECT_EQ(call->callee, one);  // a Local callee until the phone behind it shows up
  auto callee = Phone("PJSIP/202-00000002", "202", kChannelRinging);
  g_->AddRelation(two, callee, true);
  ASSERT_EQ(g_->calls.size(), 1u);
  EXPECT_EQ(call->callee, callee);
  EXPECT_EQ(callee->call, call);
  EXPECT_EQ(g_->findHead(callee), phone);
  EXPECT_EQ(g_->findHead(p_.newChannel("PJSIP/299-00000009", "")), nullptr);
}

TEST_F(GroupTest, FinishedGroupFreesItsRecords) {
  std::weak_ptr<Call> call;
  std::weak_ptr<Channel> a_ref, b_ref;
  {
    auto a = Phone("PJSIP/201-00000001", "201", kChannelRing);
    auto b = Phone("PJSIP/202-00000002", "202", kChannelRinging);
    g_->AddRelation(a, b, true);
    Answer(a, b);
    call = g_->calls[0];
    a_ref = a;
    b_ref = b;
    HangUp(g_, a, "Normal Clearing");
    HangUp(g_, b, "Normal Clearing");
  }
  EXPECT_FALSE(call.expired());  // the finished call and its channels still point at each other
  p_.model().groups.erase(kGroup);
  g_.reset();
  p_.model().collectGarbage(true);
  EXPECT_TRUE(call.expired());
  EXPECT_TRUE(a_ref.expired());
  EXPECT_TRUE(b_ref.expired());
}

}  // namespace
}  // namespace pbxlink
