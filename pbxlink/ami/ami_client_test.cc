#include "pbxlink/ami/ami_client.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/rfc3339.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::WaitFor;

std::string samples() { return std::string(AMI_TESTDATA_DIR) + "/samples"; }

// Every recorded wire session splits into exactly the events of its JSON-lines twin, in
// order, with the same headers in the same order, however the bytes are cut into reads. The
// events of each pass go back to the bin, as the event pump gives them back, so later passes
// fill spent events: nothing of their old headers may show.
TEST(AmiParserTest, WireSessionsParseIntoTheRecordedEvents) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(samples() + "/wire")) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    files++;
    std::vector<nlohmann::ordered_json> want;
    std::ifstream jl(samples() + "/" + name + ".jsonl");
    std::string line;
    while (std::getline(jl, line)) want.push_back(nlohmann::ordered_json::parse(line));
    const std::string wire = testing_support::ReadFile(entry.path().string());

    for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, wire.size()}) {
      SCOPED_TRACE(chunk);
      AmiParser parser;
      parser.ExpectBanner();
      std::vector<AmiEvent> events;
      int problems = 0;
      for (std::size_t at = 0; at < wire.size(); at += chunk) {
        parser.Feed(
            std::string_view(wire).substr(at, chunk),
            [&](AmiEvent&& m) {
              if (m.IsEvent()) events.push_back(std::move(m));
            },
            [&](std::string_view, std::string_view) { problems++; });
      }
      EXPECT_EQ(parser.Banner(), "Asterisk Call Manager/9.0.0");
      EXPECT_EQ(problems, 0);
      ASSERT_EQ(events.size(), want.size());
      for (std::size_t i = 0; i < events.size(); i++) {
        nlohmann::ordered_json got = nlohmann::ordered_json::object();
        for (const auto& [k, v] : events[i].Headers()) got[k] = v;
        nlohmann::ordered_json w = want[i];
        w.erase("Time");
        ASSERT_EQ(got.dump(), w.dump()) << "event " << i;
      }
      EventBin::Shared().Give(&events);
    }
  }
  EXPECT_EQ(files, 14);
}

// The messages of `wire` fed to a parser in reads of `chunk` bytes, as header lists; the
// problems it reports are counted in `problems`. No message may be left unfinished.
std::vector<std::vector<std::pair<std::string, std::string>>> splitInReads(
    const std::string& wire, std::size_t chunk, int* problems) {
  AmiParser parser;
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    parser.Feed(
        std::string_view(wire).substr(at, chunk),
        [&](AmiEvent&& m) {
          auto& hs = out.emplace_back();
          for (const auto& [k, v] : m.Headers()) hs.emplace_back(k, v);
        },
        [&](std::string_view, std::string_view) { (*problems)++; });
  }
  EXPECT_FALSE(parser.InMessage());
  return out;
}

// Messages that arrive whole in one read take the one-copy path; they must give the same
// events as bytes fed one at a time (the line path): names and values of many lengths,
// colons inside values, bare LF line ends, and a message that ends exactly where the bytes end.
TEST(AmiParserTest, WholeReadsSplitLikeOneByteReads) {
  std::string wire;
  int messages = 0;
  for (std::size_t name_len = 1; name_len <= 70; name_len += 3) {
    for (std::size_t value_len = 0; value_len <= 140; value_len += 7) {
      const std::string eol = (name_len + value_len) % 5 == 0 ? "\n" : "\r\n";
      wire += "Event: Sweep" + eol;
      wire += std::string(name_len, 'N') + ": " + std::string(value_len, 'v') + eol;
      wire += "Stamp:" + std::string(value_len % 3, ' ') + "12:34:56" + eol;
      wire += "Variable: A=b:c" + eol + eol;
      messages++;
    }
  }
  auto parse = [&](std::size_t chunk) {
    int problems = 0;
    auto out = splitInReads(wire, chunk, &problems);
    EXPECT_EQ(problems, 0);
    return out;
  };
  const auto whole = parse(wire.size());
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(messages));
  EXPECT_EQ(whole, parse(1));
  EXPECT_EQ(whole, parse(100));
  // Spot checks against the text itself, so that both paths cannot agree on a wrong split.
  EXPECT_EQ(whole[0][1].first, "N");
  EXPECT_EQ(whole[0][1].second, "");
  EXPECT_EQ(whole.back()[1].first, std::string(70, 'N'));
  EXPECT_EQ(whole.back()[1].second, std::string(140, 'v'));
  for (const auto& hs : whole) {
    ASSERT_EQ(hs.size(), 4u);
    EXPECT_EQ(hs[0], (std::pair<std::string, std::string>{"Event", "Sweep"}));
    EXPECT_EQ(hs[2].second.substr(hs[2].second.size() - 8), "12:34:56");
    EXPECT_EQ(hs[3], (std::pair<std::string, std::string>{"Variable", "A=b:c"}));
  }
}

