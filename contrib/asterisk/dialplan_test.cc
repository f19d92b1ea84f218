// Reads the example dialplan and the AMI and CDR samples the way Asterisk's configuration
// parser sees them, and checks that they provide every context, extension, variable and user
// event pbxlink relies on, and nothing structurally broken (a label or context that a Goto
// names but the file lacks, an extension without priority 1, unbalanced parentheses); and
// that numbers dialled in the entry contexts reach the extension meant for them, found the way
// Asterisk finds it.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbxlink/commands/api.h"
#include "pbxlink/config.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

struct Priority {
  int line = 0;
  std::string label;
  std::string app;
  std::string data;
};

struct Extension {
  std::vector<Priority> priorities;
  bool hint = false;
};

struct Context {
  std::vector<std::string> includes;
  std::map<std::string, Extension> extensions;
};

struct Dialplan {
  std::map<std::string, Context> contexts;
  std::vector<std::string> errors;

  // Every priority of the plan, with where it is.
  template <class Fn>
  void ForEach(Fn fn) const {
    for (const auto& [cname, ctx] : contexts) {
      for (const auto& [ename, ext] : ctx.extensions) {
        for (const Priority& p : ext.priorities) fn(cname, ename, p);
      }
    }
  }
};

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A comment starts at a ";" that is not escaped as "\;".
std::string StripComment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ';' && (i == 0 || line[i - 1] != '\\')) return line.substr(0, i);
  }
  return line;
}

std::string ReadFile(const std::string& relative) {
  return testing_support::ReadFile(testing_support::SourcePath(relative));
}

bool Balanced(const std::string& s) {
  int depth = 0;
  for (char c : s) {
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (depth < 0) return false;
  }
  return depth == 0;
}

Dialplan ParseDialplan(const std::string& text) {
  Dialplan plan;
  std::istringstream in(text);
  std::string raw;
  int n = 0;
  Context* ctx = nullptr;
  Extension* last = nullptr;
  auto error = [&](const std::string& what) {
    plan.errors.push_back("line " + std::to_string(n) + ": " + what);
  };
  while (std::getline(in, raw)) {
    ++n;
    std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        error("bad context header");
        continue;
      }
      std::string name = line.substr(1, line.size() - 2);
      if (plan.contexts.count(name) != 0) error("context defined twice: " + name);
      ctx = &plan.contexts[name];
      last = nullptr;
      continue;
    }
    size_t arrow = line.find("=>");
    if (arrow == std::string::npos || ctx == nullptr) {
      error("not a dialplan line: " + line);
      continue;
    }
    std::string key = Trim(line.substr(0, arrow));
    std::string value = Trim(line.substr(arrow + 2));
    if (key == "include") {
      ctx->includes.push_back(value);
      continue;
    }
    std::string exten;
    if (key == "exten") {
      size_t comma = value.find(',');
      if (comma == std::string::npos) {
        error("exten without priority");
        continue;
      }
      exten = value.substr(0, comma);
      value = value.substr(comma + 1);
      last = &ctx->extensions[exten];
    } else if (key != "same" || last == nullptr) {
      error("unknown key or same without exten: " + key);
      continue;
    }
    size_t comma = value.find(',');
    if (comma == std::string::npos) {
      error("priority without application");
      continue;
    }
    std::string prio = value.substr(0, comma);
    std::string rest = value.substr(comma + 1);
    if (prio == "hint") {
      last->hint = true;
      continue;
    }
    Priority p;
    p.line = n;
    if (size_t open = prio.find('('); open != std::string::npos) {
      p.label = prio.substr(open + 1, prio.size() - open - 2);
      prio = prio.substr(0, open);
    }
    if (prio == "1" ? !last->priorities.empty() : (prio != "n" || last->priorities.empty())) {
      error("priorities must start at 1 and go on with n");
    }
    size_t open = rest.find('(');
    if (open == std::string::npos || rest.back() != ')') {
      error("application without (data): " + rest);
      continue;
    }
    p.app = rest.substr(0, open);
    p.data = rest.substr(open + 1, rest.size() - open - 2);
    if (!Balanced(p.data)) error("unbalanced brackets in " + p.app);
    last->priorities.push_back(p);
  }
  return plan;
}

