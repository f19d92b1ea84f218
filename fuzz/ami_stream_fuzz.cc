// Bytes of an AMI connection, cut into reads at places the input chooses, through the framing
// and into the event processor, and every event it emits written out as JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "pbxlink/ami/ami_client.h"
#include "pbxlink/model/processor.h"

namespace {

// Answers no variable, as a PBX that forgot the channel.
class NoVars : public pbxlink::VarGetter {
 public:
  std::optional<std::string> GetChannelVar(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so the same bytes also arrive split mid-line.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  NoVars vars;
  pbxlink::Processor p("", &vars, /*test_mode=*/true);
  base::Chan<pbxlink::uni::UniPhoneEvent> out(1 << 20);
  p.SetHandler(&out);
  pbxlink::AmiParser parser;
  parser.ExpectBanner();
  auto on_message = [&](pbxlink::AmiEvent&& ev) {
    if (!ev.Name().empty()) p.Process(ev);
    while (auto e = out.TryReceive()) (void)e->Json();
  };
  auto on_problem = [](std::string_view, std::string_view) {};
  while (!bytes.empty()) {
    std::size_t n = bytes.size() < chunk ? bytes.size() : chunk;
    parser.Feed(bytes.substr(0, n), on_message, on_problem);
    bytes.remove_prefix(n);
  }
  return 0;
}
