#include "testing/nats_cluster.h"

#include "testing/free_port.h"

namespace testing_support {
namespace {

constexpr int kStartAttempts = 3;

std::string RouteUrl(int port) { return "nats://127.0.0.1:" + std::to_string(port); }

}  // namespace

base::Status NatsCluster::Start(int size) {
  if (!nodes_.empty()) return base::Fail("cluster already started");
  if (size < 1) return base::Fail("a cluster has at least one member");
  std::string last_error;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    bool ports_taken = false;
    base::Status st = startOnce(size, &ports_taken);
    if (st) return st;
    last_error = st.error().message;
    nodes_.clear();
    if (!ports_taken) break;
  }
  return base::Fail(last_error);
}

// Every member must know the route ports of the others before it starts, so the ports are
// picked ahead; one taken in between by someone else fails this try and the caller picks anew.
base::Status NatsCluster::startOnce(int size, bool* ports_taken) {
  std::vector<int> client_ports, route_ports;
  for (int i = 0; i < size; ++i) {
    client_ports.push_back(FreePort());
    route_ports.push_back(FreePort());
    if (client_ports.back() == 0 || route_ports.back() == 0) return base::Fail("no free port");
  }
  for (int i = 0; i < size; ++i) {
    std::vector<std::string> routes;
    for (int j = 0; j < size; ++j) {
      if (j != i) routes.push_back(RouteUrl(route_ports[static_cast<std::size_t>(j)]));
    }
    auto node = std::make_unique<NatsServer>();
    node->EnableJetStream();
    node->SetCluster("n" + std::to_string(i), route_ports[static_cast<std::size_t>(i)],
                     std::move(routes));
    base::Status st = node->StartOn(client_ports[static_cast<std::size_t>(i)]);
    if (!st) {
      *ports_taken = st.error().message.find("address already in use") != std::string::npos;
      return base::Fail("cluster member n" + std::to_string(i) + ": " + st.error().message);
    }
    nodes_.push_back(std::move(node));
  }
  return base::Ok();
}

int NatsCluster::IndexOf(const std::string& name) const {
  for (int i = 0; i < Size(); ++i) {
    if (name == "n" + std::to_string(i)) return i;
  }
  return -1;
}

std::string NatsCluster::Urls() const {
  std::string urls;
  for (const auto& n : nodes_) urls += (urls.empty() ? "" : ",") + n->Url();
  return urls;
}

}  // namespace testing_support
