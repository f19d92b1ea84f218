#include "pbxlink/model/processor.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pbxlink/model/model_test_support.h"
#include "pbxlink/model/parser.h"

namespace pbxlink {
namespace {

AmiEvent Ev(std::string name, std::string time, std::string linkedid = "") {
  AmiEvent ev{{"Event", std::move(name)}};
  if (!time.empty()) ev.Add("Time", "2024-04-23T" + time + "+03:00");
  if (!linkedid.empty()) ev.Add("Linkedid", std::move(linkedid));
  return ev;
}

base::Time T(const std::string& hms) { return *base::ParseRfc3339("2024-04-23T" + hms + "+03:00"); }

// A processor whose "Newchannel" handler only makes sure the channel's group exists.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    p_.SetCallLifetime(Processor::kCallLifetime);
    p_.addHandler("Newchannel", [](Processor& p, const AmiEvent& ev) {
      RawEventNewchannel e;
      if (p.unmarshal(ev, &e)) p.getGroup(e.Linkedid);
    });
  }
  bool HasGroup(const std::string& id) { return p_.model().GetGroup(id) != nullptr; }
  base::Time Now() {
    base::MutexLock lock(&p_.model().mu);
    return p_.time();
  }

  Processor p_{"", nullptr, false};
};

TEST_F(ProcessorTest, ExpiredGroupsGoOnePerEvent) {
  p_.Process(Ev("Newchannel", "10:00:00", "a"));
  p_.Process(Ev("Newchannel", "10:00:00", "b"));
  p_.Process(Ev("Newchannel", "14:00:00", "c"));
  EXPECT_TRUE(HasGroup("a"));
  EXPECT_TRUE(HasGroup("b"));
  p_.Process(Ev("Newchannel", "14:00:01", "c"));
  EXPECT_EQ(HasGroup("a") + HasGroup("b"), 1);
  p_.Process(Ev("Newchannel", "14:00:02", "c"));
  EXPECT_FALSE(HasGroup("a"));
  EXPECT_FALSE(HasGroup("b"));
  EXPECT_TRUE(HasGroup("c"));
}

// The events of one read share their time; groups due at that time still go one per event.
TEST_F(ProcessorTest, ExpiredGroupsGoOnePerEventWithinOneRead) {
  p_.Process(Ev("Newchannel", "10:00:00", "a"));
  p_.Process(Ev("Newchannel", "10:00:00", "b"));
  p_.Process(Ev("Newchannel", "10:00:00", "c"));
  for (int left = 2; left >= 0; left--) {
    p_.Process(Ev("Newchannel", "14:00:01", "d"));
    EXPECT_EQ(HasGroup("a") + HasGroup("b") + HasGroup("c"), left);
  }
  p_.Process(Ev("Newchannel", "14:00:01", "d"));
  EXPECT_TRUE(HasGroup("d"));
}

TEST_F(ProcessorTest, UnknownEventChangesNothingNotEvenTheClock) {
  p_.Process(Ev("Newchannel", "10:00:00", "a"));
  p_.Process(Ev("DialEnd", "15:00:00", "b"));
  EXPECT_EQ(Now(), T("10:00:00"));
  EXPECT_TRUE(HasGroup("a"));
  EXPECT_FALSE(HasGroup("b"));
}

TEST_F(ProcessorTest, EventClock) {
  p_.Process(Ev("Newchannel", "10:00:00.123456789", "a"));
  EXPECT_EQ(Now(), T("10:00:00.123456789"));
  EXPECT_EQ(Now().OffsetSeconds(), 3 * 3600);
  p_.Process(Ev("Newchannel", "", "b"));
  EXPECT_TRUE(Now().IsZero());
  AmiEvent bad = Ev("Newchannel", "", "c");
  bad.Add("Time", "yesterday");
  p_.Process(bad);
  EXPECT_TRUE(Now().IsZero());
  // Groups made at the zero time expire with the next real time.
  p_.Process(Ev("Newchannel", "10:00:01", "d"));
  EXPECT_EQ(HasGroup("b") + HasGroup("c"), 1);
}