// Odd messages amid ordinary ones, in one read: the one-copy path leaves each to the line path
// and takes up the messages after it, so that the events and the problems reported are the
// same as with bytes fed one at a time.
TEST(AmiParserTest, OddMessagesInAWholeReadSplitLikeOneByteReads) {
  std::string many_headers = "Event: Many\r\n";
  for (int i = 0; i < 70; i++) {
    const std::string n = std::to_string(i);
    many_headers.append("H").append(n).append(": ").append(n).append("\r\n");
  }
  const std::string over_long =
      "Event: Long\r\nValue: " + std::string(AmiParser::kMaxLine + 10, 'x') + "\r\n";
  struct Odd {
    const char* what;
    std::string text;  // put before the empty line that ends a message
    int problems;      // reported once, either way
  };
  const Odd odds[] = {
      {"more headers than the one-copy path takes", many_headers, 0},
      {"a line without a colon", "Event: Odd\r\nno colon here\r\nAfter: it\r\n", 1},
      {"a line that starts with a colon", "Event: Odd\r\n: nameless\r\nAfter: it\r\n", 1},
      {"a stray empty line before the message", "\r\nEvent: Odd\r\n", 0},
      {"a CR inside a name", "Event: Odd\r\nNa\rme: v\r\n", 0},
      {"a line over the length limit", over_long, 1},
  };
  for (const Odd& odd : odds) {
    SCOPED_TRACE(odd.what);
    const std::string plain = "Event: Plain\r\nStamp: 12:34:56\r\n\r\n";
    const std::string wire = plain + odd.text + "\r\n" + plain + plain;
    int whole_problems = 0;
    int byte_problems = 0;
    const auto whole = splitInReads(wire, wire.size(), &whole_problems);
    EXPECT_EQ(whole, splitInReads(wire, 1, &byte_problems));
    EXPECT_EQ(whole_problems, odd.problems);
    EXPECT_EQ(byte_problems, odd.problems);
    // The plain messages on either side come through whole.
    ASSERT_EQ(whole.size(), 4u);
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
      EXPECT_EQ(whole[i], (std::vector<std::pair<std::string, std::string>>{
                              {"Event", "Plain"}, {"Stamp", "12:34:56"}}));
    }
  }
}

// Look-ups ignore the name's case; Get finds the first header of a name, GetLast the last (the
// reading time the client adds after the PBX's headers), and a missing one reads as empty.
TEST(AmiEventTest, LookUpsFindTheFirstOrTheLastHeaderInAnyCase) {
  // "@x" and "`x" differ only where a letter's case would: the same key, other names.
  AmiEvent ev{{"Event", "Newstate"}, {"time", "pbx"}, {"Other", "b"}, {"TIME", "read"},
              {"@x", "at"},         {"`x", "tick"}};
  struct Case {
    const char* name;
    const char* first;
    const char* last;
  };
  const Case kCases[] = {
      {"Time", "pbx", "read"}, {"OTHER", "b", "b"},   {"event", "Newstate", "Newstate"},
      {"Tim", "", ""},         {"Timer", "", ""},     {"", "", ""},
      {"@x", "at", "at"},      {"`X", "tick", "tick"}, {"@X", "at", "at"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ev.Get(c.name), c.first);
    EXPECT_EQ(ev.GetLast(c.name), c.last);
  }
  ev.Set("Time", "changed");  // replaces the first
  EXPECT_EQ(ev.Get("Time"), "changed");
  EXPECT_EQ(ev.GetLast("Time"), "read");
}

