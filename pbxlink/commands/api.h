#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/rfc3339.h"
#include "pbxlink/ami/pbx_interfaces.h"
#include "pbxlink/commands/command_interface.h"
#include "pbxlink/commands/uid.h"
#include "bus/bus.h"

namespace pbxlink {

class Model;
class RecordsGetter;
namespace history {
class DBWrapper;
}

// One auto-answer rule: the header a matching phone needs, per PBX flavour for PJSIP phones.
struct AutoAnswerRule {
  std::string Header;  // the default header text
  // Flavour name and the header text for PJSIP channels; the first entry is used.
  std::vector<std::pair<std::string, std::string>> Pbx;
  std::vector<std::string> Phones;  // fragments of lower-cased user agents
};

// The dialplan names and options the commands place calls with.
struct OriginateSettings {
  std::string DefaultContext;    // empty: "all_peers"
  std::string TransferContext;   // empty: "internal-transfer"
  std::string OriginateContext;  // empty: "internal-originate"
  bool MultipleRegistrationSupport = false;
  std::vector<AutoAnswerRule> AutoAnswerHeaders;
};

// Appends the auto-answer header of the first rule matching the user agent to "Variable".
// False (and nothing added) when no rule matches.
bool setAutoAnswer(ActionParams* params, std::string_view user_agent, std::string_view channel,
                   const std::vector<AutoAnswerRule>& rules);
// Appends `part` to the "Variable" parameter, with a "," in between unless the present value
// is empty or already ends with ",".
void appendVariable(ActionParams* params, std::string_view part);
// Keeps only digits and "+".
std::string clearNumber(std::string_view number);
// Escapes a text as one URL path segment ("/" becomes %2F).
std::string pathEscape(std::string_view s);
// PJSIP/101 in context C gives Local/101@C; Local channels and names without "/" unchanged.
std::string localChannel(std::string_view endpoint, std::string_view context);

// The command table: every command a business application sends to pbxlink, over the bus
// (attach) or from the HTTP API (Invoke), answered with one JSON envelope.
//
// Thread-safe: handlers run at once on the bus client's delivery threads and on HTTP threads.
// They read the model under its shared lock (copying out what they need) and send AMI actions
// and bus replies outside it.
class ApplicationInterface : public CommandInterface {
 public:
  ApplicationInterface(Model* m, Provider* p, RecordsGetter* r, history::DBWrapper* h,
                       UIDGenerator* u, OriginateSettings o);

  // Sets the PBX flavour switches; called once before attach.
  void Preset(const std::string& pbx, bool mp3playback);
  // Names this PBX's node; called once before attach. A node's commands are on subjects with
  // the name after their fixed beginning ("daemon.asterisk.NODE.ping",
  // "provider.v1.cmd.NODE.calls.dial"), so that several nodes share one bus; the status
  // record carries it as "node". Empty (the default): the plain subjects.
  void SetNode(const std::string& node) { node_ = node; }
  // The events go into this JetStream stream: the status record says so. Empty: core NATS.
  void SetStream(const std::string& stream) { stream_ = stream; }
  // The bus subject of a command name of the table, for this node.
  std::string NodeSubject(std::string_view name) const;
  // Registers every command of the table on the bus, then the commands' whole prefix
  // ("provider.v1.cmd.>", or "provider.v1.cmd.NODE.>"), where every subject the table does not
  // know is answered "command not found". Stops at the first failure.
  base::Status attach(bus::Queue* bus);
  std::string Invoke(std::string_view command, std::string_view payload) override;

  // The command names in table order (bus subjects).
  static std::vector<std::string> Subjects();

  // How often each command of the table ran and how often it answered an error, for
  // /metrics; the names are the table's (plain) subjects, in table order.
  struct CommandCount {
    std::string_view name;
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
  };
  std::vector<CommandCount> Counts() const;

  bool zentrix() const { return zentrix_; }
  bool mp3playback() const { return mp3playback_; }
  const OriginateSettings& originate() const { return o_; }
  void TEST_SetStart(base::Time start) { start_ = start; }
  // Replaces the wait of a blind transfer that first cancels an attended one.
  void TEST_SetSleep(std::function<void(std::chrono::milliseconds)> sleep) {
    sleep_ = std::move(sleep);
  }

 private:
  using Handler = std::string (ApplicationInterface::*)(const bus::Request&);
  struct Entry {
    const char* subject;
    Handler handler;
  };
  static const std::vector<Entry>& table();
  // Runs the handler of table entry `i`, counts it and logs its line.
  std::string run(std::size_t i, const bus::Request& req);
  // Answers a request on the commands' prefix whose subject the table does not know.
  std::string unknownCommand(const bus::Request& req);
  // True when this node serves `subject` itself, by its table.
  bool servesSubject(std::string_view subject) const;
  // True when `subject` is a command of the table under another node's name.
  bool otherNodesSubject(std::string_view subject) const;

  // Service commands.
  std::string ping(const bus::Request& req);
  std::string status(const bus::Request& req);
  std::string contract(const bus::Request& req);
  // Call control.
  std::string dial(const bus::Request& req);
  std::string answer(const bus::Request& req);
  std::string hangup(const bus::Request& req);
  std::string redirect(const bus::Request& req);
  std::string redirectAbort(const bus::Request& req);
  std::string hold(const bus::Request& req);
  std::string unhold(const bus::Request& req);
  std::string dtmf(const bus::Request& req);
  // Spying and recordings.
  std::string spy(const bus::Request& req);
  std::string spyStop(const bus::Request& req);
  std::string recordGet(const bus::Request& req);
  std::string recordListen(const bus::Request& req);
  // Conferences.
  std::string meetingCreate(const bus::Request& req);
  std::string meetingTransform(const bus::Request& req);
  std::string meetingInvite(const bus::Request& req);
  std::string meetingKick(const bus::Request& req);
  std::string meetingMute(const bus::Request& req);
  std::string meetingDetails(const bus::Request& req);
  // Queries.
  std::string activeCalls(const bus::Request& req);
  std::string presence(const bus::Request& req);
  std::string detail(const bus::Request& req);
  std::string callsHistory(const bus::Request& req);

  // Sends an AMI action. Nothing on success; otherwise the text to answer: the response's
  // "Message", or `fallback` when the action got no message (no link, no response, refused).
  std::optional<std::string> act(const std::string& name, const ActionParams& params,
                                 std::string_view fallback);
  void addAutoAnswerHeader(ActionParams* params, const std::string& endpoint);
  static void addAutoAnswerHeader2(ActionParams* params, std::string_view number);
  // A PJSIP endpoint reached through a Local channel when phones register several devices.
  std::string originateChannel(const std::string& endpoint) const;
  std::string roomNumber();

  Model* m_;
  Provider* p_;
  RecordsGetter* r_;
  history::DBWrapper* h_;
  UIDGenerator* u_;
  OriginateSettings o_;
  std::string local_address_ = "127.0.0.1:8000";
  std::string node_;
  std::string stream_;
  bool zentrix_ = true;
  bool mp3playback_ = true;
  base::Time start_;
  std::function<void(std::chrono::milliseconds)> sleep_ = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Per table entry: calls and error answers. Relaxed atomics: handlers run on many threads.
  struct Counter {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> failures{0};
  };
  std::unique_ptr<Counter[]> counters_;
};

// The command interface with the defaults applied to empty originate settings, started now.
std::unique_ptr<ApplicationInterface> NewApplicationInterface(Model* m, Provider* p,
                                                              RecordsGetter* r,
                                                              history::DBWrapper* h,
                                                              UIDGenerator* u,
                                                              OriginateSettings o);

}  // namespace pbxlink