TEST(Processor, FreePbxModeIsExact) {
  EXPECT_TRUE(Processor("FreePBX", nullptr, false).freepbx());
  EXPECT_FALSE(Processor("freepbx", nullptr, false).freepbx());
  EXPECT_FALSE(Processor("FreePBX ", nullptr, false).freepbx());
  EXPECT_FALSE(Processor("", nullptr, false).freepbx());
}

struct RawEventBad {
  std::int64_t Count = 0;
  static const std::array<RawField<RawEventBad>, 1> kFields;
};
const std::array<RawField<RawEventBad>, 1> RawEventBad::kFields{{
    {"Count", nullptr, &RawEventBad::Count},
}};

TEST_F(ProcessorTest, UndecodableEventIsLoggedAndIgnored) {
  static bool handled;
  handled = false;
  p_.addHandler("Bad", [](Processor& p, const AmiEvent& ev) {
    RawEventBad r;
    handled = p.unmarshal(ev, &r);
  });
  auto hook = std::make_shared<base::log::CaptureHook>();
  base::log::Default().AddHook(hook);
  AmiEvent ev{{"Event", "Bad"}, {"Count", "many"}};
  p_.Process(ev);
  base::log::Default().ClearHooks();
  EXPECT_FALSE(handled);
  EXPECT_TRUE(hook->Has("JSON unmarshaling failed", "json", R"({"Event":"Bad","Count":"many"})"));
  ASSERT_FALSE(hook->Records().empty());
  EXPECT_NE(hook->Records().back().Get("error"), "");
}

TEST_F(ProcessorTest, AliasesFollowOneStep) {
  base::MutexLock lock(&p_.model().mu);
  auto a = p_.getGroup("A");
  auto b = p_.getGroup("B");
  auto c = p_.getGroup("C");
  p_.merge(a, b);
  EXPECT_EQ(p_.getGroup("B"), a);
  EXPECT_EQ(p_.getOnlyExistedGroup("B"), a);
  EXPECT_TRUE(b->frozen);
  p_.merge(c, a);
  EXPECT_EQ(p_.getOnlyExistedGroup("B"), nullptr);
  auto fresh = p_.getGroup("B");
  EXPECT_NE(fresh, a);
  EXPECT_EQ(fresh->id, "A");
  EXPECT_TRUE(fresh->calls.empty());
  // A group merged into itself stays as it is.
  p_.merge(c, c);
  EXPECT_FALSE(c->frozen);
  EXPECT_EQ(p_.getOnlyExistedGroup("C"), c);
}

TEST_F(ProcessorTest, MergeMovesCallsAndRelations) {
  std::shared_ptr<Call> moved;
  {
    base::MutexLock lock(&p_.model().mu);
    auto target = p_.getGroup("1712345678.1");
    auto source = p_.getGroup("1712345678.2");
    auto a = p_.newChannel("PJSIP/201-00000001", "");
    auto b = p_.newChannel("PJSIP/202-00000002", "");
    a->number = "201";
    b->number = "202";
    a->state = kChannelRing;
    b->state = kChannelRinging;
    source->AddRelation(a, b, true);
    moved = source->calls[0];
    p_.merge(target, source);
    EXPECT_EQ(target->calls.size(), 1u);
    EXPECT_EQ(target->relations.size(), 1u);
    EXPECT_EQ(moved->id, "1712345678.2-1");
  }
  // Look-ups by call id do not follow aliases.
  EXPECT_EQ(p_.model().FindCall("1712345678.2-1"), nullptr);
  EXPECT_EQ(p_.model().ActiveCalls(), 1u);
  EXPECT_EQ(p_.model().FindCallsBetween("201", "202").size(), 1u);
  EXPECT_TRUE(p_.model().FindCallsBetween("202", "201").empty());
  EXPECT_EQ(p_.model().FindCallByNumber("202"), moved);
  EXPECT_EQ(p_.model().FindCallByNumber("203"), nullptr);
}