// SameBytes over every length a header name may have around its word steps, with a
// difference at each place in turn (and none).
TEST(AmiEventTest, SameBytesSeesADifferenceAnywhere) {
  for (std::size_t n = 0; n <= 33; n++) {
    const std::string a(n, 'k');
    EXPECT_TRUE(SameBytes(a.data(), std::string(n, 'k').data(), n)) << n;
    for (std::size_t at = 0; at < n; at++) {
      std::string b = a;
      b[at] = 'K';
      EXPECT_FALSE(SameBytes(a.data(), b.data(), n)) << n << " at " << at;
    }
  }
}

// The bin keeps at most its bound, never an event grown large, and gives events back empty.
TEST(AmiParserTest, EventBinIsBoundedAndGivesEmptyEvents) {
  EventBin bin;
  std::vector<AmiEvent> spent;
  for (std::size_t i = 0; i < EventBin::kKeep + 100; i++) {
    AmiEvent ev{{"Event", "Newstate"}, {"Channel", "SIP/201-" + std::to_string(i)}};
    if (i % 2 == 0) ev.Add("Variable", std::string(EventBin::kLargest + 1, 'x'));
    spent.push_back(std::move(ev));
  }
  bin.Give(&spent);
  EXPECT_TRUE(spent.empty());
  EXPECT_EQ(bin.Size(), (EventBin::kKeep + 100) / 2);  // the large half was freed
  bin.Give(&spent);
  std::vector<AmiEvent> more(EventBin::kKeep, AmiEvent{{"Event", "Hangup"}});
  bin.Give(&more);
  EXPECT_EQ(bin.Size(), EventBin::kKeep);
  std::vector<AmiEvent> taken;
  bin.Take(&taken, 10);
  ASSERT_EQ(taken.size(), 10u);
  for (const AmiEvent& ev : taken) {
    EXPECT_TRUE(ev.Empty());
    EXPECT_FALSE(ev.Has("Event"));
  }
  EXPECT_EQ(bin.Size(), EventBin::kKeep - 10);
}

// A scripted AMI peer on 127.0.0.1: banner, accepts any login, then runs the script.
class RawPeer {
 public:
  using Script = std::function<void(tcp::socket&, RawPeer&)>;

