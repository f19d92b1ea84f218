#include "chats/config.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace chats {
namespace {

// Reads a key when present; a value of another JSON type throws the decoder's type error.
template <class T>
void readKey(const nlohmann::json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    *out = it->template get<std::string>();
  } else {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") +
                                                        it->type_name(), &*it);
    }
    *out = it->template get<T>();
  }
}

const nlohmann::json* object(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + it->type_name(), &*it);
  }
  return &*it;
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view json) {
  try {
    nlohmann::json j = nlohmann::json::parse(json);
    if (!j.is_object()) return base::Fail("config is not a JSON object");
    Config c;
    readKey(j, "log_level", &c.log_level);
    readKey(j, "log_path", &c.log_path);
    if (const auto* mq = object(j, "mq")) {
      readKey(*mq, "host", &c.mq.host);
      readKey(*mq, "port", &c.mq.port);
      readKey(*mq, "user", &c.mq.user);
      readKey(*mq, "password", &c.mq.password);
      readKey(*mq, "token", &c.mq.token);
      readKey(*mq, "tls", &c.mq.tls);
      readKey(*mq, "tls_ca", &c.mq.tls_ca);
      readKey(*mq, "tls_cert", &c.mq.tls_cert);
      readKey(*mq, "tls_key", &c.mq.tls_key);
      auto it = mq->find("jetstream");
      auto stream = bus::StreamConfigFromJson(it != mq->end() ? &*it : nullptr, "CHATS");
      if (!stream) return tl::unexpected(stream.error());
      c.mq.jetstream = std::move(*stream);
    }
    if (const auto* db = object(j, "database")) readKey(*db, "path", &c.database.path);
    if (const auto* w = object(j, "whatsapp")) {
      readKey(*w, "host", &c.whatsapp.host);
      readKey(*w, "port", &c.whatsapp.port);
    }
    if (const auto* h = object(j, "http")) {
      readKey(*h, "address", &c.http.address);
      readKey(*h, "token", &c.http.token);
    }
    if (const auto* t = object(j, "test")) {
      readKey(*t, "send_pause_ms", &c.test.send_pause_ms);
      readKey(*t, "not_ready_poll_ms", &c.test.not_ready_poll_ms);
      readKey(*t, "queue_capacity", &c.test.queue_capacity);
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<Config> ReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": no such file or not readable");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path + ": read error");
  return ParseConfig(ss.str());
}

}  // namespace chats
