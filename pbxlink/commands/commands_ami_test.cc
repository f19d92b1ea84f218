// The commands against a real AMI link: the connector logged in to the ami-replay peer, which
// logs every action it receives, so each case checks the exact actions a request causes.
#include "pbxlink/commands/api.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pbxlink/ami/connector.h"
#include "pbxlink/commands/test_model.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using Action = std::map<std::string, std::string>;
using nlohmann::json;

std::string EmptySession() { return std::string(PBXLINK_SOURCE_DIR) + "/testdata/ami/empty.log"; }

// The channels and calls every case starts from.
//   .1-1  trunk 79991234567 -> PJSIP/101, connected (line 4951234567)
//   .5-1, .5-2  PJSIP/102 rings PJSIP/103 and PJSIP/104
//   .7-1  PJSIP/105 -> PJSIP/106 while PJSIP/105's current call .7-2 (to a trunk) is on hold
//   .8-1  parked without a holder (space 702); .9-1 parked by PJSIP/201 (space 701)
//   room 3f2a: organizer PJSIP/101; members PJSIP/101 (user 1), PJSIP/102 (user 2), a trunk
//   party; PJSIP/104 invited and ringing
void Populate(Model* m) {
  testing::ModelBuilder b(m);
  b.AddCall("1700000000.1-1", b.Chan("PJSIP/PROVIDER-trunk1-00000001", "79991234567", true),
            b.Chan("PJSIP/101-00000002", "101"), kCallConnected, "4951234567");
  auto c102 = b.Chan("PJSIP/102-00000005", "102");
  b.AddCall("1700000000.5-1", c102, b.Chan("PJSIP/103-00000006", "103"), kCallCalling);
  b.AddCall("1700000000.5-2", c102, b.Chan("PJSIP/104-00000007", "104"), kCallCalling);
  auto c105 = b.Chan("PJSIP/105-00000010", "105");
  auto held = b.AddCall("1700000000.7-2", c105,
                        b.Chan("PJSIP/PROVIDER-trunk1-00000011", "74950000000", true), kCallOnHold);
  b.AddCall("1700000000.7-1", c105, b.Chan("PJSIP/106-00000012", "106"), kCallConnected);
  {
    base::MutexLock lock(&m->mu);
    c105->call = held;  // the transfer started from the held call
  }
  auto p8 = b.AddCall("1700000000.8-1", b.Chan("SIP/trunk-00000020", "74951112233", true),
                      b.Chan("PJSIP/202-00000021", "202"), kCallOnHold);
  auto p9 = b.AddCall("1700000000.9-1", b.Chan("SIP/trunk-00000030", "74954445566", true),
                      b.Chan("PJSIP/201-00000031", "201"), kCallOnHold);
  {
    base::MutexLock lock(&m->mu);
    p9->holder = p9->callee;
  }
  m->AddParkedCall("701", p9);
  m->AddParkedCall("702", p8);

  b.AddHint("PJSIP/101", "101", "Yealink SIP-T46S 66.86.0.15");
  b.AddHint("PJSIP/103", "103", "Grandstream GXP2170");
  b.AddHint("PJSIP/201", "201");
  b.AddHint("SIP/301", "301", "Snom D785");

  auto room = b.AddRoom("3f2a");
  base::MutexLock lock(&m->mu);
  room->organizer = b.Chan("PJSIP/101-0000000a", "101");
  room->members["PJSIP/101-0000000a"] = room->organizer;
  room->members["PJSIP/102-0000000b"] = b.Chan("PJSIP/102-0000000b", "102");
  room->members["SIP/trunk-0000000c"] = b.Chan("SIP/trunk-0000000c", "79990001122", true);
  room->users["PJSIP/101-0000000a"] = "1";
  room->users["PJSIP/102-0000000b"] = "2";
  room->invites["PJSIP/104-0000000d"] = b.Chan("PJSIP/104-0000000d", "104");
}

std::vector<AutoAnswerRule> Rules() {
  return {
      {"Call-Info: answer-after=0", {{"Zentrix", "Alert-Info: auto"}}, {"yealink"}},
      {"X-Auto: 1", {}, {"grandstream", "Snom"}},
  };
}

class CommandsOverAmi : public ::testing::Test {
 protected:
  void SetUp() override { StartPeer({}); }