TEST_F(ProcessorTest, MergeKeepsTheLegsThatEndedInBothGroups) {
  base::MutexLock lock(&p_.model().mu);
  auto target = p_.getGroup("1712345678.1");
  auto source = p_.getGroup("1712345678.2");
  auto leg = [](const std::string& id) {
    CDR c;
    c.id = id;
    return c;
  };
  target->cdr = {leg("1712345678.1-1")};
  source->cdr = {leg("1712345678.2-1"), leg("1712345678.2-2")};
  p_.merge(target, source);
  std::vector<std::string> ids;
  for (const CDR& c : target->cdr) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1712345678.1-1", "1712345678.2-1", "1712345678.2-2"}));
  EXPECT_TRUE(source->cdr.empty()) << "each leg is reported once";
  // A frozen source is merged no more: nothing is carried twice.
  p_.merge(target, source);
  EXPECT_EQ(target->cdr.size(), 3u);
}

TEST_F(ProcessorTest, FindCallSplitsAtTheLastDash) {
  std::shared_ptr<Call> call;
  {
    base::MutexLock lock(&p_.model().mu);
    auto g = p_.getGroup("1712345678.12");
    auto a = p_.newChannel("PJSIP/201-00000001", "");
    auto b = p_.newChannel("PJSIP/202-00000002", "");
    g->AddRelation(a, b, true);
    g->AddRelation(p_.newChannel("PJSIP/203-00000003", ""), p_.newChannel("PJSIP/206-6", ""),
                   true);
    g->AddRelation(p_.newChannel("PJSIP/204-00000004", ""), p_.newChannel("PJSIP/205-5", ""),
                   true);
    call = g->calls.back();
  }
  EXPECT_EQ(call->id, "1712345678.12-3");
  EXPECT_EQ(p_.model().FindCall("1712345678.12-3"), call);
  EXPECT_EQ(p_.model().FindCall("1712345678.12"), nullptr);
  EXPECT_EQ(p_.model().FindCall("1712345678.12-9"), nullptr);
  EXPECT_EQ(p_.model().FindCall("other-3"), nullptr);
}

TEST_F(ProcessorTest, ParkedCalls) {
  auto call = NewCall("g-1", NewChannel("PJSIP/201-1", ""), NewChannel("PJSIP/202-2", ""));
  p_.model().AddParkedCall("701", call);
  EXPECT_EQ(p_.model().GetParkedCall("701"), call);
  EXPECT_EQ(p_.model().FindParkedCall("g-1"), "701");
  EXPECT_EQ(p_.model().FindParkedCall("g-2"), std::nullopt);
  p_.model().DeleteParkedCall("701");
  EXPECT_EQ(p_.model().GetParkedCall("701"), nullptr);
}