// The labels a Goto or GotoIf names by themselves (no context or extension given).
std::vector<std::string> LocalLabels(const Priority& p) {
  std::vector<std::string> out;
  std::string targets;
  if (p.app == "GotoIf") {
    size_t q = p.data.rfind('?');
    if (q == std::string::npos) return out;
    targets = p.data.substr(q + 1);
  } else if (p.app == "Goto") {
    targets = p.data;
  } else {
    return out;
  }
  std::stringstream ss(targets);
  std::string t;
  while (std::getline(ss, t, ':')) {
    if (!t.empty() && t.find(',') == std::string::npos && t.find('$') == std::string::npos) {
      out.push_back(t);
    }
  }
  return out;
}

const Dialplan& Plan() {
  static const Dialplan plan = ParseDialplan(ReadFile("contrib/asterisk/extensions_pbxlink.conf"));
  return plan;
}

TEST(DialplanTest, ParsesWithoutErrors) {
  const Dialplan& plan = Plan();
  ASSERT_GT(plan.contexts.size(), 10u);
  for (const std::string& e : plan.errors) ADD_FAILURE() << e;
}

TEST(DialplanTest, ProvidesEveryContextAndExtensionPbxlinkNames) {
  struct Case {
    const char* context;
    const char* exten;  // an extension the context must have, or "" for any
  };
  const Case kCases[] = {
      {"zelt-cti2-originate", ""},    {"zelt-cti2-goto", ""},
      {"zelt-cti2-spy", ""},          {"zelt-cti2-playback", ""},
      {"zelt-cti2-playback-mp3", ""}, {"zelt_cti2", "10000107"},
      {"all_peers", ""},              {"internal-transfer", ""},
      {"internal-originate", ""},     {"interception-bridge", ""},
  };
  const Dialplan& plan = Plan();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.context);
    auto it = plan.contexts.find(c.context);
    ASSERT_NE(it, plan.contexts.end());
    const Context& ctx = it->second;
    EXPECT_TRUE(!ctx.extensions.empty() || !ctx.includes.empty());
    if (*c.exten != '\0') {
      auto e = ctx.extensions.find(c.exten);
      ASSERT_NE(e, ctx.extensions.end());
      EXPECT_FALSE(e->second.priorities.empty());
    }
  }
}

TEST(DialplanTest, EveryGotoAndIncludeLandsSomewhere) {
  const Dialplan& plan = Plan();
  // Made by res_parking itself.
  const std::set<std::string> kExternal = {"parkedcalls"};
  for (const auto& [cname, ctx] : plan.contexts) {
    for (const std::string& inc : ctx.includes) {
      EXPECT_TRUE(plan.contexts.count(inc) != 0 || kExternal.count(inc) != 0)
          << cname << " includes " << inc;
    }
    for (const auto& [ename, ext] : ctx.extensions) {
      std::set<std::string> labels;
      for (const Priority& p : ext.priorities) {
        if (!p.label.empty()) {
          EXPECT_TRUE(labels.insert(p.label).second) << p.label;
        }
      }
      for (const Priority& p : ext.priorities) {
        for (const std::string& l : LocalLabels(p)) {
          EXPECT_TRUE(labels.count(l) != 0) << "line " << p.line << ": no label " << l;
        }
      }
    }
  }
  // Gosub, Goto and pre-dial handlers that name a context name one of this file's.
  const std::regex kTarget(R"((?:Gosub\(|Goto\(|b\()([A-Za-z0-9_-]+)[,^])");
  plan.ForEach([&](const std::string&, const std::string&, const Priority& p) {
    std::string all = p.app + "(" + p.data + ")";
    for (std::sregex_iterator it(all.begin(), all.end(), kTarget), end; it != end; ++it) {
      EXPECT_TRUE(plan.contexts.count((*it)[1]) != 0)
          << "line " << p.line << ": no context " << (*it)[1];
    }
  });
}

