#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/temp_dir.h"

namespace testing_support {

// A real nats-server (/usr/sbin/nats-server) for tests, listening on a free port of 127.0.0.1.
//
//   testing_support::NatsServer nats;
//   base::Status st = nats.Start();
//   ASSERT_TRUE(st.has_value()) << st.error().message;
//   ... connect to nats.Url() ("nats://127.0.0.1:PORT"), or nats.Host() and nats.Port() ...
//   ASSERT_TRUE(nats.Restart().has_value());   // same port: clients reconnect on their own
//
// Start() returns once the server accepts TCP connections (or fails after a deadline); a port
// taken by someone else between picking and listening makes it try another one. Stop() sends
// SIGTERM, then SIGKILL if the server does not exit in time, and reaps it. The destructor
// stops a running server. The server's output goes to LogPath() for post-mortems.
//
// The server is killed when the thread that started it exits, so that a crashed test leaves no
// server behind: start it from the test's own thread (a fixture's SetUp or the test body).
// Not thread-safe: call it from one thread.
class NatsServer {
 public:
  NatsServer() = default;
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server on a fresh free port. Error when it is already running or cannot start.
  base::Status Start();
  // Further command-line options of the server (credentials, TLS), used by the next Start.
  void SetExtraArgs(std::vector<std::string> args) { extra_args_ = std::move(args); }
  // Turns JetStream on for the next Start, with its store in a directory of this server that
  // lasts across Restart and Kill (so a restarted server has its streams back).
  void EnableJetStream() { jetstream_ = true; }
  std::string StoreDir() const { return dir_.File("jetstream"); }
  // Makes the next Start a member of a cluster: `name` is the server's name, `cluster_port` the
  // port its routes listen on, `routes` the route URLs of the other members.
  void SetCluster(std::string name, int cluster_port, std::vector<std::string> routes) {
    server_name_ = std::move(name);
    cluster_port_ = cluster_port;
    routes_ = std::move(routes);
  }
  // Starts on the given port (for a cluster whose members must know each other's ports).
  base::Status StartOn(int port);
  // Stops the server and waits for it to exit. No error when it is not running.
  base::Status Stop();
  // Kills the server with SIGKILL (no shutdown of its own) and reaps it.
  void Kill();
  // Stops the server (when running) and starts it again on the same port.
  base::Status Restart();

  bool Running() const { return pid_ > 0; }
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  std::string Url() const;
  std::string LogPath() const { return dir_.File("nats-server.log"); }

 private:
  // Starts the process on `port` and waits until it serves or exits.
  base::Status startOn(int port, bool* port_taken);
  base::Status waitReady(int port, long log_offset, bool* port_taken);

  TempDir dir_;
  std::vector<std::string> extra_args_;
  bool jetstream_ = false;
  std::string server_name_;
  int cluster_port_ = 0;
  std::vector<std::string> routes_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