// Answers channel variables from a table and counts the questions.
class CountingVars : public VarGetter {
 public:
  std::optional<std::string> GetChannelVar(const std::string& channel,
                                           const std::string& variable) override {
    asked++;
    auto it = values.find(channel + "/" + variable);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> values;
  int asked = 0;
};

// Every answer is remembered for the channel's life, an empty one and a missing one too: the
// PBX is asked once per channel and variable.
TEST(Processor, GetVarRemembersEveryAnswer) {
  CountingVars vars;
  vars.values["SIP/PROVIDER-1/FROM_DID"] = "5551000";
  vars.values["SIP/PROVIDER-1/spyee"] = "";
  Processor p("", &vars, false);
  base::MutexLock lock(&p.model().mu);
  auto ch = p.newChannel("SIP/PROVIDER-1", "");
  EXPECT_EQ(p.getVar(*ch, "FROM_DID"), "5551000");
  EXPECT_EQ(p.getVar(*ch, "FROM_DID"), "5551000");
  EXPECT_EQ(vars.asked, 1);
  EXPECT_EQ(p.getVar(*ch, "spyee"), "");
  EXPECT_TRUE(ch->HasVar("spyee"));  // found, though empty
  EXPECT_EQ(p.getVar(*ch, "spyee"), "");
  EXPECT_EQ(vars.asked, 2);
  EXPECT_EQ(p.getVar(*ch, "missing"), "");
  EXPECT_EQ(p.getVar(*ch, "missing"), "");
  EXPECT_FALSE(ch->HasVar("missing"));
  EXPECT_EQ(vars.asked, 3);
  (*ch->vars)["origCid"] = "79001234567";
  EXPECT_EQ(p.getVar(*ch, "origCid"), "79001234567");
  EXPECT_EQ(vars.asked, 3);
}

// What the stream's own "VarSet" events tell is never asked of the PBX, a variable reported
// after it was found missing included; variables the handlers never read are not kept.
TEST(Processor, VarSetEventsFillTheChannelVariables) {
  CountingVars vars;
  Processor p("", &vars, false);
  std::shared_ptr<Channel> ch;
  {
    base::MutexLock lock(&p.model().mu);
    ch = p.newChannel("SIP/201-00000001", "");
    p.model().channels[ch->name] = ch;
    EXPECT_EQ(p.getVar(*ch, "MIXMONITOR_FILENAME"), "");  // missing: asked once
  }
  auto varSet = [](const char* var, const char* value) {
    return AmiEvent{{"Event", "VarSet"}, {"Channel", "SIP/201-00000001"},
                    {"Variable", var}, {"Value", value}};
  };
  // A variable set for inheritance ("__FROM_DID") is the channel's own "FROM_DID" too.
  p.ProcessBatch({varSet("__FROM_DID", "5551000"), varSet("MIXMONITOR_FILENAME", "/rec/a.wav"),
                  varSet("SOME_DIALPLAN_VAR", "x"), varSet("_origCid", "79001234567")});
  base::MutexLock lock(&p.model().mu);
  EXPECT_EQ(p.getVar(*ch, "FROM_DID"), "5551000");
  EXPECT_EQ(p.getVar(*ch, "origCid"), "79001234567");
  EXPECT_EQ(p.getVar(*ch, "MIXMONITOR_FILENAME"), "/rec/a.wav");
  EXPECT_FALSE(ch->HasVar("SOME_DIALPLAN_VAR"));
  EXPECT_EQ(vars.asked, 1);
}

// The variables our own Originate sets decide how its call is grouped, so an originated
// channel's DialBegin needs them at once. Once the stream is seen to carry VarSet events, a
// channel whose whole life is in the stream has had every variable announced: nothing is
// asked (the value announced is used, one never announced is not set). Before that, and for a
// channel the stream did not show from its birth, the PBX is asked.
TEST(Processor, OriginatedCallsAskNothingOnceTheStreamCarriesVarSet) {
  CountingVars vars;
  Processor p("", &vars, false);
  auto newchannel = [](std::string name, std::string id, std::string num) {
    return AmiEvent{{"Event", "Newchannel"}, {"Channel", name},  {"ChannelState", "0"},
                    {"CallerIDNum", num},    {"CallerIDName", ""}, {"Uniqueid", id},
                    {"Linkedid", id},        {"Time", "2026-12-15T11:44:10.829472975+00:00"}};
  };
  auto originated = [](std::string name, std::string id, std::string num) {
    return AmiEvent{{"Event", "DialBegin"},       {"DestChannel", name},
                    {"DestChannelState", "5"},    {"DestCallerIDNum", num},
                    {"DestCallerIDName", ""},     {"DestUniqueid", id},
                    {"DestLinkedid", id},         {"DialString", num},
                    {"Time", "2026-12-15T11:44:10.831112840+00:00"}};
  };
  auto varSet = [](std::string channel, std::string var, std::string value) {
    return AmiEvent{{"Event", "VarSet"}, {"Channel", channel}, {"Variable", var},
                    {"Value", value},    {"Time", "2026-12-15T11:44:10.830000000+00:00"}};
  };
  // No VarSet seen yet: the four variables are asked.
  p.ProcessBatch({newchannel("SIP/201-00000001", "1.1", "201"),
                  originated("SIP/201-00000001", "1.1", "201")});
  EXPECT_EQ(vars.asked, 4);
  // The stream carries VarSet from now on: a channel born before the first one is trusted as
  // well, since the manager user's classes do not change within a session.
  p.ProcessBatch({newchannel("SIP/202-00000002", "1.2", "202"),
                  varSet("SIP/203-00000009", "SIPCALLID", "abc@host"),
                  originated("SIP/202-00000002", "1.2", "202"),
                  newchannel("SIP/203-00000003", "1.3", "203"),
                  varSet("SIP/203-00000003", "origCid", "79001234567"),
                  originated("SIP/203-00000003", "1.3", "203")});
  EXPECT_EQ(vars.asked, 4);
  {
    base::MutexLock lock(&p.model().mu);
    auto group = p.getOnlyExistedGroup("1.3");
    ASSERT_NE(group, nullptr);
    ASSERT_FALSE(group->calls.empty());
    EXPECT_EQ(group->calls.front()->caller->number, "79001234567");  // the announced origCid
    std::shared_ptr<Channel> ch = p.findChannel("SIP/202-00000002");
    ASSERT_NE(ch, nullptr);
    EXPECT_FALSE(ch->HasVar("spyee"));  // never announced: not set
    // A channel taken in some other way (not from its Newchannel) is still asked about.
    auto adopted = p.newChannel("SIP/201-00000004", "1.4");
    p.model().channels[adopted->name] = adopted;
  }
  p.ProcessBatch({originated("SIP/201-00000004", "1.4", "201")});
  EXPECT_EQ(vars.asked, 8);
}

// Questions the PBX answers after the handler has ended: each is kept here until the test
// answers it, on a thread of its own as the AMI client does.
class LateVars : public VarGetter {
 public:
  std::optional<std::string> GetChannelVar(const std::string&, const std::string&) override {
    ADD_FAILURE() << "the processor waited for the PBX";
    return std::nullopt;
  }
  void RequestChannelVar(const std::string& channel, const std::string& variable,
                         VarFn done) override {
    std::lock_guard<std::mutex> lock(mu_);
    open_.emplace(channel + "/" + variable, std::move(done));
    asked_++;
  }
  // Answers the open question "channel/variable"; false when there is none.
  bool Answer(const std::string& key, std::optional<std::string> value) {
    VarFn done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = open_.find(key);
      if (it == open_.end()) return false;
      done = std::move(it->second);
      open_.erase(it);
    }
    std::thread([&] { done(std::move(value)); }).join();
    return true;
  }
  int Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, VarFn> open_;
  int asked_ = 0;
};