TEST(DialplanTest, UsesEveryVariablePbxlinkSetsAndSetsWhatItReads) {
  const Dialplan& plan = Plan();
  auto reads = [&](const std::string& name) {
    const std::regex re("\\$\\{" + name + "[}:]|CUT\\(" + name + ",");
    bool found = false;
    plan.ForEach([&](const std::string&, const std::string&, const Priority& p) {
      found = found || std::regex_search(p.data, re);
    });
    return found;
  };
  auto sets = [&](const std::string& name) {
    bool found = false;
    plan.ForEach([&](const std::string&, const std::string&, const Priority& p) {
      found = found || (p.app == "Set" && std::regex_search(p.data, std::regex("^_*" + name + "=")));
    });
    return found;
  };
  // Sent by pbxlink on originated and redirected channels (inheritance prefixes dropped).
  const char* kRead[] = {
      "origCid",     "origin_id",     "spyee",      "zeltidconf",  "origCidName",
      "zeltContext", "ALLOW_MULTY_ANSWER", "zeltconfcid", "zeltparamconf", "from_1C",
      "NOCDR",       "recfile",       "INTECEPTION_CNANNEL", "OLD_LINKEDID", "pt1c_cid",
      "SIPADDHEADER", "DST_CHANNEL",  "SPY_ARGS",   "FILENAME",
      // Written by MixMonitor; read back by pbxlink, so a recording must be made with it.
      "MIXMONITOR_FILENAME",
  };
  for (const char* name : kRead) EXPECT_TRUE(reads(name)) << name;
  // Read back by pbxlink with GetVar: the dialplan must set it, inherited by every leg.
  EXPECT_TRUE(sets("FROM_DID"));
  bool mixmonitor = false;
  plan.ForEach([&](const std::string&, const std::string&, const Priority& p) {
    mixmonitor = mixmonitor || p.app == "MixMonitor";
  });
  EXPECT_TRUE(mixmonitor);
}

TEST(DialplanTest, RaisesEveryUserEventWithItsHeaders) {
  struct Case {
    const char* event;
    std::vector<std::string> headers;
  };
  const Case kCases[] = {
      {"StartRecording", {"recchan", "recordingfile"}},
      {"InterceptionCTI2", {"Channel", "CallerIDNum", "FROM_DID"}},
      {"voicemail_end", {"linkedid", "vm-recordingfile"}},
      {"DialFail", {"Channel", "Exten", "linkedid"}},
  };
  std::map<std::string, std::vector<std::set<std::string>>> raised;
  Plan().ForEach([&](const std::string&, const std::string&, const Priority& p) {
    if (p.app != "UserEvent") return;
    std::vector<std::string> parts;
    std::stringstream ss(p.data);
    std::string part;
    while (std::getline(ss, part, ',')) parts.push_back(part);
    ASSERT_FALSE(parts.empty());
    std::set<std::string> headers;
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t colon = parts[i].find(':');
      ASSERT_NE(colon, std::string::npos) << "line " << p.line;
      headers.insert(Trim(parts[i].substr(0, colon)));
    }
    raised[parts[0]].push_back(headers);
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.event);
    ASSERT_TRUE(raised.count(c.event) != 0);
    for (const std::set<std::string>& headers : raised[c.event]) {
      for (const std::string& h : c.headers) EXPECT_TRUE(headers.count(h) != 0) << h;
    }
  }
  // pbxlink lets no other user event through: anything else would be noise on the link.
  for (const auto& [name, uses] : raised) {
    EXPECT_TRUE(name == "StartRecording" || name == "InterceptionCTI2" ||
                name == "voicemail_end" || name == "DialFail")
        << name;
  }
}

// key => value lines of one section of an Asterisk configuration file, in order.
std::vector<std::pair<std::string, std::string>> Section(const std::string& text,
                                                         const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string raw;
  bool inside = false;
  while (std::getline(in, raw)) {
    std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      inside = line == "[" + name + "]";
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = Trim(line.substr(eq + 1));
    if (!value.empty() && value.front() == '>') value = Trim(value.substr(1));
    out.emplace_back(Trim(line.substr(0, eq)), value);
  }
  return out;
}

std::set<std::string> Classes(const std::string& list) {
  std::set<std::string> out;
  std::stringstream ss(list);
  std::string c;
  while (std::getline(ss, c, ',')) out.insert(Trim(c));
  return out;
}

