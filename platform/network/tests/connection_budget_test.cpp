/*
 * Checks how connection places are counted, first on ListenerBudget alone and then through running
 * TcpServer and HttpServer listeners. TryAdmit either returns a slot or returns null and writes
 * the reason to its second argument. A slot holds two places: one in the listener's budget until
 * it is destroyed, and one under its source address until MarkAuthenticated or destruction,
 * whichever comes first. The tests therefore keep slots, clients and accepted peers in containers,
 * since dropping one changes the counts that the next step relies on.
 */
#include "connection_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_server.h"
#include "network_test_support.h"
#include "test_client.h"

namespace calm_nest::network::test {
namespace {

constexpr char kSourceA[] = "127.0.0.2";
constexpr char kSourceB[] = "127.0.0.3";

// One role's budget after `from_a` connections from one address, `authenticated` of them admitted
// above the network layer: what happens to one more from that address and one from another.
struct AdmissionCase {
  const char* name;
  // Written as {budget, per-source cap}; a cap of 0 means no cap, as the last case shows with 8
  // connections from one address.
  ListenerLimits limits;
  uint32_t from_a;
  uint32_t authenticated;
  bool next_a_admitted;
  ConnectionRefusal next_a_refusal;  // when refused
  bool other_source_admitted;
};

// GoogleTest finds this by argument-dependent lookup and names the case in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const AdmissionCase& param, std::ostream* out) { *out << param.name; }

class ListenerBudgetAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(ListenerBudgetAdmission, AdmitsWithinTheBudgetAndThePerSourceCap) {
  const AdmissionCase& param = GetParam();
  auto budget = std::make_shared<ListenerBudget>(ListenerRole::kDevice, param.limits);
  std::vector<std::unique_ptr<ConnectionSlot>> slots;
  // Starts at a reason that no case expects, so a refusal that leaves the variable unwritten fails
  // the comparison below.
  ConnectionRefusal refusal = ConnectionRefusal::kOverall;
  for (uint32_t i = 0; i < param.from_a; ++i) {
    slots.push_back(budget->TryAdmit(kSourceA, refusal));
    ASSERT_NE(slots.back(), nullptr) << "connection " << i;
  }
  // Marks the first slots by index, so a case must not have more authenticated than from_a. With 3
  // admitted and 1 marked, 2 still count against the address and a cap of 3 has room again.
  for (uint32_t i = 0; i < param.authenticated; ++i) slots[i]->MarkAuthenticated();
  EXPECT_EQ(budget->Unauthenticated(kSourceA), param.from_a - param.authenticated);

  // Kept in a variable, because an admitted slot has to go on occupying its place while the other
  // address tries and the counters are read.
  auto next_a = budget->TryAdmit(kSourceA, refusal);
  EXPECT_EQ(next_a != nullptr, param.next_a_admitted);
  if (!param.next_a_admitted) {
    EXPECT_EQ(refusal, param.next_a_refusal);
  }
  auto other = budget->TryAdmit(kSourceB, refusal);
  EXPECT_EQ(other != nullptr, param.other_source_admitted);

