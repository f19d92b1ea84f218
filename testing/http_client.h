#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// What an HTTP server answered; status 0 and a body "curl: <reason>" when nothing came back.
struct HttpReply {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string headers;  // the raw header lines
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The "error" text of a JSON error answer, or empty.
  std::string Error() const {
    nlohmann::json j = Json();
    return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// One request over a fresh connection, 20 s at most; `header` (when not empty) is sent as one
// more header line.
HttpReply Http(const std::string& method, const std::string& url, const std::string& body = "",
               const std::string& header = "");

}  // namespace testing_support