TEST(DialplanTest, CdrEventsCarryLinkedidAndRecordingFile) {
  auto mappings = Section(ReadFile("contrib/asterisk/cdr_manager_pbxlink.conf"), "mappings");
  std::map<std::string, std::string> m(mappings.begin(), mappings.end());
  EXPECT_EQ(m["linkedid"], "linkedid");
  EXPECT_EQ(m["recordingfile"], "recordingfile");
  bool sets_cdr = false;
  Plan().ForEach([&](const std::string&, const std::string&, const Priority& p) {
    sets_cdr = sets_cdr || (p.app == "Set" && p.data.rfind("CDR(recordingfile)=", 0) == 0);
  });
  EXPECT_TRUE(sets_cdr);
}

TEST(DialplanTest, AmiUserHasTheLeastClassesAndNoBuiltInSecret) {
  auto user = Section(ReadFile("contrib/asterisk/manager_pbxlink.conf"), "9pmby");
  ASSERT_FALSE(user.empty());
  std::map<std::string, std::string> kv;
  for (const auto& [k, v] : user) {
    if (k != "eventfilter") kv[k] = v;
  }
  EXPECT_EQ(Classes(kv["read"]),
            (std::set<std::string>{"call", "cdr", "user", "agent", "system", "dialplan"}));
  EXPECT_EQ(Classes(kv["write"]),
            (std::set<std::string>{"call", "originate", "reporting", "system"}));
  EXPECT_EQ(kv.count("secret"), 0u);
  EXPECT_EQ(kv["permit"], "127.0.0.1/255.255.255.255");
}


// ---------------------------------------------------------------------------------------------
// How Asterisk finds the extension a number dialled in a context runs. Modelled here:
// - an extension name without a leading "_" matches the number itself; "-" is ignored in both;
// - a pattern ("_" first) matches character by character: X is 0-9, Z 1-9, N 2-9, [...] a set
//   with ranges (a-b), "." one or more characters of any kind up to the end, "!" zero or more,
//   "-" is ignored, anything else is itself;
// - only extensions with a priority 1 can run (a name that carries only a hint is passed over);
// - within one context, plain names come before patterns, and patterns are ordered position by
//   position, the one matching fewer characters first ("." and "!" last), ties broken by the
//   smallest character matched; the first that matches wins;
// - a context's own extensions are searched before its includes, and the includes in the order
//   they are written, each with its own includes; the first context with a match wins, however
//   general its pattern.
// Not modelled: time-conditioned includes, switches, caller-id matches, the "extenpatternmatchnew"
// engine (which orders the same way for the patterns used here).
// ---------------------------------------------------------------------------------------------

std::string WithoutDashes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out += c;
  }
  return out;
}

// One position of a pattern: the set of characters it matches, or a run ("." or "!").
struct PatternPos {
  std::set<char> chars;
  char run = 0;  // '.', '!' or 0
};

std::vector<PatternPos> PatternPositions(const std::string& pattern) {
  std::vector<PatternPos> out;
  auto range = [](char a, char b) {
    std::set<char> s;
    for (char c = a; c <= b; ++c) s.insert(c);
    return s;
  };
  for (size_t i = 1; i < pattern.size(); ++i) {
    const char c = pattern[i];
    PatternPos p;
    if (c == '-') continue;
    if (c == 'X' || c == 'x') {
      p.chars = range('0', '9');
    } else if (c == 'Z' || c == 'z') {
      p.chars = range('1', '9');
    } else if (c == 'N' || c == 'n') {
      p.chars = range('2', '9');
    } else if (c == '.' || c == '!') {
      p.run = c;
    } else if (c == '[') {
      size_t close = pattern.find(']', i);
      if (close == std::string::npos) close = pattern.size();
      for (size_t j = i + 1; j < close; ++j) {
        if (j + 2 < close && pattern[j + 1] == '-') {
          std::set<char> r = range(pattern[j], pattern[j + 2]);
          p.chars.insert(r.begin(), r.end());
          j += 2;
        } else {
          p.chars.insert(pattern[j]);
        }
      }
      i = close;
    } else {
      p.chars = {c};
    }
    out.push_back(p);
  }
  return out;
}

bool ExtensionMatches(const std::string& ext, const std::string& number) {
  if (ext.empty() || ext[0] != '_') return WithoutDashes(ext) == WithoutDashes(number);
  const std::vector<PatternPos> pos = PatternPositions(ext);
  size_t n = 0;
  for (const PatternPos& p : pos) {
    if (p.run == '.') return n < number.size();
    if (p.run == '!') return true;
    if (n >= number.size() || p.chars.count(number[n]) == 0) return false;
    ++n;
  }
  return n == number.size();
}

