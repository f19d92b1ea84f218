#include "testing/prometheus_text.h"

#include <cmath>
#include <cstdlib>
#include <set>

namespace testing_support {
namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

bool MetricName(std::string_view s) {
  if (s.empty() || !(NameStart(s[0]) || s[0] == ':')) return false;
  for (char c : s) {
    if (!NameChar(c) && c != ':') return false;
  }
  return true;
}

bool LabelName(std::string_view s) {
  if (s.empty() || !NameStart(s[0]) || s.starts_with("__")) return false;
  for (char c : s) {
    if (!NameChar(c)) return false;
  }
  return true;
}

std::optional<double> Number(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "+Inf" || s == "Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s.empty()) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// The family a sample name belongs to, given the families declared so far.
std::string FamilyOf(const std::string& sample, const PromFamilies& families) {
  if (families.count(sample)) return sample;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (sample.size() > suffix.size() && sample.ends_with(suffix)) {
      std::string base = sample.substr(0, sample.size() - suffix.size());
      auto it = families.find(base);
      if (it != families.end() && (it->second.type == "histogram" || it->second.type == "summary")) {
        return base;
      }
    }
  }
  return sample;
}

// Reads `{a="x",b="y"}` at the start of `s`; leaves `s` after it.
base::Status Labels(std::string_view* s, std::map<std::string, std::string>* out) {
  if (s->empty() || s->front() != '{') return base::Ok();
  s->remove_prefix(1);
  while (true) {
    if (s->empty()) return base::Fail("labels without \"}\"");
    if (s->front() == '}') {
      s->remove_prefix(1);
      return base::Ok();
    }
    std::size_t eq = s->find('=');
    if (eq == std::string_view::npos) return base::Fail("label without \"=\"");
    std::string name(s->substr(0, eq));
    if (!LabelName(name)) return base::Fail("bad label name \"" + name + "\"");
    s->remove_prefix(eq + 1);
    if (s->empty() || s->front() != '"') return base::Fail("label value without quotes");
    s->remove_prefix(1);
    std::string value;
    bool closed = false;
    while (!s->empty()) {
      char c = s->front();
      s->remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\n') return base::Fail("line feed in a label value");
      if (c == '\\') {
        if (s->empty()) return base::Fail("escape at the end of a label value");
        char e = s->front();
        s->remove_prefix(1);
        if (e == 'n') {
          value += '\n';
        } else if (e == '\\' || e == '"') {
          value += e;
        } else {
          return base::Fail(std::string("bad escape \\") + e + " in a label value");
        }
        continue;
      }
      value += c;
    }
    if (!closed) return base::Fail("label value without its closing quote");
    if (!out->emplace(name, value).second) return base::Fail("label \"" + name + "\" twice");
    if (!s->empty() && s->front() == ',') s->remove_prefix(1);
    else if (s->empty() || s->front() != '}') return base::Fail("labels not separated by \",\"");
  }
}

}  // namespace

base::Result<PromFamilies> ParsePrometheusText(std::string_view text) {
  PromFamilies families;
  if (!text.empty() && text.back() != '\n') return base::Fail("no line feed at the end");
  std::set<std::string> helped, typed, finished;
  std::set<std::pair<std::string, std::map<std::string, std::string>>> series;
  std::string current;  // the family whose samples are being read
  int line_no = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    ++line_no;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    auto fail = [&](const std::string& why) { return base::Fail(where + why); };
    if (line.empty()) return fail("blank line");
    if (line.front() == '#') {
      bool help = line.starts_with("# HELP ");
      bool type = line.starts_with("# TYPE ");
      if (!help && !type) {
        if (line.starts_with("# ")) continue;  // a comment
        return fail("\"#\" without a space");
      }
      std::string_view rest = line.substr(7);
      std::size_t sp = rest.find(' ');
      std::string name(rest.substr(0, sp));
      std::string_view arg = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      if (!MetricName(name)) return fail("bad metric name \"" + name + "\"");
      if (finished.count(name) || (!current.empty() && current != name && families.count(name))) {
        return fail("family \"" + name + "\" is not together");
      }
      if (current != name && !current.empty()) finished.insert(current);
      current = name;
      PromFamily& f = families[name];
      f.name = name;
      if (help) {
        if (!helped.insert(name).second) return fail("second HELP of " + name);
        for (std::size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] == '\\') {
            if (i + 1 >= arg.size() || (arg[i + 1] != '\\' && arg[i + 1] != 'n')) {
              return fail("bad escape in HELP");
            }
            f.help += arg[i + 1] == 'n' ? '\n' : '\\';
            ++i;
          } else {
            f.help += arg[i];
          }
        }
      } else {
        if (!typed.insert(name).second) return fail("second TYPE of " + name);
        if (!f.samples.empty()) return fail("TYPE after samples of " + name);
        if (arg != "counter" && arg != "gauge" && arg != "histogram" && arg != "summary" &&
            arg != "untyped") {
          return fail("unknown type \"" + std::string(arg) + "\"");
        }
        f.type = std::string(arg);
        if (f.type == "counter" && !name.ends_with("_total")) {
          return fail("counter \"" + name + "\" does not end in _total");
        }
      }
      continue;
    }
    // A sample: name, labels, a space, the value, perhaps a time stamp.
    std::size_t n = 0;
    while (n < line.size() && line[n] != '{' && line[n] != ' ') ++n;
    PromSample s;
    s.name = std::string(line.substr(0, n));
    if (!MetricName(s.name)) return fail("bad metric name \"" + s.name + "\"");
    std::string_view rest = line.substr(n);
    if (auto st = Labels(&rest, &s.labels); !st) return fail(st.error().message);
    if (rest.empty() || rest.front() != ' ') return fail("no space before the value");
    rest.remove_prefix(1);
    std::size_t sp = rest.find(' ');
    auto value = Number(rest.substr(0, sp));
    if (!value) return fail("value \"" + std::string(rest.substr(0, sp)) + "\" is no number");
    if (sp != std::string_view::npos) {
      std::string_view stamp = rest.substr(sp + 1);
      if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
        return fail("bad time stamp");
      }
    }
    s.value = *value;
    std::string family = FamilyOf(s.name, families);
    if (!typed.count(family)) return fail("sample of \"" + family + "\" without a TYPE");
    if (family != current) return fail("sample of \"" + family + "\" away from its family");
    PromFamily& f = families[family];
    if ((f.type == "counter" || f.type == "gauge" || f.type == "untyped") && s.name != family) {
      return fail("sample \"" + s.name + "\" does not fit " + f.type + " " + family);
    }
    if (f.type == "counter" && !(s.value >= 0)) return fail("negative counter " + s.name);
    if (!series.emplace(s.name, s.labels).second) return fail("series " + s.name + " twice");
    f.samples.push_back(std::move(s));
  }
  return families;
}

std::optional<double> PromValue(const PromFamilies& families, const std::string& name,
                                const std::map<std::string, std::string>& labels) {
  for (const auto& [_, f] : families) {
    for (const PromSample& s : f.samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
  }
  return std::nullopt;
}

double PromSum(const PromFamilies& families, const std::string& name) {
  auto it = families.find(name);
  if (it == families.end()) return 0;
  double sum = 0;
  for (const PromSample& s : it->second.samples) sum += s.value;
  return sum;
}

}  // namespace testing_support