  explicit RawPeer(Script script)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        tcp::socket s(io_);
        acceptor_.accept(s);
        asio::write(s, asio::buffer(std::string("Asterisk Call Manager/9.0.0\r\n")));
        std::string login = ReadMessage(s);
        asio::write(s, asio::buffer("Response: Success\r\nActionID: " + Header(login, "ActionID") +
                                    "\r\nMessage: Authentication accepted\r\n\r\n"));
        script(s, *this);
        done_.Wait();
      } catch (const std::exception&) {
      }
    });
  }
  ~RawPeer() {
    done_.Close();
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // Reads one message (up to the empty line).
  std::string ReadMessage(tcp::socket& s) {
    std::size_t n = asio::read_until(s, asio::dynamic_buffer(in_), "\r\n\r\n");
    std::string msg = in_.substr(0, n);
    in_.erase(0, n);
    return msg;
  }
  static std::string Header(const std::string& msg, const std::string& name) {
    auto at = msg.find(name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return msg.substr(at, msg.find("\r\n", at) - at);
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string in_;
  base::Signal done_;
  std::thread thread_;
};

AmiSettings settingsFor(const std::string& port) {
  AmiSettings s;
  s.user = "admin";
  s.password = "pw";
  s.host = "127.0.0.1";
  s.port = port;
  return s;
}

class Notes {
 public:
  explicit Notes(AmiClient* c) {
    c->On("connect", [this](const std::string& m) { add("connect: " + m); });
    c->On("error", [this](const std::string& m) { add("error: " + m); });
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }

 private:
  void add(std::string n) {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(std::move(n));
  }
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST(AmiClientTest, BadInputFromThePbxLosesNothingAfterIt) {
  const std::string long_value(70 * 1024, 'a');
  RawPeer peer([&](tcp::socket& s, RawPeer&) {
    std::string script =
        "Event: First\r\nA: 1\r\n\r\n"
        "Event: NoColon\r\nthis line has no colon\r\nB: 2\r\n\r\n"
        "Event: Long\r\nX: " + long_value + "\r\nC: 3\r\n\r\n"
        "Event: Binary\r\nD: \x01\xff\xfe" + std::string(1, '\0') + "z\r\n\r\n"
        "Response: Success\r\nActionID: nobody-1\r\nMessage: stray\r\n\r\n"
        "Event: Last\nE: 5\n\n"
        "Event: Partial\r\nF: 6\r\n";
    asio::write(s, asio::buffer(script));
    s.close();
  });
  auto hook = std::make_shared<base::log::CaptureHook>();
  base::log::Default().AddHook(hook);
  EventQueue q(100);
  {
    AmiClient client(settingsFor(peer.Port()));
    Notes notes(&client);
    client.SetEventQueue(&q);
    client.Connect();
    ASSERT_TRUE(WaitFor([&] { return notes.All().size() >= 2; }));
    auto all = notes.All();
    EXPECT_EQ(all[0], "connect: 127.0.0.1:" + peer.Port());
    EXPECT_NE(all[1].find("in the middle of a message"), std::string::npos) << all[1];
    ASSERT_TRUE(WaitFor([&] { return q.Size() == 5; }));
  }
  base::log::Default().ClearHooks();

  struct Want {
    const char* name;
    const char* header;
    std::string value;
  };
  const Want kWant[] = {
      {"First", "A", "1"},
      {"NoColon", "B", "2"},
      {"Long", "C", "3"},
      {"Binary", "D", std::string("\x01\xff\xfe") + std::string(1, '\0') + "z"},
      {"Last", "E", "5"},
  };
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.name);
    auto ev = q.TryReceive();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Name(), w.name);
    EXPECT_EQ(ev->Get(w.header), w.value);
    EXPECT_FALSE(ev->Has("X"));
    EXPECT_EQ(ev->Headers().back().first, "Time");
    EXPECT_TRUE(base::ParseRfc3339(ev->Get("Time")).has_value());
  }
  EXPECT_FALSE(q.TryReceive().has_value());

  auto count = [&](std::string_view msg) {
    int n = 0;
    for (const auto& r : hook->Records()) n += r.message == msg;
    return n;
  };
  EXPECT_EQ(count("AMI line without a header name skipped"), 1);
  EXPECT_EQ(count("AMI line longer than 64 KiB skipped"), 1);
  EXPECT_EQ(count("AMI response to an unknown action ignored"), 1);
}