  void StartPeer(std::vector<std::string> extra) {
    log_ = dir_.File("actions-" + std::to_string(++peers_));
    std::vector<std::string> args{EmptySession(), "--secret", "pw", "--action-log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<ami_replay::Process>();
    auto st = peer_->Start(args);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ConnectorOptions o;
    o.password = "pw";
    o.port = std::to_string(peer_->Port());
    o.ping_interval = std::chrono::hours(1);
    auto c = NewConnector(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn_ = std::move(*c);
    offset_ = 0;
    (void)Actions();  // the login
  }

  // A command interface over the shared model, with these settings.
  std::unique_ptr<ApplicationInterface> Api(const std::string& pbx = "", bool mp3 = false,
                                            bool multiple_registrations = false) {
    OriginateSettings o;
    o.MultipleRegistrationSupport = multiple_registrations;
    o.AutoAnswerHeaders = Rules();
    auto api = NewApplicationInterface(&model_, conn_.get(), nullptr, nullptr, &uid_, o);
    api->Preset(pbx, mp3);
    api->TEST_SetSleep([this](std::chrono::milliseconds d) { slept_.push_back(d); });
    return api;
  }

  // The actions the peer received since the last call, without their ActionID.
  std::vector<Action> Actions() {
    std::ifstream in(log_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<Action> out;
    std::string line;
    while (std::getline(in, line)) {
      offset_ += line.size() + 1;
      Action a;
      const json j = json::parse(line);
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() != "ActionID") a[it.key()] = it.value().get<std::string>();
      }
      if (a["Action"] != "Login") out.push_back(std::move(a));
    }
    return out;
  }

  testing_support::TempDir dir_;
  int peers_ = 0;
  std::string log_;
  std::size_t offset_ = 0;
  std::unique_ptr<ami_replay::Process> peer_;
  std::unique_ptr<Connector> conn_;
  Model model_;
  UID uid_;
  std::vector<std::chrono::milliseconds> slept_;
};

struct Case {
  const char* name;
  const char* command;  // subject without "provider.v1.cmd."
  std::string payload;
  std::string answer;  // exact; "{room}" stands for the room the answer names
  std::vector<Action> actions;
  std::string pbx = "FreePBX";
  bool multiple_registrations = false;
};

void Substitute(std::string* s, const std::string& room) {
  for (auto at = s->find("{room}"); at != std::string::npos; at = s->find("{room}")) {
    s->replace(at, 6, room);
  }
}

TEST_F(CommandsOverAmi, EveryCommandSendsItsActions) {
  Populate(&model_);
  const std::string ok = R"({"result":"Success"})";
  const std::string trunk = "PJSIP/PROVIDER-trunk1-00000001";
  const std::vector<Case> cases = {
      {"dial pjsip: digits only, dialplan context, user data kept",
       "calls.dial",
       R"({"from":{"extension":"PJSIP/101"},"to_number":"+7 (999) 123-45-67",
           "user_data":{"deal":"42"},"unknown":1})",
       ok,
       {{{"Action", "Originate"}, {"Priority", "1"}, {"Async", "1"}, {"Channel", "PJSIP/101"},
         {"Context", "zelt-cti2-goto"}, {"Exten", "+79991234567"}, {"CallerID", "101 <101>"},
         {"Variable", "origCid=+79991234567,zeltContext=all_peers,ALLOW_MULTY_ANSWER=1"}}}},
      {"dial with multiple registrations, caller id and auto answer",
       "calls.dial",
       R"({"from":{"extension":"PJSIP/101"},"to_number":"200","caller_id":"Sales",
           "auto_answer":true})",
       ok,
       {{{"Action", "Originate"}, {"Priority", "1"}, {"Async", "1"},
         {"Channel", "Local/101@zelt-cti2-originate"}, {"Context", "zelt-cti2-goto"},
         {"Exten", "200"}, {"CallerID", "Sales <Sales>"},
         {"Variable", "origCid=200,zeltContext=all_peers,ALLOW_MULTY_ANSWER=1,"
                      "SIPADDHEADER=\"X-Info:200,AutoAnswer\""}}},
       "FreePBX", true},
      {"dial from a sip endpoint without hint",
       "calls.dial",
       R"({"from":{"extension":"SIP/999"},"to_number":"5"})",
       ok,
       {{{"Action", "Originate"}, {"Priority", "1"}, {"Async", "1"}, {"Channel", "SIP/999"},
         {"Context", "all_peers"}, {"Exten", "5"}, {"CallerID", " <>"},
         {"Variable", "origCid=5"}}}},
      {"answer on zentrix: pickup, multi answer, header by user agent",
       "calls.answer",
       R"({"call_id":"1700000000.5-1"})",
       ok,
       {{{"Action", "Originate"}, {"Application", "PickupChan"}, {"Data", "PJSIP/103-00000006"},
         {"Async", "1"}, {"Channel", "PJSIP/103"}, {"Context", "all_peers"},
         {"CallerID", "103 <103>"},
         {"Variable", "origin_id=1700000000.5,ALLOW_MULTY_ANSWER=1,X-Auto: 1"}}},
       "Zentrix"},
      {"answer elsewhere: no multi answer; a pjsip phone gets the flavour header",
       "calls.answer",
       R"({"call_id":"1700000000.1-1"})",
       ok,
       {{{"Action", "Originate"}, {"Application", "PickupChan"}, {"Data", "PJSIP/101-00000002"},
         {"Async", "1"}, {"Channel", "PJSIP/101"}, {"Context", "all_peers"},
         {"CallerID", "101 <101>"},
         {"Variable", "origin_id=1700000000.1,Alert-Info: auto"}}}},
      {"answer of an unknown call", "calls.answer", R"({"call_id":"1700000000.1-9"})",
       R"({"result":"Error: call not found"})", {}},
      {"hangup without whom: every ringing callee, cause 21",
       "calls.hangup",
       R"({"call_id":"1700000000.5-1"})",
       ok,
       {{{"Action", "Hangup"}, {"Channel", "PJSIP/103-00000006"}, {"Cause", "21"}},
        {{"Action", "Hangup"}, {"Channel", "PJSIP/104-00000007"}, {"Cause", "21"}}}},
      {"hangup of one ringing device",
       "calls.hangup",
       R"({"call_id":"1700000000.5-1","whom":{"extension":"PJSIP/104"}})",
       ok,
       {{{"Action", "Hangup"}, {"Channel", "PJSIP/104-00000007"}, {"Cause", "21"}}}},
      {"hangup of a connected call naming nobody: the caller, cause 16",
       "calls.hangup",
       R"({"call_id":"1700000000.1-1","whom":{"extension":"PJSIP/999"}})",
       ok,
       {{{"Action", "Hangup"}, {"Channel", trunk}, {"Cause", "16"}}}},
      {"blind redirect moves the outside party",
       "calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"blind","to_number":"2 0-5"})",
       ok,
       {{{"Action", "Redirect"}, {"Priority", "1"}, {"Channel", trunk}, {"Exten", "205"},
         {"Context", "internal-transfer"}}}},
      {"attended redirect never from the provider side",
       "calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"attended","to_number":"205"})",
       ok,
       {{{"Action", "Atxfer"}, {"Priority", "1"}, {"Channel", "PJSIP/101-00000002"},
         {"Exten", "205"}, {"Context", "internal-transfer"}}}},
      {"blind redirect into a room sets the room variables first",
       "calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"blind","to_number":"3f2a"})",
       ok,
       {{{"Action", "SetVar"}, {"Channel", trunk}, {"Variable", "zeltconfcid"},
         {"Value", "79991234567"}},
        {{"Action", "SetVar"}, {"Channel", trunk}, {"Variable", "zeltidconf"},
         {"Value", "3f2a;PJSIP/101"}},
        {{"Action", "SetVar"}, {"Channel", trunk}, {"Variable", "zeltparamconf"},
         {"Value", "qdMT"}},
        {{"Action", "Redirect"}, {"Priority", "1"}, {"Channel", trunk}, {"Exten", "10000107"},
         {"Context", "zelt_cti2"}}}},
      {"blind redirect while the caller holds a call: cancel, then attended",
       "calls.redirect",
       R"({"call_id":"1700000000.7-1","method":"blind","to_number":"107"})",
       ok,
       {{{"Action", "CancelAtxfer"}, {"Channel", "PJSIP/105-00000010"}},
        {{"Action", "Atxfer"}, {"Priority", "1"}, {"Channel", "PJSIP/106-00000012"},
         {"Exten", "107"}, {"Context", "internal-transfer"}}}},
      {"redirect method is compared exactly", "calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"Blind","to_number":"205"})",
       R"({"result":"Error: unknown redirect method"})", {}},
      {"redirect of an unknown call", "calls.redirect",
       R"({"call_id":"1700000000.3-1","method":"blind","to_number":"205"})",
       R"({"result":"Error: call not found"})", {}},
      {"redirect abort", "calls.redirect-abort", R"({"call_id":"1700000000.1-1"})", ok,
       {{{"Action", "CancelAtxfer"}, {"Channel", trunk}}}},
      {"hold parks the outside party with the phone as holder",
       "calls.hold",
       R"({"call_id":"1700000000.1-1"})",
       ok,
       {{{"Action", "Park"}, {"Channel", trunk}, {"Channel2", "PJSIP/101-00000002"},
         {"Timeout", "600000"}}}},
      {"unhold calls the holder to the space",
       "calls.unhold",
       R"({"call_id":"1700000000.9-1"})",
       ok,
       {{{"Action", "Originate"}, {"Priority", "1"}, {"Async", "1"},
         {"Channel", "Local/201@internal-originate"}, {"Context", "all_peers"},
         {"Exten", "701"}, {"CallerID", "Parking <701>"}}},
       "FreePBX", true},
      {"unhold of a call never parked", "calls.unhold", R"({"call_id":"1700000000.5-1"})",
       R"({"result":"Error: call not parked"})", {}},
      {"unhold of a call parked without hold", "calls.unhold", R"({"call_id":"1700000000.8-1"})",
       R"({"result":"Error: unknown parked call holder"})", {}},
      {"dtmf to the outside party", "calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"5"})",
       ok, {{{"Action", "PlayDTMF"}, {"Channel", trunk}, {"Digit", "5"}}}},
      {"spy in capitals from a sip phone: ChanSpy on the internal party",
       "spy",
       R"({"call_id":"1700000000.1-1","method":"LISTEN","spy":{"extension":"SIP/301"}})",
       ok,
       {{{"Action", "Originate"}, {"Application", "ChanSpy"}, {"Data", "PJSIP/101,q"},
         {"Async", "1"}, {"Channel", "SIP/301"}, {"Variable", "spyee=1700000000.1"},
         {"CallerID", "spy-101 <101>"}}}},
      {"whisper from a pjsip phone goes through the dialplan",
       "spy",
       R"({"call_id":"1700000000.1-1","method":"whisper","spy":{"extension":"PJSIP/201"},
           "auto_answer":true})",
       ok,
       {{{"Action", "Originate"}, {"Channel", "Local/201@zelt-cti2-originate"},
         {"Context", "zelt-cti2-goto"}, {"Exten", "101"}, {"Priority", "1"}, {"Async", "1"},
         {"CallerID", "spy-101 <101>"},
         {"Variable", "origCid=101,origCidName=spy-101,zeltContext=zelt-cti2-spy,"
                      "ALLOW_MULTY_ANSWER=1,spyee=1700000000.1,__DST_CHANNEL=PJSIP/101,"
                      "__SPY_ARGS=wvq,SIPADDHEADER=\"X-Info:AutoAnswer\""}}}},
      {"spy method unknown", "spy",
       R"({"call_id":"1700000000.1-1","method":"monitor","spy":{"extension":"SIP/301"}})",
       R"({"result":"Error: unknown spy method"})", {}},
      {"spy on a missing call, whatever the method", "spy",
       R"({"call_id":"1700000000.4-1","method":"monitor"})",
       R"({"result":"Error: call not found"})", {}},
      {"spy stop hangs up the listening leg", "spy.stop", R"({"call_id":"1700000000.5-1"})", ok,
       {{{"Action", "Hangup"}, {"Channel", "PJSIP/103-00000006"}}}},
      {"listen with mp3 playback on",
       "records.listen",
       R"({"record":"2024/04/23/rec 1.wav","listener":{"extension":"SIP/301"}})",
       ok,
       {{{"Action", "Originate"}, {"Async", "1"}, {"Channel", "SIP/301"},
         {"CallerID", "CDR_RECORDS <301>"}, {"Application", "MP3Player"},
         {"Data", "2024/04/23/rec 1.wav"},
         {"Variable", "from_1C=true,__NOCDR=1,recfile=2024%2F04%2F23%2Frec%201.wav"}}},
       ""},
      {"listen for an extension without hint", "records.listen",
       R"({"record":"a.wav","listener":{"extension":"PJSIP/555"}})",
       R"({"result":"Error: extension not found"})", {}},
      {"create a room with the organizer's hint number",
       "meetings.create",
       R"({"organizer":{"extension":"PJSIP/101"},"auto_answer":true,"members":[{"number":"1"}]})",
       R"({"result":"Success","data":{"room":"{room}"}})",
       {{{"Action", "Originate"}, {"Exten", "10000107"}, {"Context", "zelt_cti2"},
         {"Priority", "1"}, {"Channel", "PJSIP/101"}, {"Async", "1"},
         {"CallerID", "Conference <101>"},
         {"Variable", "zeltconfcid=101,zeltidconf={room};PJSIP/101,zeltparamconf=qdMT,"
                      "SIPADDHEADER=\"X-Info:AutoAnswer\""}}}},
      {"create a room for an extension without hint or number",
       "meetings.create",
       R"({"organizer":{"extension":"PJSIP/555"}})",
       R"({"result":"Success","data":{"room":"{room}"}})",
       {{{"Action", "Originate"}, {"Exten", "10000107"}, {"Context", "zelt_cti2"},
         {"Priority", "1"}, {"Channel", "Local/555@internal-originate"}, {"Async", "1"},
         {"CallerID", "Conference <>"},
         {"Variable", "zeltconfcid=,zeltidconf={room};PJSIP/555,zeltparamconf=qdMT"}}},
       "FreePBX", true},
      {"transform a provider call: the phone organizes, the trunk is moved in",
       "meetings.transform",
       R"({"call_id":"1700000000.1-1"})",
       R"({"result":"Success","data":{"room":"{room}"}})",
       {{{"Action", "Originate"}, {"Exten", "10000107"}, {"Context", "zelt_cti2"},
         {"Priority", "1"}, {"Channel", "PJSIP/101"}, {"Async", "1"},
         {"CallerID", "Conference <101>"},
         {"Variable", "zeltconfcid=101,zeltidconf={room};PJSIP/101,zeltparamconf=qdMT,"
                      "SIPADDHEADER=\"X-Info:AutoAnswer\""}},
        {{"Action", "SetVar"}, {"Channel", trunk}, {"Variable", "zeltconfcid"},
         {"Value", "79991234567"}},
        {{"Action", "SetVar"}, {"Channel", trunk}, {"Variable", "zeltidconf"},
         {"Value", "{room};PJSIP/101"}},
        {{"Action", "SetVar"}, {"Channel", trunk}, {"Variable", "zeltparamconf"},
         {"Value", "qdMT"}},
        {{"Action", "Redirect"}, {"Exten", "10000107"}, {"Context", "zelt_cti2"},
         {"Priority", "1"}, {"Channel", trunk}}}},
      {"invite two phones into a room",
       "meetings.invite",
       R"({"room":"3f2a","members":[{"extension":"PJSIP/103","number":"103"},
                                     {"extension":"SIP/301","number":"301"}]})",
       ok,
       {{{"Action", "Originate"}, {"Exten", "10000107"}, {"Context", "zelt_cti2"},
         {"Priority", "1"}, {"Channel", "PJSIP/103"}, {"Async", "1"},
         {"CallerID", "Conference <101>"},
         {"Variable", "zeltconfcid=103,zeltidconf=3f2a;PJSIP/101,zeltparamconf=qdMT"}},
        {{"Action", "Originate"}, {"Exten", "10000107"}, {"Context", "zelt_cti2"},
         {"Priority", "1"}, {"Channel", "SIP/301"}, {"Async", "1"},
         {"CallerID", "Conference <101>"},
         {"Variable", "zeltconfcid=301,zeltidconf=3f2a;PJSIP/101,zeltparamconf=qdMT"}}}},
      {"invite into an unknown room", "meetings.invite",
       R"({"room":"ffff","members":[{"extension":"PJSIP/103","number":"103"}]})",
       R"({"result":"Error: conference room not found"})", {}},
      {"kick matches the number exactly", "meetings.kick",
       R"({"room":"3f2a","member":{"number":"10"}})",
       R"({"result":"Error: conference member not found"})", {}},
      {"kick a member", "meetings.kick", R"({"room":"3f2a","member":{"number":"102"}})", ok,
       {{{"Action", "Hangup"}, {"Channel", "PJSIP/102-0000000b"}}}},
      {"kick an invitee still ringing", "meetings.kick",
       R"({"room":"3f2a","member":{"number":"104"}})", ok,
       {{{"Action", "Hangup"}, {"Channel", "PJSIP/104-0000000d"}}}},
      {"mute a member", "meetings.mute",
       R"({"room":"3f2a","member":{"number":"102"},"status":true})", ok,
       {{{"Action", "MeetmeMute"}, {"Meetme", "3f2a;PJSIP/101"}, {"Usernum", "2"}}}},
      {"unmute an invitee that never joined", "meetings.mute",
       R"({"room":"3f2a","member":{"number":"104"},"status":false})", ok,
       {{{"Action", "MeetmeUnmute"}, {"Meetme", "3f2a;PJSIP/101"}, {"Usernum", ""}}}},
      {"kick from an unknown room", "meetings.kick", R"({"room":"0000","member":{"number":"1"}})",
       R"({"result":"Error: conference room not found"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = Api(c.pbx, false, c.multiple_registrations);
    std::string answer = api->Invoke(std::string("provider.v1.cmd.") + c.command, c.payload);
    std::string room;
    if (auto j = json::parse(answer, nullptr, false); j.contains("data") && j["data"].is_object()) {
      room = j["data"].value("room", "");
    }
    std::string want_answer = c.answer;
    Substitute(&want_answer, room);
    EXPECT_EQ(answer, want_answer);
    std::vector<Action> want = c.actions;
    for (auto& a : want) {
      for (auto& [k, v] : a) Substitute(&v, room);
    }
    EXPECT_EQ(Actions(), want);
  }
  // The side effects on the model: the holder of the parked call and the dial's user data.
  auto held = model_.FindCall("1700000000.1-1");
  ASSERT_NE(held, nullptr);
  {
    base::ReaderMutexLock lock(&model_.mu);
    ASSERT_NE(held->holder, nullptr);
    EXPECT_EQ(held->holder->name, "PJSIP/101-00000002");
  }
  auto data = model_.phone_data.Get("+79991234567");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["deal"], "42");
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
}

