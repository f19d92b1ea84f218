#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pbxlink/http/request.h"

namespace pbxlink::http {

using Vars = std::map<std::string, std::string, std::less<>>;

// Our small router: routes are tried in the order added and the first that matches wins.
// A pattern is literal text with "{name}" variables, each standing for one non-empty path
// segment (decoded into Vars). An exact route matches the whole path; a prefix route matches
// the start of it, and may also require a query parameter (its value becomes a variable of
// the same name). Paths are matched as sent, before decoding. No route restricts the method.
// Built once, then read-only: safe to match from many threads.
class Router {
 public:
  void Exact(std::string pattern, int handler);
  void Prefix(std::string pattern, int handler, std::string query_key = "");

  struct Match {
    int handler = -1;
    Vars vars;
  };
  std::optional<Match> Find(std::string_view path, const Query& query) const;

 private:
  struct Route {
    std::string pattern;
    bool prefix = false;
    std::string query_key;
    int handler = -1;
  };
  static bool matchPattern(const Route& route, std::string_view path, Vars* vars);

  std::vector<Route> routes_;
};

}  // namespace pbxlink::http