TEST(AmiClientTest, ListRepliesArriveAsEvents) {
  RawPeer peer([](tcp::socket& s, RawPeer& p) {
    std::string action = p.ReadMessage(s);
    std::string id = RawPeer::Header(action, "ActionID");
    asio::write(s, asio::buffer("Response: Success\r\nActionID: " + id +
                                "\r\nEventList: start\r\nMessage: will follow\r\n\r\n"
                                "Event: ExtensionStatus\r\nActionID: " + id +
                                "\r\nExten: 201\r\nStatus: 0\r\n\r\n"
                                "Event: ExtensionStateListComplete\r\nActionID: " + id +
                                "\r\nEventList: Complete\r\nListItems: 1\r\n\r\n"));
  });
  EventQueue q(100);
  AmiClient client(settingsFor(peer.Port()));
  client.SetEventQueue(&q);
  client.Connect();
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
  auto r = client.Action({{"Action", "ExtensionStateList"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Get("EventList"), "start");
  auto first = q.ReceiveFor(10s);
  auto second = q.ReceiveFor(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Name(), "ExtensionStatus");
  EXPECT_EQ(first->Get("Exten"), "201");
  EXPECT_EQ(second->Name(), "ExtensionStateListComplete");
}

TEST(AmiClientTest, RefusesLineBreaksBeforeSending) {
  EXPECT_TRUE(CheckActionParams({{"Action", "Hangup"}, {"Channel", "SIP/201-1"}}).has_value());
  const ActionParams kBad[] = {
      {{"Action", "Hangup"}, {"Channel", "SIP/201\r\nAction: Originate"}},
      {{"Action", "Hangup\n"}},
      {{"Act\rion", "Hangup"}},
      {{"", "x"}},
  };
  for (const auto& p : kBad) {
    auto st = CheckActionParams(p);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find("refused"), std::string::npos);
  }
  // Refused even when not connected, before anything else is looked at.
  AmiClient client(settingsFor("1"));
  auto r = client.Action({{"Action", "Hangup"}, {"Channel", "a\r\nb"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("refused"), std::string::npos);
}

// The consumer of the event queue reads a channel variable while the PBX floods events: the
// answer must come at once even though nobody takes events meanwhile.
TEST(AmiClientTest, VariableReadUnderAnEventFlood) {
  testing_support::TempDir dir;
  const std::string session = dir.File("flood.log");
  constexpr int kEvents = 1500;
  {
    std::ofstream out(session);
    out << "AMI[2026-12-15T11:46:49+00:00] Variable "
           "{\"Channel\":\"SIP/201-00000018\",\"Variable\":\"FROM_DID\",\"Value\":\"5551000\"}\n";
    for (int i = 0; i < kEvents; i++) {
      out << "AMI[2026-12-15T11:46:49+00:00] VarSet {\"Event\":\"VarSet\",\"Channel\":"
             "\"SIP/201-00000018\",\"Variable\":\"N\",\"Value\":\"" << std::string(200, 'v')
          << "\",\"Seq\":\"" << i << "\"}\n";
    }
  }
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({session, "--secret", "pw"}).has_value());
  EventQueue q(100);
  AmiClient client(settingsFor(std::to_string(peer.Port())));
  client.SetEventQueue(&q);
  client.Connect();
  // Nobody takes events: the queue fills, then the held events, and the client stops reading.
  ASSERT_TRUE(WaitFor([&] { return q.Size() == 100 && client.HeldEvents() >= 150; }))
      << q.Size() << " queued, " << client.HeldEvents() << " held, connected "
      << client.Connected();

  auto r = client.Action({{"Action", "GetVar"}, {"Channel", "SIP/201-00000018"},
                          {"Variable", "FROM_DID"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Get("Response"), "Success");
  EXPECT_EQ(r->Get("Value"), "5551000");

  // Every event still arrives, in order.
  for (int i = 0; i < kEvents; i++) {
    auto ev = q.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(ev->Get("Seq"), std::to_string(i));
  }
}

// A queue that nobody reads any more is replaced: the call returns although a send into the
// old queue was waiting, the old queue is not touched after it, and every event arrives once,
// in order, across the two queues.
TEST(AmiClientTest, ReplacedQueueGivesItsWaitingEventsBack) {
  testing_support::TempDir dir;
  const std::string session = dir.File("events.log");
  constexpr int kEvents = 3000;
  {
    std::ofstream out(session);
    for (int i = 0; i < kEvents; i++) {
      out << "AMI[2026-12-15T11:46:49+00:00] VarSet {\"Event\":\"VarSet\",\"Channel\":"
             "\"SIP/201-00000018\",\"Variable\":\"N\",\"Seq\":\"" << i << "\"}\n";
    }
  }
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({session, "--secret", "pw"}).has_value());
  auto old_queue = std::make_unique<EventQueue>(0);  // a hand-off, as the parser's
  EventQueue next(100);
  AmiClient client(settingsFor(std::to_string(peer.Port())));
  client.SetEventQueue(old_queue.get());
  client.Connect();
  // Nobody takes from the hand-off: one batch waits in it, the rest is held.
  ASSERT_TRUE(WaitFor([&] { return old_queue->Size() > 0 && client.HeldEvents() > 0; }));
  client.SetEventQueue(&next);
  std::vector<AmiEvent> got;
  while (auto ev = old_queue->TryReceive()) got.push_back(std::move(*ev));
  old_queue.reset();  // the client must not use it any more (ASan would see it)
  while (got.size() < kEvents) {
    auto ev = next.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value()) << got.size();
    got.push_back(std::move(*ev));
  }
  for (int i = 0; i < kEvents; i++) ASSERT_EQ(got[i].Get("Seq"), std::to_string(i));
  EXPECT_FALSE(next.ReceiveFor(100ms).has_value());
}

TEST(AmiClientTest, ActionWithoutAnswerTimesOut) {
  RawPeer peer([](tcp::socket& s, RawPeer& p) { p.ReadMessage(s); });
  AmiSettings st = settingsFor(peer.Port());
  st.action_timeout = 100ms;
  AmiClient client(st);
  client.Connect();
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
  auto r = client.Action({{"Action", "Originate"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "ami action timed out");
}

// Actions sent without waiting: every one gets exactly one outcome, the answer or the same error
// a waiting caller would see, and one still open when the client closes is failed then.
TEST(AmiClientTest, ActionsWithoutWaitingGetOneOutcomeEach) {
  testing_support::TempDir dir;
  const std::string session = dir.File("vars.log");
  std::ofstream(session)
      << "AMI[2026-12-15T11:46:49+00:00] Variable "
         "{\"Channel\":\"SIP/201-00000018\",\"Variable\":\"FROM_DID\",\"Value\":\"5551000\"}\n";
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({session, "--secret", "pw", "--fail-action", "Hangup", "--silent-action",
                          "Originate"})
                  .has_value());
  AmiSettings st = settingsFor(std::to_string(peer.Port()));
  // The peer is another process: its answers get a window no loaded machine runs out of.
  st.action_timeout = 3s;
  auto client = std::make_unique<AmiClient>(st);
  client->Connect();
  ASSERT_TRUE(WaitFor([&] { return client->Connected(); }));

  struct Case {
    const char* name;
    ActionParams params;
    std::string want;  // "Response/Value" of an answer, or the error text
    bool at_once;      // the outcome comes before ActionAsync returns (others may or may not)
  };
  const Case kCases[] = {
      {"answered",
       {{"Action", "GetVar"}, {"Channel", "SIP/201-00000018"}, {"Variable", "FROM_DID"}},
       "Success/5551000", false},
      {"refused by the PBX", {{"Action", "Hangup"}, {"Channel", "SIP/201-1"}}, "Error/", false},
      {"never answered", {{"Action", "Originate"}}, "ami action timed out", false},
      {"line break", {{"Action", "Hangup"}, {"Channel", "a\r\nb"}},
       "action header value with a line break refused: Channel", true},
  };
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> got;
  // Per case, guarded by mu: ActionAsync has returned; the outcome came before that. They
  // outlive the loop, since an answer may come at any time after.
  bool returned[std::size(kCases)] = {};
  bool early[std::size(kCases)] = {};
  for (std::size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    client->ActionAsync(c.params, [&, i, name = std::string(c.name)](base::Result<AmiEvent> r) {
      std::lock_guard<std::mutex> lock(mu);
      if (!returned[i]) early[i] = true;
      got[name].push_back(r ? std::string(r->Get("Response")) + "/" + std::string(r->Get("Value"))
                            : r.error().message);
    });
    std::lock_guard<std::mutex> lock(mu);
    returned[i] = true;
    if (c.at_once) {
      EXPECT_TRUE(early[i]) << c.name;
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() == std::size(kCases);
  }));
  // The time-outs fire in the order they were armed, so the answered actions' own time-outs
  // have fired by now: a second outcome from one of them shows below.
  client->ActionAsync({{"Action", "Originate"}}, [&](base::Result<AmiEvent> r) {
    std::lock_guard<std::mutex> lock(mu);
    got["open at close"].push_back(r ? "answered" : r.error().message);
  });
  client.reset();
  std::lock_guard<std::mutex> lock(mu);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[c.name], std::vector<std::string>{c.want});
  }
  EXPECT_EQ(got["open at close"], std::vector<std::string>{"ami client closed"});
}