TEST_F(CommandsOverAmi, RecordingPlaybackFindsTheMp3Twin) {
  Populate(&model_);
  const std::string twin = dir_.File("a.wav");
  std::ofstream(dir_.File("a.mp3")) << "mp3";
  const std::string alone = dir_.File("b.wav");
  auto api = Api("FreePBX", /*mp3=*/false);

  EXPECT_EQ(api->Invoke("provider.v1.cmd.records.listen",
                        json{{"record", twin}, {"listener", {{"extension", "PJSIP/101"}}}}.dump()),
            R"({"result":"Success"})");
  const std::string mp3 = dir_.File("a.mp3");
  EXPECT_EQ(Actions(), (std::vector<Action>{
                           {{"Action", "Originate"}, {"Context", "zelt-cti2-goto"},
                            {"Priority", "1"}, {"Async", "1"},
                            {"Channel", "Local/101@zelt-cti2-originate"}, {"Exten", "MP3Player"},
                            {"Variable", "origCid=MP3Player,origCidName=CDR_RECORDS <101>,"
                                         "zeltContext=zelt-cti2-playback-mp3,"
                                         "ALLOW_MULTY_ANSWER=1,__FILENAME=" + mp3}}}));

  EXPECT_EQ(api->Invoke("provider.v1.cmd.records.listen",
                        json{{"record", alone}, {"listener", {{"extension", "SIP/301"}}}}.dump()),
            R"({"result":"Success"})");
  const std::string bare = dir_.File("b");
  EXPECT_EQ(Actions(), (std::vector<Action>{
                           {{"Action", "Originate"}, {"Async", "1"}, {"Channel", "SIP/301"},
                            {"CallerID", "CDR_RECORDS <301>"}, {"Application", "Playback"},
                            {"Data", bare},
                            {"Variable", "from_1C=true,__NOCDR=1,recfile=" + pathEscape(bare)}}}));
}

