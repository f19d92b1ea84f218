#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ami_replay {

struct Options {
  std::string file;  // a record file or a JSON-lines session
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string user = "admin";
  std::string secret;
  // Actions answered with another "Response" than "Success" (name compared without case;
  // the value is the Response text, "Error" when given empty).
  std::map<std::string, std::string> fail_actions;
  // Actions answered with "Response: Error" when they carry a header with this exact value
  // (header name compared without case): a failure of one call among several.
  std::vector<std::pair<std::string, std::string>> fail_matches;
  // Actions never answered.
  std::set<std::string> silent_actions;
  // Every action but Login and Logoff is answered this long after it came in (0: at once).
  long answer_delay_ms = 0;
  // Actions answered with "Success" and the "Name: value" lines of a file (a response block as
  // the PBX wrote it; its own "Response" and "ActionID" lines are left out). Name compared
  // without case; the value is the file's path.
  std::map<std::string, std::string> reply_files;
  // List actions (CoreShowChannels, ExtensionStateList, ...) answered with "Success" and the
  // events of a file: blocks of "Name: value" lines separated by empty lines, the last one the
  // list's "...Complete" event; each gets the action's "ActionID". The n-th such action gets
  // the n-th file, the last file answering every later one. Name compared without case.
  std::map<std::string, std::vector<std::string>> list_files;
  // Actions answered by closing the connection (a link lost at a moment the client chooses).
  std::set<std::string> cut_actions;
  // Event number (from 0, within one pass of the session) -> action: the stream stops before
  // that event until the client has sent the action, on any connection.
  std::map<long, std::string> waits;
  // 0: events as fast as the client takes them; otherwise paced by their recorded "Time",
  // this many times faster than recorded.
  double speed = 0;
  long cut_after = -1;  // close every connection after this many events
  // Close the connection once, when event N (from 0, within the session) is due; it goes out
  // on the next connection. A PBX that died at that moment and came back.
  long cut_before = -1;
  // CoreShowChannels answered with the channels the events sent so far made and did not hang
  // up (their state, dial side, bridge and age), as a PBX in that state would.
  bool live_channels = false;
  long repeat = 1;      // stream the session this many times
  std::string action_log;  // one JSON line per received action; secrets masked
  // On Stop, the steady-clock time (ns, one line each) at which each event was handed to the
  // socket, in stream order. For latency measurements: the clock is the system's monotonic one.
  std::string sent_times;
};

// A loopback AMI peer that serves a recorded session: banner, Login with the configured
// credentials, "Success" to every action unless told otherwise, GetVar from the session's
// "Variable" lines (a channel the events name but whose variable was not recorded reads as
// unset, "No such channel" only for channels the session never names), and the session's
// events after the login. The event stream position is
// kept across connections, so a cut connection resumes where it stopped.
//
// Thread-safe: the server runs on its own io thread; Stop from any thread.
class Server {
 public:
  ~Server();
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  std::uint16_t Port() const;
  // Events written to clients so far.
  long EventsSent() const;
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ami_replay
