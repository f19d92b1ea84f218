// ami-replay: a loopback AMI peer serving a recorded session, for tests, the demo and
// benchmarks.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/ami_replay_server.h"

int main(int argc, char** argv) {
  CLI::App app{"Serves a recorded AMI session on loopback"};
  ami_replay::Options o;
  std::vector<std::string> fails;
  std::vector<std::string> silent;
  std::vector<std::string> fail_matches;
  std::vector<std::string> replies;
  std::vector<std::string> lists;
  std::vector<std::string> waits;
  app.add_option("file", o.file, "record file or JSON-lines session")->required();
  app.add_option("--host", o.host, "listen address (loopback)");
  app.add_option("--port", o.port, "listen port; 0 picks a free one");
  app.add_option("--user", o.user, "accepted AMI user name");
  app.add_option("--secret", o.secret, "accepted AMI secret");
  app.add_option("--fail-action", fails, "NAME[=Response]: answer NAME with that Response");
  app.add_option("--fail-match", fail_matches,
                 "HEADER=VALUE: answer any action carrying that header value with an Error");
  app.add_option("--silent-action", silent, "NAME: never answer NAME");
  app.add_option("--answer-delay", o.answer_delay_ms,
                 "MS: answer every action but Login and Logoff MS milliseconds late");
  app.add_option("--reply", replies, "NAME=FILE: answer NAME with the headers in FILE");
  app.add_option("--list", lists,
                 "NAME=FILE: answer the next NAME with the list events in FILE (repeatable)");
  std::vector<std::string> cuts;
  app.add_option("--cut-on", cuts, "ACTION: close the connection when ACTION comes in");
  app.add_option("--wait", waits, "ACTION@N: hold event N until ACTION was received (repeatable)");
  app.add_option("--speed", o.speed, "0: as fast as possible; N: N times the recorded pace");
  app.add_option("--cut-after", o.cut_after, "close each connection after N events");
  app.add_flag("--live-channels", o.live_channels,
               "answer CoreShowChannels with the channels the stream has up now");
  app.add_option("--cut-before", o.cut_before,
                 "close the connection once, when event N (from 0) is due");
  app.add_option("--repeat", o.repeat, "stream the session N times");
  app.add_option("--action-log", o.action_log, "file receiving one JSON line per action");
  app.add_option("--sent-times", o.sent_times,
                 "file receiving, at exit, the monotonic time (ns) each event was sent");
  CLI11_PARSE(app, argc, argv);
  for (const auto& f : fails) {
    auto eq = f.find('=');
    if (eq == std::string::npos) {
      o.fail_actions[f] = "";
    } else {
      o.fail_actions[f.substr(0, eq)] = f.substr(eq + 1);
    }
  }
  for (const auto& f : fail_matches) {
    auto eq = f.find('=');
    if (eq == std::string::npos) {
      std::cerr << "ami-replay: --fail-match wants HEADER=VALUE\n";
      return 1;
    }
    o.fail_matches.emplace_back(f.substr(0, eq), f.substr(eq + 1));
  }
  o.silent_actions.insert(silent.begin(), silent.end());
  o.cut_actions.insert(cuts.begin(), cuts.end());
  for (const auto& r : replies) {
    auto eq = r.find('=');
    if (eq == std::string::npos) {
      std::cerr << "ami-replay: --reply wants NAME=FILE\n";
      return 1;
    }
    o.reply_files[r.substr(0, eq)] = r.substr(eq + 1);
  }

  for (const auto& l : lists) {
    auto eq = l.find('=');
    if (eq == std::string::npos) {
      std::cerr << "ami-replay: --list wants NAME=FILE\n";
      return 1;
    }
    o.list_files[l.substr(0, eq)].push_back(l.substr(eq + 1));
  }

  for (const auto& w : waits) {
    auto at = w.rfind('@');
    try {
      if (at == std::string::npos) throw std::invalid_argument(w);
      o.waits[std::stol(w.substr(at + 1))] = w.substr(0, at);
    } catch (const std::exception&) {
      std::cerr << "ami-replay: --wait wants ACTION@N\n";
      return 1;
    }
  }

  // Termination signals are taken by sigwait below, never by a handler; blocked before the
  // server thread starts so that it inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto server = ami_replay::Server::Start(o);
  if (!server) {
    std::cerr << "ami-replay: " << server.error().message << "\n";
    return 1;
  }
  std::printf("listening on %s:%u\n", o.host.c_str(), static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  (*server)->Stop();
  return 0;
}