// A late answer is taken in by a step of its own: the handler that asked got an empty value
// and went on; the answer fills the cache, runs its late effect (a trunk call's line), never
// overrides what the stream said meanwhile, and is dropped when its channel or the processor
// is gone. A question is put once, whatever its answer.
TEST(Processor, LateVariableAnswersAreFollowUpSteps) {
  LateVars vars;
  ManualScheduler scheduler;
  std::shared_ptr<Channel> trunk, gone;
  std::shared_ptr<Group> group;
  {
    Processor p("", &vars, false);
    p.TEST_SetScheduler(&scheduler);
    {
      base::MutexLock lock(&p.model().mu);
      trunk = p.newChannel("SIP/PROVIDER-1", "");
      trunk->provider = true;
      p.model().channels[trunk->name] = trunk;
      group = p.getGroup("G1");
      EXPECT_EQ(p.getVar(*trunk, "FROM_DID", p.lateDid(group)), "");
      EXPECT_EQ(p.getVar(*trunk, "FROM_DID", p.lateDid(group)), "");  // not asked again
      EXPECT_EQ(p.getVar(*trunk, "spyee"), "");
      EXPECT_EQ(p.getVar(*trunk, "origCid"), "");
      gone = p.newChannel("SIP/202-00000002", "");
      EXPECT_EQ(p.getVar(*gone, "origCid"), "");
    }
    EXPECT_EQ(vars.Asked(), 4);

    ASSERT_TRUE(vars.Answer("SIP/PROVIDER-1/FROM_DID", "5551000"));
    ASSERT_TRUE(vars.Answer("SIP/PROVIDER-1/spyee", std::nullopt));
    p.ProcessBatch({AmiEvent{{"Event", "VarSet"}, {"Channel", "SIP/PROVIDER-1"},
                             {"Variable", "origCid"}, {"Value", "from the stream"}}});
    ASSERT_TRUE(vars.Answer("SIP/PROVIDER-1/origCid", "from the PBX"));
    gone.reset();
    ASSERT_TRUE(vars.Answer("SIP/202-00000002/origCid", "79001234567"));
    {
      // Nothing is applied outside a step of the processor's own.
      base::MutexLock lock(&p.model().mu);
      EXPECT_FALSE(trunk->HasVar("FROM_DID"));
      EXPECT_EQ(group->did, "");
    }
    EXPECT_EQ(scheduler.Pending(), 4u);
    scheduler.Advance(std::chrono::nanoseconds::zero());
    {
      base::MutexLock lock(&p.model().mu);
      EXPECT_EQ(trunk->Var("FROM_DID"), "5551000");
      EXPECT_EQ(group->did, "5551000");
      EXPECT_FALSE(trunk->HasVar("spyee"));
      EXPECT_EQ(p.getVar(*trunk, "spyee"), "");  // missing, remembered
      EXPECT_EQ(trunk->Var("origCid"), "from the stream");
    }
    EXPECT_EQ(vars.Asked(), 4);
    base::MutexLock lock(&p.model().mu);
    EXPECT_EQ(p.getVar(*trunk, "MIXMONITOR_FILENAME"), "");
  }
  // The processor is gone with a question open: its answer changes nothing and runs nothing.
  ASSERT_TRUE(vars.Answer("SIP/PROVIDER-1/MIXMONITOR_FILENAME", "/rec/late.wav"));
  EXPECT_EQ(scheduler.Pending(), 0u);
  EXPECT_FALSE(trunk->HasVar("MIXMONITOR_FILENAME"));
}