// A session of `n` "VarSet" events numbered by "Seq", each carrying `value_bytes` of value.
std::string floodSession(testing_support::TempDir& dir, int n, std::size_t value_bytes) {
  const std::string session = dir.File("flood-" + std::to_string(n) + ".log");
  std::ofstream out(session);
  for (int i = 0; i < n; i++) {
    out << "AMI[2026-12-15T11:46:49+00:00] VarSet {\"Event\":\"VarSet\",\"Channel\":"
           "\"SIP/201-00000018\",\"Variable\":\"N\",\"Value\":\""
        << std::string(value_bytes, 'v') << "\",\"Seq\":\"" << i << "\"}\n";
  }
  return session;
}

// How long the consumer stalls in the test below; PBXLINK_TEST_STALL_MS sets it (60000 shows
// a minute's stall with the real 20-second keep-alive).
std::chrono::milliseconds stallLength() {
  const char* v = std::getenv("PBXLINK_TEST_STALL_MS");
  return std::chrono::milliseconds(v != nullptr ? std::atol(v) : 1200);
}

// The consumer stops taking events for many keep-alive intervals. Reading stops, no keep-alive
// ping goes out while it is stopped (none could be answered), nothing reconnects, and afterwards
// every event arrives in order. The pings are counted where they are sent, so the test needs
// no answer within a deadline: the answer window is the default one, far beyond any delay
// of a loaded machine.
TEST(AmiClientTest, StalledConsumerKeepsTheLinkAndLosesNothing) {
  testing_support::TempDir dir;
  constexpr int kEvents = 5000;
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({floodSession(dir, kEvents, 200), "--secret", "pw"}).has_value());
  const auto stall = stallLength();
  AmiSettings st = settingsFor(std::to_string(peer.Port()));
  st.ping_interval = std::max<std::chrono::milliseconds>(stall / 20, 20ms);
  st.action_timeout = std::max<std::chrono::milliseconds>(st.action_timeout, 10s);
  EventQueue q(100);
  AmiClient client(st);
  Notes notes(&client);
  client.SetEventQueue(&q);
  client.Connect();
  ASSERT_TRUE(WaitFor([&] {
    return q.Size() == 100 && client.HeldEvents() >= 256 && client.ReadingPaused();
  })) << q.Size() << " queued, " << client.HeldEvents() << " held";
  const std::uint64_t pings = client.PingsSent();

  // The stall itself is what is tested: nothing takes events for this long, many times the
  // keep-alive interval.
  std::this_thread::sleep_for(stall);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(client.ReadingPaused());
  EXPECT_EQ(client.PingsSent(), pings);

  for (int i = 0; i < kEvents; i++) {
    auto ev = q.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(ev->Get("Seq"), std::to_string(i));
  }
  EXPECT_EQ(notes.All(), std::vector<std::string>{"connect: 127.0.0.1:" +
                                                  std::to_string(peer.Port())});
}

