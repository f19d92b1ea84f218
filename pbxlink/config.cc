#include "pbxlink/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pbxlink/ami/ami_event.h"

#ifndef PBXLINK_DEFAULT_AMI_PASSWORD
#define PBXLINK_DEFAULT_AMI_PASSWORD "change-me"
#endif

namespace pbxlink {
namespace {

using nlohmann::json;
using base::Fail;
using base::Status;

// Reads the members of one JSON object into a record. A key is matched exactly first, then
// without regard to case; unknown keys are ignored and missing ones keep the zero value. A
// value of the wrong type is an error naming the key.
class ObjectReader {
 public:
  ObjectReader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  const json* Find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    if (auto it = obj_.find(std::string(key)); it != obj_.end()) return &*it;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (HeaderNameEquals(it.key(), key)) return &*it;
    }
    return nullptr;
  }

  Status Text(std::string_view key, std::string* out) const {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) return Mismatch(key, "string");
    *out = v->get<std::string>();
    return base::Ok();
  }
  Status Int(std::string_view key, long long* out) const {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_number_integer()) return Mismatch(key, "integer");
    *out = v->get<long long>();
    return base::Ok();
  }
  Status Bool(std::string_view key, bool* out) const {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_boolean()) return Mismatch(key, "bool");
    *out = v->get<bool>();
    return base::Ok();
  }
  // A nested object, or nothing when absent or null.
  base::Result<std::optional<ObjectReader>> Object(std::string_view key) const {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return std::optional<ObjectReader>();
    if (!v->is_object()) return tl::unexpected(Mismatch(key, "object").error());
    return std::optional<ObjectReader>(ObjectReader(*v, where_ + "." + std::string(key)));
  }

 private:
  Status Mismatch(std::string_view key, std::string_view want) const {
    return Fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                            Find(key)->type_name(), where_, key, want));
  }

  const json& obj_;
  std::string where_;
};

#define RETURN_IF_ERROR(expr)        \
  do {                               \
    if (auto st_ = (expr); !st_) {   \
      return tl::unexpected(st_.error()); \
    }                                \
  } while (0)