// A change from outside the event path (a command's) is a step of the processor's own, run
// in turn on its timer thread; a model no processor writes takes it at once.
TEST(Processor, OutsideChangesAreStepsOfTheEventPath) {
  ManualScheduler scheduler;
  int runs = 0;
  {
    Processor p("", nullptr, false);
    p.TEST_SetScheduler(&scheduler);
    p.model().RunStep([&] { runs++; });
    EXPECT_EQ(runs, 0) << "nothing is applied from the caller's thread";
    EXPECT_EQ(scheduler.Pending(), 1u);
    scheduler.Advance(std::chrono::nanoseconds::zero());
    EXPECT_EQ(runs, 1);
  }
  Model bare;
  bare.RunStep([&] { runs++; });
  EXPECT_EQ(runs, 2);
}

TEST(Processor, FindSiblingChannel) {
  Processor p("", nullptr, false);
  base::MutexLock lock(&p.model().mu);
  auto one = p.newChannel("Local/201@internal-00000012;1", "");
  auto two = p.newChannel("Local/201@internal-00000012;2", "");
  p.model().channels[one->name] = one;
  EXPECT_EQ(p.findSiblingChannel(*two), one);
  EXPECT_EQ(p.findSiblingChannel(*one), nullptr);  // ;2 is not registered
  auto phone = p.newChannel("PJSIP/201-00000001", "");
  p.model().channels[phone->name] = phone;
  EXPECT_EQ(p.findSiblingChannel(*phone), nullptr);
}

// Payload of test events: a number.
class Numbered : public uni::Payload {
 public:
  explicit Numbered(int n) : n_(n) {}
  nlohmann::ordered_json ToJson() const override { return {{"n", n_}}; }

 private:
  int n_;
};