// A failed action answers the PBX's "Message" and leaves the model alone; the invitations
// stop at the first failed one, and a transformation redirects nobody when its originate fails.
TEST_F(CommandsOverAmi, FailedActionsAnswerTheMessage) {
  StartPeer({"--fail-action", "Park", "--fail-match", "Channel=SIP/302", "--fail-match",
             "Channel=PJSIP/101"});
  Populate(&model_);
  auto api = Api();
  const std::string failed = R"({"result":"Error: Action failed"})";

  EXPECT_EQ(api->Invoke("provider.v1.cmd.calls.hold", R"({"call_id":"1700000000.1-1"})"), failed);
  EXPECT_EQ(Actions().size(), 1u);
  auto call = model_.FindCall("1700000000.1-1");
  ASSERT_NE(call, nullptr);
  {
    base::ReaderMutexLock lock(&model_.mu);
    EXPECT_EQ(call->holder, nullptr);
  }

  EXPECT_EQ(api->Invoke("provider.v1.cmd.meetings.invite",
                        R"({"room":"3f2a","members":[{"extension":"SIP/301","number":"301"},
                            {"extension":"SIP/302","number":"302"},
                            {"extension":"SIP/303","number":"303"}]})"),
            failed);
  std::vector<std::string> called;
  for (auto& a : Actions()) called.push_back(a["Channel"]);
  EXPECT_EQ(called, (std::vector<std::string>{"SIP/301", "SIP/302"}));

  EXPECT_EQ(api->Invoke("provider.v1.cmd.meetings.transform", R"({"call_id":"1700000000.1-1"})"),
            failed);
  auto sent = Actions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["Action"], "Originate");
}