// Reads nested object `key` with `fn`, when present.
template <class Fn>
Status WithObject(const ObjectReader& r, std::string_view key, Fn fn) {
  auto sub = r.Object(key);
  if (!sub) return tl::unexpected(sub.error());
  if (*sub) return fn(**sub);
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

base::Result<json> ParseJson(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

bool ValidNodeName(std::string_view node) {
  if (node.size() > 64) return false;
  for (char ch : node) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

Config Config::Default() {
  Config c;
  c.Ami.User = "9pmby";
  c.Ami.Pwd = PBXLINK_DEFAULT_AMI_PASSWORD;
  c.Ami.Host = "127.0.0.1";
  c.Ami.Port = "5038";
  c.Queue.Host = "127.0.0.1";
  c.Queue.Port = "4222";
  c.LogLevel = 4;
  return c;
}

nlohmann::ordered_json Config::ToJson() const {
  using oj = nlohmann::ordered_json;
  oj headers = nullptr;
  if (!Originate.AutoAnswerHeaders.empty()) {
    headers = oj::array();
    for (const auto& h : Originate.AutoAnswerHeaders) {
      oj pbx = oj::array();
      for (const auto& p : h.Header.Pbx) pbx.push_back({{"name", p.Name}, {"driver", {{"PJSIP", p.PJSIP}}}});
      headers.push_back({{"header", {{"Default", h.Header.Default}, {"pbx", pbx}}},
                         {"phones", h.Phones}});
    }
  }
  oj j;
  j["pbx"] = Pbx;
  j["ami"] = {{"user", Ami.User}, {"password", Ami.Pwd}, {"host", Ami.Host}, {"port", Ami.Port}};
  j["originate"] = {{"default_context", Originate.DefaultContext},
                    {"transfer_context", Originate.TransferContext},
                    {"originate_context", Originate.OriginateContext},
                    {"interception_context", Originate.InterceptionContext},
                    {"interception_timeout", Originate.InterceptionTimeout},
                    {"multiple_registration_support", Originate.MultipleRegistrationSupport},
                    {"AutoAnswerHeaders", headers}};
  j["mq"] = {{"host", Queue.Host}, {"port", Queue.Port}};
  j["database"] = {{"path", Database.Path}};
  j["files"] = Files;
  j["records"] = {{"request", Records.Request}, {"path", Records.Path}};
  j["mp3playback"] = MP3Playback;
  j["interception_support"] = InterceptionSupport;
  j["log_level"] = LogLevel;
  j["log_path"] = LogPath;
  j["http"] = {{"port", Http.Port}, {"limit", Http.Limit}};
  j["long_poll"] = {{"event_time_to_live", LongPoll.EventTimeToLive}};
  return j;
}

base::Result<Config> ParseConfig(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) return Fail("json: cannot unmarshal non-object into Config");
  ObjectReader r(*parsed, "Config");
  Config c;
  RETURN_IF_ERROR(r.Text("pbx", &c.Pbx));
  RETURN_IF_ERROR(WithObject(r, "ami", [&](const ObjectReader& a) -> Status {
    RETURN_IF_ERROR(a.Text("user", &c.Ami.User));
    RETURN_IF_ERROR(a.Text("password", &c.Ami.Pwd));
    RETURN_IF_ERROR(a.Text("host", &c.Ami.Host));
    return a.Text("port", &c.Ami.Port);
  }));
  RETURN_IF_ERROR(WithObject(r, "originate", [&](const ObjectReader& o) -> Status {
    RETURN_IF_ERROR(o.Text("default_context", &c.Originate.DefaultContext));
    RETURN_IF_ERROR(o.Text("transfer_context", &c.Originate.TransferContext));
    RETURN_IF_ERROR(o.Text("originate_context", &c.Originate.OriginateContext));
    RETURN_IF_ERROR(o.Text("interception_context", &c.Originate.InterceptionContext));
    RETURN_IF_ERROR(o.Int("interception_timeout", &c.Originate.InterceptionTimeout));
    return o.Bool("multiple_registration_support", &c.Originate.MultipleRegistrationSupport);
  }));
  RETURN_IF_ERROR(WithObject(r, "mq", [&](const ObjectReader& q) -> Status {
    RETURN_IF_ERROR(q.Text("host", &c.Queue.Host));
    RETURN_IF_ERROR(q.Text("port", &c.Queue.Port));
    RETURN_IF_ERROR(q.Text("user", &c.Queue.User));
    RETURN_IF_ERROR(q.Text("password", &c.Queue.Password));
    RETURN_IF_ERROR(q.Text("token", &c.Queue.Token));
    RETURN_IF_ERROR(q.Bool("tls", &c.Queue.Tls));
    RETURN_IF_ERROR(q.Text("tls_ca", &c.Queue.TlsCa));
    RETURN_IF_ERROR(q.Text("tls_cert", &c.Queue.TlsCert));
    auto stream = bus::StreamConfigFromJson(q.Find("jetstream"), "PBXLINK");
    if (!stream) return Fail(stream.error().message);
    c.Queue.JetStream = std::move(*stream);
    return q.Text("tls_key", &c.Queue.TlsKey);
  }));
  RETURN_IF_ERROR(WithObject(
      r, "database", [&](const ObjectReader& d) { return d.Text("path", &c.Database.Path); }));
  RETURN_IF_ERROR(r.Text("files", &c.Files));
  RETURN_IF_ERROR(WithObject(r, "records", [&](const ObjectReader& rec) -> Status {
    RETURN_IF_ERROR(rec.Text("request", &c.Records.Request));
    return rec.Text("path", &c.Records.Path);
  }));
  RETURN_IF_ERROR(r.Bool("mp3playback", &c.MP3Playback));
  RETURN_IF_ERROR(r.Bool("interception_support", &c.InterceptionSupport));
  RETURN_IF_ERROR(r.Int("log_level", &c.LogLevel));
  RETURN_IF_ERROR(r.Text("log_path", &c.LogPath));
  RETURN_IF_ERROR(r.Int("log_ami_days", &c.LogAmiDays));
  RETURN_IF_ERROR(r.Int("log_ami_max_mb", &c.LogAmiMaxMb));
  // A day count or size beyond these is no bound worth the name; capping them keeps the byte
  // count from overflowing.
  if (c.LogAmiDays < 0 || c.LogAmiDays > 100000) {
    return Fail("log_ami_days: " + std::to_string(c.LogAmiDays) +
                " is not a number of days (0 keeps every file)");
  }
  if (c.LogAmiMaxMb < 0 || c.LogAmiMaxMb > (1LL << 30)) {
    return Fail("log_ami_max_mb: " + std::to_string(c.LogAmiMaxMb) +
                " is not a size in MiB (0 sets no bound)");
  }
  RETURN_IF_ERROR(WithObject(r, "http", [&](const ObjectReader& h) -> Status {
    RETURN_IF_ERROR(h.Text("port", &c.Http.Port));
    RETURN_IF_ERROR(h.Int("limit", &c.Http.Limit));
    RETURN_IF_ERROR(h.Text("address", &c.Http.Address));
    RETURN_IF_ERROR(h.Text("token", &c.Http.Token));
    RETURN_IF_ERROR(h.Bool("metrics_token", &c.Http.MetricsToken));
    return h.Int("link_lifetime", &c.Http.LinkLifetime);
  }));
  if (c.Http.LinkLifetime < 0) return Fail("http.link_lifetime: must not be negative");
  RETURN_IF_ERROR(WithObject(r, "long_poll", [&](const ObjectReader& l) {
    return l.Int("event_time_to_live", &c.LongPoll.EventTimeToLive);
  }));
  RETURN_IF_ERROR(r.Text("node", &c.Node));
  if (!ValidNodeName(c.Node)) {
    return Fail("node: \"" + c.Node +
                "\" is not a node name (letters, digits, '-' and '_', at most 64)");
  }
  return c;
}

base::Result<std::vector<AutoAnswerHeader>> readHeaders(const std::string& path,
                                                        const std::string& pbx) {
  auto text = ReadFile(path);
  if (!text) return tl::unexpected(text.error());
  auto parsed = ParseJson(*text);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_array()) return Fail("json: cannot unmarshal non-array into []AutoAnswerHeader");
  std::vector<AutoAnswerHeader> out;
  for (const json& entry : *parsed) {
    AutoAnswerHeader h;
    ObjectReader r(entry, "AutoAnswerHeader");
    RETURN_IF_ERROR(WithObject(r, "header", [&](const ObjectReader& hr) -> Status {
      RETURN_IF_ERROR(hr.Text("Default", &h.Header.Default));
      const json* list = hr.Find("pbx");
      if (list == nullptr || list->is_null()) return base::Ok();
      if (!list->is_array()) return Fail("json: cannot unmarshal pbx: not a list");
      for (const json& p : *list) {
        AutoAnswerPbx item;
        ObjectReader pr(p, "pbx");
        RETURN_IF_ERROR(pr.Text("name", &item.Name));
        RETURN_IF_ERROR(WithObject(pr, "driver", [&](const ObjectReader& d) {
          return d.Text("PJSIP", &item.PJSIP);
        }));
        // Only the first entry of the configured flavour is kept.
        if (item.Name == pbx && h.Header.Pbx.empty()) h.Header.Pbx.push_back(item);
      }
      return base::Ok();
    }));
    if (const json* phones = r.Find("phones"); phones != nullptr && phones->is_array()) {
      for (const json& p : *phones) {
        if (!p.is_string()) return Fail("json: cannot unmarshal phones: not a string");
        h.Phones.push_back(p.get<std::string>());
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

LoadedConfig NewConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {std::nullopt, text.error()};
  auto cfg = ParseConfig(*text);
  if (!cfg) return {std::nullopt, cfg.error()};
  std::filesystem::path headers = std::filesystem::path(path).parent_path() / "headers.json";
  auto list = readHeaders(headers.string(), cfg->Pbx);
  if (!list) return {std::move(*cfg), list.error()};
  cfg->Originate.AutoAnswerHeaders = std::move(*list);
  return {std::move(*cfg), std::nullopt};
}

Status WriteDefaultConfig(const std::string& path) {
  std::string text = Config::Default().ToJson().dump();
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  // The file is readable by all, as a configuration file is; the mode does not follow umask.
  if (::chmod(path.c_str(), 0644) != 0) {
    return Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace pbxlink
