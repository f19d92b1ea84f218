// Reads the example dialplan and the AMI and CDR samples the way Asterisk's configuration
// parser sees them, and checks that they provide every context, extension, variable and user
// event pbxlink relies on, and nothing structurally broken (a label or context that a Goto
// names but the file lacks, an extension without priority 1, unbalanced parentheses).
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