// Request text with a line break never reaches the PBX: each command answers an error and the
// peer receives nothing.
TEST_F(CommandsOverAmi, LineBreaksInRequestsSendNothing) {
  Populate(&model_);
  auto api = Api("FreePBX", false, false);
  struct LineBreak {
    const char* command;
    std::string payload;
    std::string answer;
  };
  const std::string not_found = R"({"result":"Error: call not found"})";
  const std::vector<LineBreak> cases = {
      {"calls.dial", R"({"from":{"extension":"SIP/301"},"to_number":"5","caller_id":"a\r\nAction: Hangup"})",
       R"({"result":"Error: cannot dial"})"},
      {"calls.dial", R"({"from":{"extension":"SIP/301\nChannel: x"},"to_number":"5"})",
       R"({"result":"Error: cannot dial"})"},
      {"calls.answer", R"({"call_id":"1700000000.1-1\r\n"})", not_found},
      {"calls.hangup", R"({"call_id":"1700000000.1-1\n"})", not_found},
      {"calls.redirect", R"({"call_id":"1700000000.1-1\n","method":"blind","to_number":"1"})",
       not_found},
      {"calls.redirect-abort", R"({"call_id":"\n1700000000.1-1"})", not_found},
      {"calls.hold", R"({"call_id":"1700000000.1-1\r"})", not_found},
      {"calls.unhold", R"({"call_id":"1700000000.9-1\r"})", not_found},
      {"calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"1\r\nAction: Hangup"})",
       R"({"result":"Error: dtmf digits must be 1 to 64 of 0-9, *, #, A-D"})"},
      {"spy", R"({"call_id":"1700000000.1-1","method":"listen","spy":{"extension":"SIP/3\r\n"}})",
       R"({"result":"Error: cannot spy on a call"})"},
      {"spy.stop", R"({"call_id":"1700000000.5-1\n"})", not_found},
      {"records.listen", R"({"record":"a\r\nAction: Hangup","listener":{"extension":"SIP/301"}})",
       R"({"result":"Error: cannot listen call record"})"},
      {"records.listen", R"({"record":"a,b","listener":{"extension":"SIP/301"}})",
       R"({"result":"Error: cannot listen call record"})"},
      {"meetings.create", R"({"organizer":{"extension":"SIP/301\r\nX: 1"}})",
       R"({"result":"Error: cannot create conference call"})"},
      {"meetings.create", R"({"organizer":{"extension":"SIP/301","number":"1,zeltidconf=x"}})",
       R"({"result":"Error: cannot create conference call"})"},
      {"meetings.transform", R"({"call_id":"1700000000.1-1\n"})", not_found},
      {"meetings.invite", R"({"room":"3f2a","members":[{"extension":"SIP/301\n","number":"1"}]})",
       R"({"result":"Error: cannot invite to conference"})"},
      {"meetings.invite", R"({"room":"3f2a","members":[{"extension":"SIP/301","number":"1,a=b"}]})",
       R"({"result":"Error: cannot invite to conference"})"},
      {"meetings.kick", R"({"room":"3f2a","member":{"number":"102\n"}})",
       R"({"result":"Error: conference member not found"})"},
      {"meetings.mute", R"({"room":"3f2a\n","member":{"number":"102"}})",
       R"({"result":"Error: conference room not found"})"},
  };
  for (const LineBreak& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(api->Invoke(std::string("provider.v1.cmd.") + c.command, c.payload), c.answer);
    EXPECT_EQ(Actions(), std::vector<Action>{});
  }
}

// Values that would make oversized AMI headers, DTMF that is no DTMF and numbers with nothing
// to dial are refused with their own error; nothing reaches the PBX.
TEST_F(CommandsOverAmi, OutsizedOrEmptyValuesSendNothing) {
  Populate(&model_);
  auto api = Api("FreePBX", false, false);
  const std::string huge(5000, '7');
  const std::string bad_dtmf = R"({"result":"Error: dtmf digits must be 1 to 64 of 0-9, *, #, A-D"})";
  const std::string too_long = R"({"result":"Error: command value too long"})";
  const std::string nothing = R"({"result":"Error: number has nothing to dial"})";
  struct Case {
    const char* command;
    std::string payload;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"calls.dtmf", R"({"call_id":"1700000000.1-1","digit":""})", bad_dtmf},
      {"calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"12E"})", bad_dtmf},
      {"calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"1 2"})", bad_dtmf},
      {"calls.dtmf", R"({"call_id":"1700000000.1-1","digit":")" + std::string(65, '1') + R"("})",
       bad_dtmf},
      {"calls.dtmf", R"({"call_id":"1700000000.1-1","digit":")" + std::string(200000, '1') + R"("})",
       bad_dtmf},
      {"calls.dial", R"({"from":{"extension":"SIP/301"},"to_number":"abc"})", nothing},
      {"calls.dial", R"({"from":{"extension":"SIP/301"},"to_number":"+"})", nothing},
      {"calls.dial", R"({"from":{"extension":"SIP/301"},"to_number":""})", nothing},
      {"calls.dial", R"({"from":{"extension":"SIP/301"},"to_number":"5","caller_id":")" + huge + R"("})",
       too_long},
      {"calls.dial", R"({"from":{"extension":"SIP/301"},"to_number":")" + huge + R"("})", too_long},
      {"spy", R"({"call_id":"1700000000.1-1","method":"listen","spy":{"extension":"SIP/)" + huge +
                  R"("}})",
       too_long},
      {"records.listen", R"({"record":")" + huge + R"(","listener":{"extension":"SIP/301"}})",
       too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.substr(0, 100));
    EXPECT_EQ(api->Invoke(std::string("provider.v1.cmd.") + c.command, c.payload), c.answer);
    EXPECT_EQ(Actions(), std::vector<Action>{});
  }
  // Every DTMF symbol still goes through.
  EXPECT_EQ(api->Invoke("provider.v1.cmd.calls.dtmf",
                        R"({"call_id":"1700000000.1-1","digit":"0123456789*#ABCD"})"),
            R"({"result":"Success"})");
}