  const ListenerCounters counters = budget->Counters();
  // Exactly two attempts follow the first from_a, so whatever was not admitted was refused. For 3
  // from A, the next one refused and B admitted, this gives 4 open and 3 + 2 - 4 = 1 refusal.
  const uint32_t admitted = param.from_a + (next_a ? 1 : 0) + (other ? 1 : 0);
  EXPECT_EQ(counters.open, admitted);
  EXPECT_EQ(counters.budget, param.limits.budget);
  uint64_t refused = 0;
  for (uint64_t count : counters.refused) refused += count;
  EXPECT_EQ(refused, param.from_a + 2 - admitted);
}

// The limits are chosen so that the reason is unambiguous. In FullBudgetRefusesEveryAddress all 4
// are authenticated, so the address count is 0 and only the budget can refuse. With {3, 3} and 3
// waiting, both limits are reached at once, and kBudget shows which is tested first. Where the
// next connection is admitted, its refusal value is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerBudgetAdmission,
    ::testing::Values(
        AdmissionCase{"PerSourceCapKeepsOutOneAddressOnly",
                      {10, 3},
                      3,
                      0,
                      false,
                      ConnectionRefusal::kPerSource,
                      true},
        AdmissionCase{"AuthenticatedConnectionsFreeTheirAddressPlace",
                      {10, 3},
                      3,
                      1,
                      true,
                      ConnectionRefusal::kPerSource,
                      true},
        AdmissionCase{"FullBudgetRefusesEveryAddress",
                      {4, 4},
                      4,
                      4,
                      false,
                      ConnectionRefusal::kBudget,
                      false},
        AdmissionCase{"BudgetIsCheckedBeforeThePerSourceCap",
                      {3, 3},
                      3,
                      0,
                      false,
                      ConnectionRefusal::kBudget,
                      false},
        AdmissionCase{
            "NoPerSourceCapWithZero", {10, 0}, 8, 0, true, ConnectionRefusal::kBudget, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenerBudgetRelease, ClosedSlotsGiveBackExactlyWhatTheyTook) {
  auto budget = std::make_shared<ListenerBudget>(ListenerRole::kClient, ListenerLimits{3, 1});
  ConnectionRefusal refusal = ConnectionRefusal::kOverall;
  auto admitted = budget->TryAdmit(kSourceA, refusal);
  ASSERT_NE(admitted, nullptr);
  admitted->MarkAuthenticated();
  admitted->MarkAuthenticated();  // twice: still one place given back
  auto waiting = budget->TryAdmit(kSourceA, refusal);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(budget->TryAdmit(kSourceA, refusal), nullptr) << "one unauthenticated per address";

  admitted.reset();  // authenticated: its address place was given back already
  EXPECT_EQ(budget->Unauthenticated(kSourceA), 1u);
  EXPECT_EQ(budget->Counters().open, 1u);
  // Had closing the authenticated slot given back an address place a second time, the count would
  // be 0 here and this attempt would get in.
  EXPECT_EQ(budget->TryAdmit(kSourceA, refusal), nullptr);

  waiting.reset();
  EXPECT_EQ(budget->Unauthenticated(kSourceA), 0u);
  EXPECT_EQ(budget->Counters().open, 0u);
  // The slot is a temporary that closes at the end of the statement; only the fact of admission
  // matters. The two refusals counted next are the null results above.
  EXPECT_NE(budget->TryAdmit(kSourceA, refusal), nullptr);
  EXPECT_EQ(budget->Counters().refused[static_cast<size_t>(ConnectionRefusal::kPerSource)], 2u);
}

TEST(ListenerBudgetRelease, NewLimitsApplyToLaterConnections) {
  auto budget = std::make_shared<ListenerBudget>(ListenerRole::kRest, ListenerLimits{2, 0});
  ConnectionRefusal refusal = ConnectionRefusal::kOverall;
  auto first = budget->TryAdmit(kSourceA, refusal);
  auto second = budget->TryAdmit(kSourceA, refusal);
  // Lowers the budget to 1 while 2 are open. The listener is then over its limit, which refuses
  // newcomers but closes nobody; room returns only once the open count falls below 1.
  budget->SetLimits({1, 0});
  EXPECT_EQ(budget->TryAdmit(kSourceB, refusal), nullptr);
  EXPECT_EQ(budget->Counters().open, 2u) << "open connections keep their slots";
  first.reset();
  second.reset();
  EXPECT_NE(budget->TryAdmit(kSourceB, refusal), nullptr);
}

// Settings with one role's budget and both per-source caps small, for real listeners.
NetworkSettings SmallBudgetSettings(ListenerRole role, uint32_t budget, uint32_t per_source) {
  NetworkSettings settings = LoopbackSettings();
  // The array is indexed by the numeric value of the role, so only this role's budget changes and
  // the others keep what LoopbackSettings gave them.
  settings.listener_budgets[static_cast<size_t>(role)] = budget;
  settings.max_unauthenticated_per_source = per_source;
  settings.max_http_per_source = per_source;
  return settings;
}

constexpr uint32_t kListenerBudget = 4;
constexpr uint32_t kPerSource = 2;

TEST(ListenerPerSourceCap, UnauthenticatedConnectionsOfOneAddressAreCappedUntilAdmitted) {
  InProcessCore core;
  auto server = std::make_shared<TcpServer>(
      SmallBudgetSettings(ListenerRole::kDevice, kListenerBudget, kPerSource));
  server->SetRole(ListenerRole::kDevice);
  Acceptor acceptor(server);
  ASSERT_TRUE(server->Start(0, acceptor.Notifier()));
  const uint16_t port = server->GetLocalPort();

  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::shared_ptr<IExternalClient>> accepted;
  // Clients stay in the vector so their sockets remain open, and the returned pointer survives
  // growth because each client is allocated separately. Connect succeeds even for a connection the
  // server will refuse, since the kernel completes the handshake first; refusal shows only as a
  // close afterwards.
  auto dial = [&](const char* source) {
    clients.push_back(std::make_unique<TestClient>());
    EXPECT_TRUE(clients.back()->Connect(port, source));
    return clients.back().get();
  };
  for (uint32_t i = 0; i < kPerSource; ++i) {
    dial(kSourceA);
    accepted.push_back(acceptor.Next());
    ASSERT_NE(accepted.back(), nullptr);
  }
  EXPECT_TRUE(dial(kSourceA)->WaitClosed()) << "a third unauthenticated one from the same address";
  EXPECT_TRUE(core.WaitForLog("device listener on port " + std::to_string(port)));
  EXPECT_TRUE(core.WaitForLog("connections not yet authenticated from one address reached"));

  dial(kSourceB);
  accepted.push_back(acceptor.Next());
  ASSERT_NE(accepted.back(), nullptr) << "another address is not held back";

  // Address A drops from 2 unauthenticated to 1, while its connection still counts in the
  // listener's budget.
  accepted.front()->MarkAuthenticated();
  TestClient* after_admission = dial(kSourceA);
  auto admitted_peer = acceptor.Next();
  ASSERT_NE(admitted_peer, nullptr) << "an admitted connection frees its address's place";
  ASSERT_TRUE(after_admission->Send("ok"));
  auto owner = std::make_unique<Owner>(std::move(admitted_peer));
  owner->Attach();
  EXPECT_TRUE(owner->WaitBytes(2));

  // Three connections from A and one from B now fill the 4 places. B has just 1 unauthenticated
  // against a cap of 2, so this refusal can only come from the budget.
  EXPECT_TRUE(dial(kSourceB)->WaitClosed()) << "the budget of " << kListenerBudget << " is full";
  const ListenerCounters counters = server->GetCounters();
  EXPECT_EQ(counters.open, kListenerBudget);
  EXPECT_EQ(counters.refused[static_cast<size_t>(ConnectionRefusal::kPerSource)], 1u);
  EXPECT_EQ(counters.refused[static_cast<size_t>(ConnectionRefusal::kBudget)], 1u);

  // The server-side references are dropped while the test clients still hold their ends, so the
  // slots must come back through the server's own closing. That may finish on another thread,
  // hence the wait.
  accepted.clear();
  owner.reset();
  ASSERT_TRUE(WaitUntil([&] { return server->GetCounters().open == 0; }, kWait))
      << "closed connections give their slots back";
  server->Stop();
}

TEST(ListenerPerSourceCap, HttpConnectionsOfOneAddressAreCappedAndOthersServed) {
  InProcessCore core;
  auto server = std::make_shared<HttpServer>(
      SmallBudgetSettings(ListenerRole::kRest, kListenerBudget, kPerSource));
  HttpServerOptions options;
  options.role = ListenerRole::kRest;
  server->SetOptions(options);
  server->AddHandler("/healthz", [](std::unique_ptr<IHttpRequest>, HttpResponder respond) {
    respond({}, "ok", 200);
  });
  ASSERT_TRUE(server->Start(0));
  const uint16_t port = server->GetLocalPort();

  // These connect and send nothing, so they take both places of address A for as long as the
  // vector lives.
  std::vector<TestClient> idle(kPerSource);
  for (TestClient& client : idle) ASSERT_TRUE(client.Connect(port, kSourceA));
  // Makes one complete request on a fresh connection and reads just the 12 characters of the
  // status line's start. A refused connection shows up as a failed send or a missing answer, both
  // false.
  auto served = [&](const char* source) {
    TestClient client;
    if (!client.Connect(port, source)) return false;
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string status = "HTTP/1.1 200";
    if (!client.Send(request)) return false;
    const auto answer = client.ReadText(status.size());
    return answer && *answer == status;
  };
  // Connect can return before the server has counted the idle connections, so an early probe may
  // still be served; polling continues until one is refused.
  ASSERT_TRUE(WaitUntil([&] { return !served(kSourceA); }, kWait))
      << "idle connections of one address take its every place";
  EXPECT_TRUE(served(kSourceB));
  EXPECT_TRUE(core.WaitForLog("rest listener on port " + std::to_string(port)));
  server->Stop();
}

}  // namespace
}  // namespace calm_nest::network::test
