#include "gone_nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace calm_nest::nats_cluster {
namespace {

// Long enough that no verdict of a test goes stale while it runs.
constexpr auto kKeepLong = std::chrono::hours(1);
constexpr auto kKeepNone = std::chrono::nanoseconds(0);
constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kNode = "node-b";

// Both signals of each node, as a test sets them; counts how often each was asked.
struct FakeNodes {
  GoneProbes Probes() {
    GoneProbes probes;
    probes.silent_on_bus = [this](const std::string& node) {
      ++bus_asked;
      std::lock_guard lock(mutex);
      return silent[node];
    };
    probes.link_reach = [this](const std::string& node) {
      ++links_asked;
      std::lock_guard lock(mutex);
      const auto found = reach.find(node);
      return found == reach.end() ? LinkReach::Never : found->second;
    };
    return probes;
  }
  void Set(const std::string& node, bool is_silent, LinkReach link) {
    std::lock_guard lock(mutex);
    silent[node] = is_silent;
    reach[node] = link;
  }
  std::mutex mutex;
  std::map<std::string, bool> silent;
  std::map<std::string, LinkReach> reach;
  std::atomic<int> bus_asked{0};
  std::atomic<int> links_asked{0};
};

struct VerdictCase {
  const char* name;
  bool silent;
  LinkReach link;
  bool gone;
};

class GoneVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(GoneVerdictTest, NeedsSilenceOnTheBusAndNoLiveLink) {
  const VerdictCase& c = GetParam();
  FakeNodes fakes;
  fakes.Set(kNode, c.silent, c.link);
  GoneNodes gone(fakes.Probes(), kKeepLong);
  EXPECT_EQ(gone.IsGone(kNode), c.gone);
  std::promise<bool> asked;
  gone.Ask(kNode, [&](bool verdict) { asked.set_value(verdict); });
  EXPECT_EQ(asked.get_future().get(), c.gone);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, GoneVerdictTest,
    testing::Values(
        // Without a link ever made, NATS alone decides (DIRECT_LINKS = 0, or never dialled).
        VerdictCase{"SilentWithoutLink", true, LinkReach::Never, true},
        VerdictCase{"SilentLinkDown", true, LinkReach::Down, true},
        // An outsider can fake "no responders"; it cannot keep a link of the cluster key up.
        VerdictCase{"SilentButLinkUp", true, LinkReach::Up, false},
        // A node that answers on NATS is there, whatever its link does.
        VerdictCase{"AnswersLinkDown", false, LinkReach::Down, false},
        VerdictCase{"AnswersWithoutLink", false, LinkReach::Never, false}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(GoneNodesTest, AsksTheLinkOnlyOfANodeSilentOnTheBus) {
  FakeNodes fakes;
  fakes.Set(kNode, false, LinkReach::Down);
  GoneNodes gone(fakes.Probes(), kKeepNone);
  EXPECT_FALSE(gone.IsGone(kNode));
  EXPECT_EQ(fakes.links_asked, 0);
}

TEST(GoneNodesTest, AVerdictIsKeptForItsTimeAndAskedAgainAfter) {
  FakeNodes fakes;
  fakes.Set(kNode, true, LinkReach::Down);
  {
    GoneNodes gone(fakes.Probes(), kKeepLong);
    for (int device = 0; device < 100; ++device) EXPECT_TRUE(gone.IsGone(kNode));
    EXPECT_EQ(fakes.bus_asked, 1);
  }
  // Back on NATS: a verdict no longer fresh is asked again, and the node keeps its pins.
  GoneNodes gone(fakes.Probes(), kKeepNone);
  EXPECT_TRUE(gone.IsGone(kNode));
  fakes.Set(kNode, false, LinkReach::Up);
  EXPECT_FALSE(gone.IsGone(kNode));
}

// A node found alive, then killed: its link closing makes the next question a fresh probe, so its
// devices moving a moment later are not judged on the verdict made while it lived.
TEST(GoneNodesTest, AForgottenVerdictIsProbedAfreshWithinItsTime) {
  FakeNodes fakes;
  fakes.Set(kNode, false, LinkReach::Up);
  GoneNodes gone(fakes.Probes(), kKeepLong);
  EXPECT_FALSE(gone.IsGone(kNode));
  fakes.Set(kNode, true, LinkReach::Down);
  EXPECT_FALSE(gone.IsGone(kNode)) << "the kept verdict was not believed for its time";
  gone.Forget(kNode);
  EXPECT_TRUE(gone.IsGone(kNode));
  EXPECT_EQ(fakes.bus_asked, 2);
}

TEST(GoneNodesTest, CallersWaitingForOneNodeShareOneProbe) {
  FakeNodes fakes;
  fakes.Set(kNode, true, LinkReach::Down);
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  GoneProbes probes = fakes.Probes();
  auto bus = probes.silent_on_bus;
  // The first probe waits until every caller asked.
  probes.silent_on_bus = [&, bus](const std::string& node) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
    return bus(node);
  };
  GoneNodes gone(std::move(probes), kKeepLong);
  constexpr int kCallers = 50;
  std::atomic<int> gone_heard{0};
  std::promise<void> all;
  for (int caller = 0; caller < kCallers; ++caller) {
    gone.Ask(kNode, [&](bool verdict) {
      if (verdict && ++gone_heard == kCallers) all.set_value();
    });
  }
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(fakes.bus_asked, 1);
}

}  // namespace
}  // namespace calm_nest::nats_cluster
