// One command request (its subject on the first line, its JSON payload after it) through the
// command table's own entry, as the bus and /pbx/invoke reach it, over a model that holds
// connected, ringing, held and parked calls, phones and a conference room. The PBX side
// answers every action; an action name that is not a plain word, an answer that is not the
// envelope, or a handler that throws is a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/commands/test_model.h"
#include "pbxlink/model/model.h"

namespace {

// A PBX that accepts everything it is asked. The action name is the code's own choice: a
// payload must never be able to pick or extend it.
class AcceptingPbx : public pbxlink::Provider {
 public:
  pbxlink::ActionResult Action(const std::string& name,
                               const pbxlink::ActionParams& params) override {
    if (name.empty()) std::abort();
    for (char c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) std::abort();
    }
    for (const auto& [key, value] : params) {
      if (key.empty()) std::abort();
      (void)value;
    }
    pbxlink::ActionResult r;
    r.ok = true;
    r.result["Response"] = "Success";
    r.result["Message"] = "Accepted";
    return r;
  }
  bool SetChannelVar(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  std::optional<std::string> GetChannelVar(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

class ThrowingHandlers : public base::log::Hook {
 public:
  base::Status Fire(const base::log::Record& r) override {
    if (r.message == "command failed") std::abort();
    return base::Ok();
  }
};

void populate(pbxlink::Model* m) {
  using namespace pbxlink;
  testing::ModelBuilder b(m);
  b.AddCall("1700000000.1-1", b.Chan("PJSIP/PROVIDER-trunk1-00000001", "79991234567", true),
            b.Chan("PJSIP/101-00000002", "101"), kCallConnected, "4951234567");
  auto c102 = b.Chan("PJSIP/102-00000005", "102");
  b.AddCall("1700000000.5-1", c102, b.Chan("PJSIP/103-00000006", "103"), kCallCalling);
  b.AddCall("1700000000.5-2", c102, b.Chan("PJSIP/104-00000007", "104"), kCallCalling);
  auto c105 = b.Chan("PJSIP/105-00000010", "105");
  auto held = b.AddCall("1700000000.7-2", c105,
                        b.Chan("PJSIP/PROVIDER-trunk1-00000011", "74950000000", true), kCallOnHold);
  b.AddCall("1700000000.7-1", c105, b.Chan("PJSIP/106-00000012", "106"), kCallConnected);
  auto parked = b.AddCall("1700000000.9-1", b.Chan("SIP/trunk-00000030", "74954445566", true),
                          b.Chan("PJSIP/201-00000031", "201"), kCallOnHold);
  {
    base::MutexLock lock(&m->mu);
    c105->call = held;
    parked->holder = parked->callee;
  }
  m->AddParkedCall("701", parked);
  b.AddHint("PJSIP/101", "101", "Yealink SIP-T46S 66.86.0.15");
  b.AddHint("PJSIP/103", "103", "Grandstream GXP2170");
  b.AddHint("PJSIP/201", "201");
  b.AddHint("SIP/301", "301", "Snom D785", false);
  auto room = b.AddRoom("3f2a");
  base::MutexLock lock(&m->mu);
  room->organizer = b.Chan("PJSIP/101-0000000a", "101");
  room->members["PJSIP/101-0000000a"] = room->organizer;
  room->members["SIP/trunk-0000000c"] = b.Chan("SIP/trunk-0000000c", "79990001122", true);
  room->users["PJSIP/101-0000000a"] = "1";
  room->invites["PJSIP/104-0000000d"] = b.Chan("PJSIP/104-0000000d", "104");
}

struct World {
  pbxlink::Model model;
  AcceptingPbx pbx;
  pbxlink::UID uid;
  std::unique_ptr<pbxlink::ApplicationInterface> api;

  World() {
    // A handler that throws is answered by the table's safety net and logged as
    // "command failed": the decoders should have turned the payload into an error answer.
    base::log::Default().SetLevel(base::log::Level::kError);
    base::log::Default().SetOutput([](std::string_view) {}, false);
    base::log::Default().AddHook(std::make_shared<ThrowingHandlers>());
    populate(&model);
    pbxlink::OriginateSettings o;
    o.MultipleRegistrationSupport = true;
    o.AutoAnswerHeaders = {{"Call-Info: answer-after=0", {{"Zentrix", "Alert-Info: auto"}},
                            {"yealink"}},
                           {"X-Auto: 1", {}, {"grandstream", "snom"}}};
    api = pbxlink::NewApplicationInterface(&model, &pbx, nullptr, nullptr, &uid, o);
    api->TEST_SetSleep([](std::chrono::milliseconds) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  std::string_view subject = in.substr(0, nl);
  std::string_view payload = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  const std::string answer = world.api->Invoke(subject, payload);
  if (answer == "PONG") return 0;
  auto j = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (subject == "daemon.asterisk.status") {
    if (!j.is_object()) std::abort();
    return 0;
  }
  if (!j.is_object() || !j.contains("result") || !j["result"].is_string()) std::abort();
  return 0;
}
