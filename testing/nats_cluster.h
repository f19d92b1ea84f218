#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/nats_server.h"

namespace testing_support {

// Real nats-servers on loopback that form one cluster: each routes to all the others, has
// JetStream on with a store of its own, and is named "n0", "n1", ... (its index).
//
//   testing_support::NatsCluster cluster;
//   base::Status st = cluster.Start(3);
//   ASSERT_TRUE(st.has_value()) << st.error().message;
//   ... connect to cluster.Node(0).Url(), or to every member with cluster.Urls() ...
//   cluster.Node(1).Kill();   // the others go on without it
//
// Start() returns once every member accepts clients; the members find each other and elect
// the JetStream meta leader afterwards, so a test waits until the JetStream operation it needs
// succeeds. Not thread-safe: call it from one thread (the one that outlives the servers).
class NatsCluster {
 public:
  // Starts `size` members. Error when one cannot start.
  base::Status Start(int size);

  NatsServer& Node(int i) { return *nodes_.at(static_cast<std::size_t>(i)); }
  int Size() const { return static_cast<int>(nodes_.size()); }
  // The member named `name`, -1 when there is none.
  int IndexOf(const std::string& name) const;
  // Every member's client URL, comma-separated.
  std::string Urls() const;

 private:
  base::Status startOnce(int size, bool* ports_taken);

  std::vector<std::unique_ptr<NatsServer>> nodes_;
};

}  // namespace testing_support