// True when `a` comes before `b` in a context's search order.
bool SearchedBefore(const std::string& a, const std::string& b) {
  const bool pa = !a.empty() && a[0] == '_';
  const bool pb = !b.empty() && b[0] == '_';
  if (pa != pb) return !pa;
  if (!pa) return a < b;
  auto weight = [](const PatternPos& p) -> std::pair<size_t, char> {
    if (p.run == '.') return {1000, 0};
    if (p.run == '!') return {1001, 0};
    return {p.chars.size(), *p.chars.begin()};
  };
  const std::vector<PatternPos> x = PatternPositions(a), y = PatternPositions(b);
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (weight(x[i]) != weight(y[i])) return weight(x[i]) < weight(y[i]);
  }
  return x.size() < y.size();
}

struct Found {
  std::string context;
  std::string exten;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.context << "/" << f.exten;
}

std::optional<Found> FindExtension(const Dialplan& plan, const std::string& context,
                                   const std::string& number, int depth = 0) {
  auto it = plan.contexts.find(context);
  if (it == plan.contexts.end() || depth > 20) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, ext] : it->second.extensions) {
    if (!ext.priorities.empty() && ExtensionMatches(name, number)) names.push_back(name);
  }
  if (!names.empty()) {
    std::sort(names.begin(), names.end(), SearchedBefore);
    return Found{context, names.front()};
  }
  for (const std::string& inc : it->second.includes) {
    if (auto f = FindExtension(plan, inc, number, depth + 1)) return f;
  }
  return std::nullopt;
}

TEST(DialplanTest, ExtensionSearchFollowsAsterisksRules) {
  const Dialplan plan = ParseDialplan(R"(
[own-first]
include => lot
exten => _XXX,1,NoOp(own)
[includes-in-order]
include => general
include => lot
[lot]
exten => 701,1,NoOp(space)
[general]
exten => _X.,1,NoOp(any)
[specific]
exten => 702,hint,SIP/702
exten => _XXX,1,NoOp(xxx)
exten => _7XX,1,NoOp(7xx)
exten => _7[0-2]X,1,NoOp(7 set)
exten => 701,1,NoOp(exact)
exten => _NXX,1,NoOp(nxx)
exten => _1-800-XXX,1,NoOp(dashes)
[runs]
exten => _5.,1,NoOp(one or more)
exten => _6!,1,NoOp(zero or more)
exten => _Z,1,NoOp(z)
)");
  ASSERT_TRUE(plan.errors.empty()) << plan.errors.front();
  struct Case {
    const char* context;
    const char* number;
    std::optional<Found> want;
  };
  const Case kCases[] = {
      {"own-first", "701", Found{"own-first", "_XXX"}},
      {"own-first", "7011", std::nullopt},
      {"includes-in-order", "701", Found{"general", "_X."}},
      {"specific", "701", Found{"specific", "701"}},
      {"specific", "702", Found{"specific", "_7[0-2]X"}},  // 702 itself is only a hint
      {"specific", "750", Found{"specific", "_7XX"}},
      {"specific", "250", Found{"specific", "_NXX"}},
      {"specific", "150", Found{"specific", "_XXX"}},
      {"specific", "1800123", Found{"specific", "_1-800-XXX"}},
      {"runs", "5", Found{"runs", "_Z"}},  // "." wants one character at least
      {"runs", "51", Found{"runs", "_5."}},
      {"runs", "6", Found{"runs", "_6!"}},
      {"runs", "0", std::nullopt},
      {"missing", "1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.context) + " " + c.number);
    EXPECT_EQ(FindExtension(plan, c.context, c.number), c.want);
  }
}

// The lot of res_parking_pbxlink.conf as res_parking makes it: its park extension and one
// extension per space, in its context.
void AddParkingLot(Dialplan* plan, const std::string& conf) {
  std::map<std::string, std::string> lot;
  for (const auto& [k, v] : Section(conf, "default")) lot[k] = v;
  ASSERT_FALSE(lot["context"].empty());
  Context& ctx = plan->contexts[lot["context"]];
  ctx.extensions[lot["parkext"]].priorities.push_back({0, "", "Park", ""});
  const std::string pos = lot["parkpos"];
  const size_t dash = pos.find('-');
  ASSERT_NE(dash, std::string::npos) << pos;
  for (int n = std::stoi(pos.substr(0, dash)); n <= std::stoi(pos.substr(dash + 1)); ++n) {
    ctx.extensions[std::to_string(n)].priorities.push_back({0, "", "ParkedCall", ""});
  }
}

// A held call returns to its holder through its parking space in the default context: the
// space must reach the lot, not the internal numbers' pattern (which would dial a phone "701").
TEST(DialplanTest, ParkingSpacesAreReachedFromTheEntryContexts) {
  Dialplan plan = Plan();
  AddParkingLot(&plan, ReadFile("contrib/asterisk/res_parking_pbxlink.conf"));
  if (HasFatalFailure()) return;
  struct Case {
    const char* context;
    const char* number;
    Found want;
  };
  const Case kCases[] = {
      {"all_peers", "700", {"parkedcalls", "700"}},
      {"all_peers", "701", {"parkedcalls", "701"}},
      {"all_peers", "720", {"parkedcalls", "720"}},
      {"all_peers", "721", {"pbxlink-internal", "_XXX"}},
      {"all_peers", "101", {"pbxlink-internal", "_XXX"}},  // its own name holds only a hint
      {"all_peers", "79001234567", {"pbxlink-outbound", "_XXXXX."}},
      {"internal-transfer", "701", {"parkedcalls", "701"}},
      {"internal-transfer", "202", {"pbxlink-internal", "_XXX"}},
      {"zelt-cti2-goto", "701", {"zelt-cti2-goto", "_[0-9A-Za-z+*#]."}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.context) + " " + c.number);
    EXPECT_EQ(FindExtension(plan, c.context, c.number), std::optional<Found>(c.want));
  }
}

