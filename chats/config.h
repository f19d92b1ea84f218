#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bus/stream.h"

namespace chats {

// The bus server.
struct QueueConfig {
  std::string host;
  std::string port;  // written as a JSON string
  // Optional credentials and TLS of the bus connection; unset, the connection is plain and
  // anonymous. Never logged.
  std::string user;
  std::string password;
  std::string token;
  bool tls = false;      // require TLS (implied by any of the files)
  std::string tls_ca;    // PEM file of the CA of the server's certificate
  std::string tls_cert;  // PEM file of this client's certificate chain
  std::string tls_key;   // PEM file of its private key
  // "jetstream": the events go into this stream, with acknowledgement; unset, they go out on
  // core NATS only. Its subject is set by the service.
  std::optional<bus::StreamConfig> jetstream;
};

// Local storage: the directory of the message store and of the WhatsApp device store.
struct DbConfig {
  std::string path;
};

// Where the WhatsApp service endpoint listens (host and port, the port as a JSON string).
// Empty: no endpoint, and connecting fails.
struct WhatsAppConfig {
  std::string host;
  std::string port;
};

// The HTTP API. Both keys are optional and never logged.
struct HttpConfig {
  // The IP address the API listens on, for example "127.0.0.1"; empty: all addresses.
  std::string address;
  // A bearer token every route but "/healthz" and "/metrics" then requires
  // ("Authorization: Bearer TOKEN"); empty: the routes are open.
  std::string token;
};

// Settings for tests and benchmarks, under the key "test"; absent in production. Times in
// milliseconds: the pause after each sent message (3000) and how often a message waiting for
// the link looks again (10000); and the capacity of the outgoing queue (1000).
struct TestSettings {
  int send_pause_ms = -1;      // -1: the standard pause
  int not_ready_poll_ms = -1;  // -1: the standard wait
  int queue_capacity = 0;      // 0: the standard capacity
};

// The configuration file, read once at start and read-only afterwards. A key that is absent
// leaves its zero value; there are no other defaults.
struct Config {
  int log_level = 0;
  std::string log_path;
  QueueConfig mq;
  DbConfig database;
  WhatsAppConfig whatsapp;
  HttpConfig http;
  TestSettings test;
};

// Decodes the configuration JSON. A value of the wrong JSON type (a number for mq.port, a text
// for log_level) fails with the decoder's message.
base::Result<Config> ParseConfig(std::string_view json);
// Reads and decodes the file.
base::Result<Config> ReadConfig(const std::string& path);

}  // namespace chats
