#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace testing_support {

// Starts the chats binary for an end-to-end test: writes "config.json" into `dir` (the bus of
// `nats`, the store folder `dir`, the WhatsApp link at 127.0.0.1:`link_port`, quiet logs, and
// `extra` merged over it: a "test" or "http" section, "mq.jetstream") and runs chats in that
// folder for area `area` with its API on `api_port`. The caller waits for the API.
base::Result<std::unique_ptr<Subprocess>> StartChats(const TempDir& dir, const NatsServer& nats,
                                                     int link_port, int api_port,
                                                     const nlohmann::json& extra,
                                                     const std::string& area = "e2e");

}  // namespace testing_support