// A priority's functions are evaluated before it runs, whichever way a GotoIf then goes: a
// PJSIP function on a PBX without chan_pjsip logs an error on every call unless an earlier
// priority of the same extension has jumped past it when the module is missing.
TEST(DialplanTest, PjsipFunctionsRunOnlyWhereTheirModuleIsLoaded) {
  const std::map<std::string, std::string> kModule = {
      {"PJSIP_ENDPOINT(", "func_pjsip_endpoint.so"},
      {"PJSIP_DIAL_CONTACTS(", "chan_pjsip.so"},
  };
  int uses = 0;
  for (const auto& [cname, ctx] : Plan().contexts) {
    for (const auto& [ename, ext] : ctx.extensions) {
      for (size_t i = 0; i < ext.priorities.size(); ++i) {
        for (const auto& [fn, module] : kModule) {
          if (ext.priorities[i].data.find(fn) == std::string::npos) continue;
          ++uses;
          bool guarded = false;
          for (size_t j = 0; j < i; ++j) {
            const Priority& g = ext.priorities[j];
            guarded = guarded || (g.app == "GotoIf" &&
                                  g.data.find("IFMODULE(" + module + ")") != std::string::npos &&
                                  g.data.find("PJSIP_") == std::string::npos);
          }
          EXPECT_TRUE(guarded) << cname << " line " << ext.priorities[i].line << ": " << fn;
        }
      }
    }
  }
  EXPECT_GE(uses, 2);
}

// The sample configuration plays recordings the way the dialplan records them: a WAV recording
// is played with Playback, which needs no MP3 decoder on the PBX.
TEST(DialplanTest, SampleConfigurationPlaysWhatTheDialplanRecords) {
  std::string format;
  Plan().ForEach([&](const std::string& cname, const std::string&, const Priority& p) {
    if (cname != "pbxlink-record" || p.app != "Set" || p.data.rfind("LOCAL(file)=", 0) != 0) return;
    format = p.data.substr(p.data.rfind('.'));
  });
  ASSERT_FALSE(format.empty());
  auto config = pbxlink::ParseConfig(ReadFile("contrib/config/pbxlink/config.json"));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  auto api = pbxlink::NewApplicationInterface(nullptr, nullptr, nullptr, nullptr, nullptr, {});
  api->Preset(config->Pbx, config->MP3Playback);
  EXPECT_EQ(api->mp3playback(), format == ".mp3") << "recordings are " << format;
}

}  // namespace