// An action nobody waits for does not make reading run ahead of a stalled consumer: its
// answer is read in its turn. Reading stays paused near the hold limit, and every event
// arrives once the consumer takes them again.
TEST(AmiClientTest, ActionNobodyWaitsForDoesNotReadAhead) {
  testing_support::TempDir dir;
  constexpr int kEvents = 8000;
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({floodSession(dir, kEvents, 250), "--secret", "pw", "--silent-action",
                          "Originate"})
                  .has_value());
  AmiSettings st = settingsFor(std::to_string(peer.Port()));
  st.action_timeout = 400ms;
  EventQueue q(100);
  AmiClient client(st);
  client.SetEventQueue(&q);
  client.Connect();
  ASSERT_TRUE(WaitFor([&] { return q.Size() == 100 && client.HeldEvents() >= 256; }));

  std::promise<std::string> outcome;
  client.ActionAsync({{"Action", "Originate"}}, [&](base::Result<AmiEvent> r) {
    outcome.set_value(r ? "answered" : r.error().message);
  });
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "ami action timed out");
  // At most one read of 64 KiB (about 200 of these events) past the hold limit of 256.
  EXPECT_LE(client.HeldEvents(), 256u + 250u);
  EXPECT_EQ(client.ReadAheadStops(), 0u);

  for (int i = 0; i < kEvents; i++) {
    auto ev = q.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(ev->Get("Seq"), std::to_string(i));
  }
}

