#include "pbxlink/http/router.h"

namespace pbxlink::http {

void Router::Exact(std::string pattern, int handler) {
  routes_.push_back(Route{std::move(pattern), false, "", handler});
}

void Router::Prefix(std::string pattern, int handler, std::string query_key) {
  routes_.push_back(Route{std::move(pattern), true, std::move(query_key), handler});
}

bool Router::matchPattern(const Route& route, std::string_view path, Vars* vars) {
  std::string_view pattern = route.pattern;
  std::size_t p = 0, i = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      auto close = pattern.find('}', p);
      std::string_view name = pattern.substr(p + 1, close - p - 1);
      auto end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      if (end == i) return false;  // a variable is never empty
      std::string_view raw = path.substr(i, end - i);
      auto decoded = Unescape(raw, /*plus_as_space=*/false);
      vars->emplace(std::string(name), decoded ? std::move(*decoded) : std::string(raw));
      p = close + 1;
      i = end;
      continue;
    }
    if (i >= path.size() || path[i] != pattern[p]) return false;
    ++p;
    ++i;
  }
  return route.prefix || i == path.size();
}

std::optional<Router::Match> Router::Find(std::string_view path, const Query& query) const {
  for (const Route& route : routes_) {
    if (!route.query_key.empty() && !query.Has(route.query_key)) continue;
    Match m;
    if (!matchPattern(route, path, &m.vars)) continue;
    if (!route.query_key.empty()) m.vars[route.query_key] = query.Get(route.query_key);
    m.handler = route.handler;
    return m;
  }
  return std::nullopt;
}

}  // namespace pbxlink::http
