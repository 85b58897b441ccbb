#include "node_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cluster_key.h"

namespace calm_nest::nats_cluster {
namespace {

// Whether `link` completed its handshake, waiting at most the handshake's own time-out and a
// margin; false as soon as it closed.
bool Completes(const std::shared_ptr<LinkConnection>& link) {
  const auto deadline =
      std::chrono::steady_clock::now() + NodeLinks::kHandshakeTimeout + std::chrono::seconds(1);
  while (!link->Established() && !link->Closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return link->Established();
}

// A node that does not hold the cluster's key cannot make a link with one that does, in either
// direction: the pre-shared key is the only proof a link asks for.
TEST(NodeLinksTest, OnlyHoldersOfTheSameKeyCompleteALink) {
  const KeyBytes ours = DeriveClusterKeys(std::string(32, 'a')).links;
  const KeyBytes foreign = DeriveClusterKeys(std::string(32, 'b')).links;
  for (const bool same_key : {true, false}) {
    std::atomic<int> links_closed{0};
    LinkOwnerHandlers owner;
    owner.on_closed = [&](const LinkOwnerHandlers::Link&) { ++links_closed; };
    auto a = std::make_shared<NodeLinks>(ours, "node-a", owner);
    auto b = std::make_shared<NodeLinks>(same_key ? ours : foreign, "node-b", LinkOwnerHandlers{});
    std::string error;
    ASSERT_TRUE(a->Start("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(b->Start("127.0.0.1", 0, error)) << error;
    const auto link = b->To("node-a", "127.0.0.1:" + std::to_string(a->Port()));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(Completes(link), same_key) << (same_key ? "same key" : "another key");
    if (!same_key) {
      EXPECT_TRUE(link->Closed());
      // The foreign node's frames never reach a link of the cluster.
      const uint8_t frame[] = {1, 2, 3};
      EXPECT_FALSE(link->Send(LinkFrameType::kFrames, 1, frame, sizeof frame));
      EXPECT_EQ(b->Reach("node-a", ""), LinkReach::Never);
    } else {
      EXPECT_EQ(b->Reach("node-a", ""), LinkReach::Up);
    }
    b->Stop();
    a->Stop();
    EXPECT_EQ(links_closed.load(), same_key ? 1 : 0) << "an accepted link that never was made";
  }
}

}  // namespace
}  // namespace calm_nest::nats_cluster