// A stalled consumer while an action waits: the client reads ahead to find the response, but
// holds no more than the read-ahead limit; the action then times out, the stop is counted, and
// once the consumer takes events again every one of them arrives.
TEST(AmiClientTest, ReadAheadWhileAnActionWaitsIsBounded) {
  testing_support::TempDir dir;
  constexpr int kEvents = 8000;  // about 2.5 MB on the wire, far beyond the limit
  constexpr std::size_t kLimit = 512 * 1024;
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({floodSession(dir, kEvents, 250), "--secret", "pw", "--silent-action",
                          "Originate"})
                  .has_value());
  AmiSettings st = settingsFor(std::to_string(peer.Port()));
  st.read_ahead_limit = kLimit;
  st.action_timeout = 500ms;
  EventQueue q(100);
  AmiClient client(st);
  client.SetEventQueue(&q);
  client.Connect();
  ASSERT_TRUE(WaitFor([&] { return q.Size() == 100 && client.HeldEvents() >= 256; }));

  auto r = client.Action({{"Action", "Originate"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "ami action timed out");
  EXPECT_GE(client.ReadAheadStops(), 1u);
  // One read of 64 KiB may cross the limit before reading stops.
  EXPECT_LE(client.HeldBytes(), kLimit + 4 * 64 * 1024);
  EXPECT_GT(client.HeldBytes(), kLimit / 2);

  for (int i = 0; i < kEvents; i++) {
    auto ev = q.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(ev->Get("Seq"), std::to_string(i));
  }
}

// The client stops reading while the PBX still streams and events are held for a consumer that
// is behind: every event read (each one seen by the filter, as the day's record sees it)
// reaches the queue, in order; no byte more is read, no error is told, and nothing reconnects.
// A consumer that takes nothing leaves them held once the wait is over.
TEST(AmiClientTest, StopReadingHandsOverEveryEventRead) {
  for (const bool consumer : {true, false}) {
    SCOPED_TRACE(consumer ? "consumer takes them" : "nobody takes them");
    testing_support::TempDir dir;
    constexpr int kEvents = 20000;
    ami_replay::Process peer;
    ASSERT_TRUE(peer.Start({floodSession(dir, kEvents, 100), "--secret", "pw", "--action-log",
                            dir.File("actions.log")})
                    .has_value());
    AmiSettings st = settingsFor(std::to_string(peer.Port()));
    std::atomic<int> filtered{0};
    st.filter = [&](const AmiEvent&) {
      filtered++;
      return true;
    };
    EventQueue q(0);  // a hand-off, as the parser's
    AmiClient client(st);
    Notes notes(&client);
    client.SetEventQueue(&q);
    client.Connect();
    // Nobody takes yet: one batch waits in the hand-off, the rest is held.
    ASSERT_TRUE(WaitFor([&] { return client.HeldEvents() > 0; }));
    std::vector<AmiEvent> got;
    std::thread taker;
    if (consumer) {
      taker = std::thread([&] {
        std::vector<AmiEvent> batch;
        while (q.ReceiveBatch(&batch, 64) > 0) {
          for (AmiEvent& ev : batch) got.push_back(std::move(ev));
          batch.clear();
        }
      });
    }
    const bool handed = client.StopReading(consumer ? 10s : 300ms);
    EXPECT_FALSE(client.Connected());
    client.Connect();  // does nothing now
    if (consumer) {
      EXPECT_TRUE(handed);
      EXPECT_EQ(client.HeldEvents(), 0u);
      q.Close();  // what waits in the queue is still taken
      taker.join();
      ASSERT_EQ(got.size(), static_cast<std::size_t>(filtered.load()));
      ASSERT_LT(got.size(), static_cast<std::size_t>(kEvents));
      for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].Get("Seq"), std::to_string(i));
    } else {
      EXPECT_FALSE(handed);
      // A send into the queue that waits gives its events back to be held.
      client.SetEventQueue(nullptr);
      EXPECT_GT(client.HeldEvents(), 0u);
      EXPECT_GE(static_cast<std::size_t>(filtered.load()), client.HeldEvents());
    }
    client.Close();
    for (const std::string& n : notes.All()) EXPECT_EQ(n.rfind("error", 0), std::string::npos) << n;
    int logins = 0;
    std::ifstream log(dir.File("actions.log"));
    for (std::string line; std::getline(log, line);) {
      logins += line.find("\"Login\"") != std::string::npos;
    }
    EXPECT_EQ(logins, 1);
  }
}

}  // namespace
}  // namespace pbxlink
