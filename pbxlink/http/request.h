#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbxlink::http {

using Header = std::pair<std::string, std::string>;

// The query parameters of a request, decoded, in the order sent; a key may repeat.
class Query {
 public:
  Query() = default;
  // Parses "a=1&b=x+y"; pairs whose escapes do not decode are dropped.
  explicit Query(std::string_view raw);

  bool Has(std::string_view key) const;
  // The first value of `key`, empty when absent.
  std::string Get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// One request as read from the connection. Plain value.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, not decoded
  std::vector<Header> headers;
  std::string body;

  // The first value of the header `name` (any case), empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view Path() const;      // the target before "?"
  std::string_view RawQuery() const;  // the target after the first "?"
};

// One answer. Plain value.
struct HttpResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  HttpResponse& Set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

HttpResponse TextResponse(int status, std::string body);

// %XX escapes decoded (and "+" as space when `plus_as_space`); nothing when an escape is bad.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

}  // namespace pbxlink::http