// Events go out after the lock is released: the receiver may read the model before it takes
// the next one, and they arrive in order.
TEST_F(ProcessorTest, OutgoingEventsAreSentInOrderAfterTheLockIsReleased) {
  base::Chan<uni::UniPhoneEvent> out(0);
  p_.SetHandler(&out);
  p_.addHandler("Burst", [](Processor& p, const AmiEvent&) {
    p.getGroup("burst");
    for (int i = 0; i < 3; i++) p.send({"calls", std::make_shared<Numbered>(i)});
  });
  std::vector<std::string> got;
  std::thread receiver([&] {
    while (auto ev = out.Receive()) {
      got.push_back(ev->Json());
      (void)p_.model().GroupsCount();  // takes the model lock
    }
  });
  p_.Process(Ev("Burst", "10:00:00"));
  p_.Process(Ev("Burst", "10:00:01"));
  p_.RunLocked([&] { p_.send({"cdr", std::make_shared<Numbered>(9)}); });
  out.Close();
  receiver.join();
  EXPECT_EQ(got, (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":0})",
                                           R"({"n":1})", R"({"n":2})", R"({"n":9})"}));
}

TEST(Parser, ReplaysARecordedSessionToItsEnd) {
  testing::ReplayReader reader(testing::LoadSession(testing::ModelTestdata("hold-unhold.jsonl")));
  auto parser = NewParser("", &reader, true);
  std::vector<CDR> finished;
  testing::InstallSessionHandlers(&parser->processor(), &finished);
  EXPECT_TRUE(parser->Done());
  parser->Parse();
  EXPECT_TRUE(parser->Done());
  Model& m = parser->processor().model();
  EXPECT_EQ(m.GroupsCount(), 0u);
  EXPECT_EQ(m.ActiveCalls(), 0u);
  base::ReaderMutexLock lock(&m.mu);
  EXPECT_TRUE(m.channels.empty());
  // 201 calls 202, who answers, holds the call for a while, resumes it and hangs up.
  ASSERT_EQ(finished.size(), 1u);
  const CDR& cdr = finished[0];
  EXPECT_EQ(cdr.id, "1797336228.82-1");
  EXPECT_EQ(cdr.from, (Caller{"201", "SIP/201"}));
  EXPECT_EQ(cdr.to, (Caller{"202", "SIP/202"}));
  EXPECT_EQ(cdr.status, "ANSWER");
  EXPECT_EQ(cdr.finish_cause, "Normal Clearing");
  EXPECT_EQ(FormatRfc3339(cdr.started), "2026-12-15T12:03:48Z");
  EXPECT_EQ(FormatRfc3339(cdr.answered), "2026-12-15T12:03:50Z");
  EXPECT_EQ(cdr.duration, 9);
  EXPECT_EQ(cdr.conversation, 4);  // 2.003 s before the hold, 2.007 s after it
}

// Several threads use the locked look-ups while the processor handles a long session.
TEST(Parser, LookupsRunAlongsideTheEventThread) {
  std::vector<AmiEvent> session;
  for (const char* name : {"internal-answered.jsonl", "queue-answered.jsonl",
                           "hold-unhold.jsonl", "trunk-in-answered.jsonl"}) {
    auto part = testing::LoadSession(testing::ModelTestdata(name));
    session.insert(session.end(), part.begin(), part.end());
  }
  std::vector<AmiEvent> many;
  for (int i = 0; i < 20; i++) many.insert(many.end(), session.begin(), session.end());
  testing::ReplayReader reader(std::move(many));
  auto parser = NewParser("", &reader, true);
  testing::InstallSessionHandlers(&parser->processor());
  Model& m = parser->processor().model();

  std::atomic<bool> stop{false};
  std::atomic<long> seen_calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        seen_calls += static_cast<long>(m.ActiveCalls());
        for (const auto& call : m.FindCallsBetween("201", "202")) {
          base::ReaderMutexLock lock(&m.mu);
          std::string id = call->id;
          if (auto found = m.FindCall(id); found == nullptr) continue;
        }
        if (auto call = m.FindCallByNumber("202")) {
          base::ReaderMutexLock lock(&m.mu);
          seen_calls += call->state == kCallConnected;
        }
        (void)m.GroupsCount();
      }
    });
  }
  parser->Parse();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(m.GroupsCount(), 0u);
  EXPECT_EQ(m.ActiveCalls(), 0u);
}

}  // namespace
}  // namespace pbxlink