// With the PBX gone, a command answers its error at once instead of waiting for a reconnect.
TEST_F(CommandsOverAmi, CommandsAnswerWhileTheLinkIsDown) {
  Populate(&model_);
  auto api = Api();
  peer_->Stop();
  ASSERT_TRUE(testing_support::WaitFor([&] { return !conn_->Connected(); }));
  EXPECT_EQ(api->Invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"1"})"),
            R"({"result":"Error: cannot play dtmf"})");
  EXPECT_EQ(api->Invoke("provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})"),
            R"({"result":"Error: cannot hangup call"})");
}

// The replay peer answers GetVar as the PBX would: a channel of the session without a recorded
// value reads as unset; only a channel the session never names is unknown.
TEST(ReplayPeer, GetVarOfChannelsTheSessionNames) {
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({std::string(PBXLINK_SOURCE_DIR) +
                              "/testdata/ami/samples/internal-answered.jsonl",
                          "--secret", "pw"})
                  .has_value());
  ConnectorOptions o;
  o.password = "pw";
  o.port = std::to_string(peer.Port());
  auto c = NewConnector(std::move(o));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ((*c)->GetChannelVar("SIP/201-00000000", "NOT_RECORDED"), std::optional<std::string>(""));
  EXPECT_EQ((*c)->GetChannelVar("SIP/999-00000000", "NOT_RECORDED"), std::nullopt);
}

}  // namespace
}  // namespace pbxlink
