#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bus/stream.h"

namespace pbxlink {

struct AmiConfig {
  std::string User;
  std::string Pwd;
  std::string Host;
  std::string Port;
};

// One flavour-specific auto-answer assignment for PJSIP channels.
struct AutoAnswerPbx {
  std::string Name;
  std::string PJSIP;
};

struct AutoAnswerHeader {
  struct HeaderTexts {
    std::string Default;
    std::vector<AutoAnswerPbx> Pbx;
  };
  HeaderTexts Header;
  std::vector<std::string> Phones;  // lower-case fragments of user-agent names
};

struct OriginateConfig {
  std::string DefaultContext;
  std::string TransferContext;
  std::string OriginateContext;
  std::string InterceptionContext;
  long long InterceptionTimeout = 0;
  bool MultipleRegistrationSupport = false;
  std::vector<AutoAnswerHeader> AutoAnswerHeaders;  // from "headers.json"
};

struct QueueConfig {
  std::string Host;
  std::string Port;
  // Optional credentials and TLS of the bus connection; unset, the connection is plain and
  // anonymous. Never logged.
  std::string User;      // "user"
  std::string Password;  // "password"
  std::string Token;     // "token"
  bool Tls = false;      // "tls": require TLS (implied by any of the files)
  std::string TlsCa;     // "tls_ca": PEM file of the CA of the server's certificate
  std::string TlsCert;   // "tls_cert": PEM file of this client's certificate chain
  std::string TlsKey;    // "tls_key": PEM file of its private key
  // "jetstream": the events go into this stream, with acknowledgement; unset, they go out on
  // core NATS only. Its subjects are set by the service.
  std::optional<bus::StreamConfig> JetStream;
};

struct DbConfig {
  std::string Path;
};

struct RecordsConfig {
  std::string Request;
  std::string Path;
};

struct HttpConfig {
  std::string Port;
  long long Limit = 0;
  // Optional; absent from a created file. Never logged.
  std::string Address;  // "address": the address to listen on; empty: all addresses
  std::string Token;    // "token": bearer token of every route that shows call data
  bool MetricsToken = false;  // "metrics_token": "/metrics" asks for the token too
  // "link_lifetime": seconds a signed recording link stays valid; 0: one hour.
  long long LinkLifetime = 0;
};

struct LongPollConfig {
  long long EventTimeToLive = 0;
};

// The configuration file of pbxlink. Read once at start and read-only afterwards.
struct Config {
  std::string Pbx;
  AmiConfig Ami;
  OriginateConfig Originate;
  QueueConfig Queue;
  DbConfig Database;
  std::string Files;
  RecordsConfig Records;
  bool MP3Playback = false;
  bool InterceptionSupport = false;
  long long LogLevel = 0;
  std::string LogPath;
  // Bounds of the daily AMI session record in `LogPath`: "log_ami_days", the days its files are
  // kept (today's included), and "log_ami_max_mb", the MiB a day's file may grow to. Absent
  // keys keep these defaults; 0 leaves the bound off. Absent from a created file.
  long long LogAmiDays = 7;
  long long LogAmiMaxMb = 1024;
  HttpConfig Http;
  LongPollConfig LongPoll;
  // "node": optional name of this PBX's node, added to the command subjects and the status
  // record so that several pbxlink processes can share one bus. Empty: the plain subjects.
  std::string Node;

  // The settings written by --create-default-config.
  static Config Default();
  // One compact JSON object, keys in the order of the file's documentation.
  nlohmann::ordered_json ToJson() const;
};

// The configuration and whatever went wrong reading it. A record can come back together with
// an error: the file was read but "headers.json" next to it was not.
struct LoadedConfig {
  std::optional<Config> config;
  std::optional<base::Error> error;
};

// Reads the configuration file and the "headers.json" in its directory.
LoadedConfig NewConfig(const std::string& path);

// Reads an auto-answer header list, keeping in each entry only the first flavour entry named
// exactly `pbx`.
base::Result<std::vector<AutoAnswerHeader>> readHeaders(const std::string& path,
                                                        const std::string& pbx);

// True for an empty node name or one of letters, digits, "-" and "_" (at most 64): it becomes
// one token of bus subjects, where ".", "*", ">" and blanks would change their meaning.
bool ValidNodeName(std::string_view node);

// Decodes a configuration from JSON text (keys matched exactly first, then ignoring case).
base::Result<Config> ParseConfig(std::string_view text);

// Writes the default configuration to `path` with mode 0644.
base::Status WriteDefaultConfig(const std::string& path);

}  // namespace pbxlink
