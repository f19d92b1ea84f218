#include "testing/chats_process.h"

#include <fstream>

namespace testing_support {

base::Result<std::unique_ptr<Subprocess>> StartChats(const TempDir& dir, const NatsServer& nats,
                                                     int link_port, int api_port,
                                                     const nlohmann::json& extra,
                                                     const std::string& area) {
  nlohmann::json cfg = {
      {"log_level", 5},
      {"mq", {{"host", nats.Host()}, {"port", std::to_string(nats.Port())}}},
      {"database", {{"path", dir.Path().string()}}},
      {"whatsapp", {{"host", "127.0.0.1"}, {"port", std::to_string(link_port)}}}};
  cfg.merge_patch(extra);
  const std::string file = dir.File("config.json");
  {
    std::ofstream out(file);
    out << cfg.dump();
    if (!out) return base::Fail("cannot write " + file);
  }
  auto p = std::make_unique<Subprocess>();
  if (auto st = p->Start({BinPath("chats/chats"), "-c", file, "-a", area, "-p",
                          std::to_string(api_port)},
                         dir.Path().string());
      !st) {
    return tl::unexpected(st.error());
  }
  return p;
}

}  // namespace testing_support
