#include "pbxlink/model/call.h"

#include <gtest/gtest.h>

namespace pbxlink {
namespace {

// Two channels and a call between them; the tracker cuts their links at the end.
struct Pair {
  ObjectTracker tracker;
  std::shared_ptr<Channel> caller = Make("PJSIP/201-00000001", "201");
  std::shared_ptr<Channel> callee = Make("PJSIP/202-00000002", "202");
  std::shared_ptr<Call> call = NewCall("1712345678.12-1", caller, callee);
  std::vector<CallState> announced;

  Pair() {
    tracker.Track(call);
    call->on_new_state = [this](const std::shared_ptr<Call>& c) { announced.push_back(c->state); };
  }
  std::shared_ptr<Channel> Make(std::string name, std::string number) {
    auto ch = NewChannel(std::move(name), "");
    ch->number = std::move(number);
    tracker.Track(ch);
    return ch;
  }
};

TEST(CallUpdate, StateMachine) {
  struct Case {
    const char* name;
    ChannelState caller;
    ChannelState callee;
    bool hold;
    bool sleep;
    bool callee_local;
    CallState from;
    CallState want;
  };
  const Case kCases[] = {
      {"nothing yet", kChannelDown, kChannelDown, false, false, false, kCallUnknown,
       kCallUnknown},
      {"ring to ringing", kChannelRing, kChannelRinging, false, false, false, kCallUnknown,
       kCallCalling},
      {"up to ringing", kChannelUp, kChannelRinging, false, false, false, kCallUnknown,
       kCallCalling},
      {"up to up", kChannelUp, kChannelUp, false, false, false, kCallCalling, kCallConnected},
      {"up to up local callee", kChannelUp, kChannelUp, false, false, true, kCallCalling,
       kCallCalling},
      {"hold while ringing", kChannelRing, kChannelRinging, true, false, false, kCallCalling,
       kCallOnHold},
      {"hold while connected", kChannelUp, kChannelUp, true, false, false, kCallConnected,
       kCallOnHold},
      {"hung-up caller", kChannelHungUp, kChannelUp, false, false, false, kCallConnected,
       kCallFinished},
      {"hung-up callee on hold", kChannelUp, kChannelHungUp, true, false, false, kCallOnHold,
       kCallFinished},
      {"hung-up while asleep", kChannelRing, kChannelHungUp, false, true, false, kCallCalling,
       kCallFinished},
      {"asleep stays silent", kChannelUp, kChannelUp, false, true, false, kCallCalling,
       kCallCalling},
      {"keeps state when nothing fits", kChannelUp, kChannelDown, false, false, false,
       kCallConnected, kCallConnected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.callee_local) {
      p.callee = p.Make("Local/202@internal-00000003;1", "202");
      p.call->callee = p.callee;
    }
    p.caller->state = c.caller;
    p.callee->state = c.callee;
    p.call->hold = c.hold;
    p.call->sleep = c.sleep;
    p.call->state = c.from;
    p.call->Update();
    EXPECT_EQ(p.call->state, c.want);
    bool changed = c.want != kCallUnknown && !(c.sleep && c.want != kCallFinished);
    EXPECT_EQ(p.announced.size(), changed ? 1u : 0u);
    if (changed) {
      EXPECT_EQ(p.call->prev_state, c.from);
    }
  }
}

TEST(CallUpdate, RepeatsStateOnlyWhenPartiesChange) {
  Pair p;
  p.caller->state = kChannelRing;
  p.callee->state = kChannelRinging;
  p.call->Update();
  p.call->Update();
  EXPECT_EQ(p.announced, (std::vector<CallState>{kCallCalling}));
  p.callee->number = "203";
  p.call->Update();
  EXPECT_EQ(p.announced, (std::vector<CallState>{kCallCalling, kCallCalling}));
  EXPECT_EQ(p.call->subscribers_string, "201;PJSIP/201 : 203;PJSIP/202");
  EXPECT_EQ(p.call->label, "PJSIP/201-00000001 : PJSIP/202-00000002");
}

TEST(CallUpdate, ConnectingSetsAnswerAndCurrentCall) {
  struct Case {
    const char* name;
    bool fake_caller;
    bool hidden;
    std::string_view status;
    bool becomes_current;
  };
  const Case kCases[] = {
      {"real caller", false, false, "ANSWER", true},
      {"fake caller", true, false, "NOANSWER", false},
      {"hidden call", false, true, "ANSWER", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.caller->fake = c.fake_caller;
    p.call->hidden = c.hidden;
    p.caller->state = kChannelUp;
    p.callee->state = kChannelUp;
    p.call->Update();
    EXPECT_EQ(p.call->state, kCallConnected);
    EXPECT_EQ(p.call->cdr.status, c.status);
    EXPECT_EQ(p.caller->call == p.call, c.becomes_current);
    EXPECT_EQ(p.callee->call == p.call, c.becomes_current);
  }
}

TEST(Call, NewCallFillsDetailRecord) {
  Pair p;
  EXPECT_EQ(p.call->cdr.id, "1712345678.12-1");
  EXPECT_EQ(p.call->cdr.from, (Caller{"201", "PJSIP/201"}));
  EXPECT_EQ(p.call->cdr.to, (Caller{"202", "PJSIP/202"}));
  EXPECT_EQ(p.call->cdr.status, "NOANSWER");
  EXPECT_EQ(p.call->state, kCallUnknown);
  EXPECT_EQ(p.call->GetInternalChannel(), p.caller);
  EXPECT_EQ(p.call->GetProviderChannel(), p.callee);
}

TEST(Call, StateTexts) {
  struct Case {
    CallState state;
    std::string_view text;
    std::string_view spy;
  };
  const Case kCases[] = {
      {0, "Unknown", "Unknown"},  {1, "Calling", "Joining"},  {2, "Connected", "Joined"},
      {3, "OnHold", "Unknown"},   {4, "Finished", "Leave"},   {5, "Unknown", "Unknown"},
      {255, "Unknown", "Unknown"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(StringState(c.state), c.text) << int(c.state);
    EXPECT_EQ(SpyState(c.state), c.spy) << int(c.state);
  }
}

TEST(TransformForCallTo, SameStateKeepsStateAndAnnouncesANewParty) {
  // The phone that rings in place of the dialled number is announced with the same state; a
  // replacement that shows the same party (another channel of the same phone) is not.
  struct Case {
    const char* name;
    const char* channel;
    const char* number;
    std::vector<CallState> want;
    const char* want_to;  // the callee's number when the state was last announced
  };
  const Case kCases[] = {
      {"another phone rings", "PJSIP/203-00000004", "203", {kCallCalling, kCallCalling}, "203"},
      {"same phone, new channel", "PJSIP/202-00000009", "202", {kCallCalling}, "202"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<std::string> to;
    p.call->on_new_state = [&](const std::shared_ptr<Call>& call) {
      p.announced.push_back(call->state);
      to.push_back(call->callee->number);
    };
    p.caller->state = kChannelRing;
    p.callee->state = kChannelRinging;
    p.call->Update();
    auto real = p.Make(c.channel, c.number);
    real->state = kChannelRinging;
    real->record = "rec.wav";
    p.call->TransformForCallTo(real);
    EXPECT_EQ(p.call->callee, real);
    EXPECT_EQ(real->call, p.call);
    EXPECT_EQ(p.call->label, std::string("PJSIP/201-00000001 : ") + c.channel);
    EXPECT_EQ(p.call->cdr.record, "rec.wav");
    EXPECT_EQ(p.call->state, kCallCalling);
    EXPECT_EQ(p.announced, c.want);
    ASSERT_FALSE(to.empty());
    EXPECT_EQ(to.back(), c.want_to);
  }
}

TEST(TransformForCallTo, StatelessCallStaysSilent) {
  Pair p;
  auto real = p.Make("PJSIP/203-00000004", "203");
  p.call->TransformForCallTo(real);
  EXPECT_EQ(p.call->state, kCallUnknown);
  EXPECT_TRUE(p.announced.empty());
}

TEST(TransformForCallTo, FakeCallerIsReplacedAndCallAnnouncedAfresh) {
  Pair p;
  p.caller->fake = true;
  p.caller->state = kChannelUp;
  p.callee->state = kChannelRinging;  // the old callee: a Local half, say
  p.call->hidden = true;
  p.call->Update();
  p.call->cdr.started = base::Time::NowUtc();
  auto real = p.Make("PJSIP/203-00000004", "203");
  real->state = kChannelRinging;
  p.callee->state = kChannelUp;  // the old callee answered; the real phone rings
  p.call->TransformForCallTo(real);
  EXPECT_EQ(p.call->caller->name, "PJSIP/202-00000002");
  EXPECT_EQ(p.call->callee, real);
  EXPECT_FALSE(p.call->hidden);
  EXPECT_TRUE(p.call->cdr.started.IsZero());
  EXPECT_EQ(p.call->state, kCallCalling);
  EXPECT_EQ(p.call->prev_state, kCallUnknown);
  EXPECT_EQ(p.announced, (std::vector<CallState>{kCallCalling, kCallCalling}));
}

TEST(ObjectTracker, SweepFreesUnreachableCycles) {
  std::weak_ptr<Call> call;
  std::weak_ptr<Channel> caller;
  ObjectTracker tracker;
  std::shared_ptr<Channel> kept;
  {
    auto a = NewChannel("PJSIP/201-00000001", "");
    auto b = NewChannel("PJSIP/202-00000002", "");
    auto c = NewCall("g-1", a, b);
    a->call = c;
    b->call = c;
    a->relations[b->name] = b;
    b->relations[a->name] = a;
    tracker.Track(a);
    tracker.Track(b);
    tracker.Track(c);
    call = c;
    caller = a;
    kept = b;
  }
  ObjectTracker::Marks marks;
  marks.Mark(kept);  // b reaches the call and a: nothing is cut
  tracker.Sweep(marks);
  EXPECT_FALSE(call.expired());
  kept.reset();
  tracker.Sweep(ObjectTracker::Marks());
  EXPECT_TRUE(call.expired());
  EXPECT_TRUE(caller.expired());
  EXPECT_EQ(tracker.Tracked(), 0u);
}

}  // namespace
}  // namespace pbxlink
