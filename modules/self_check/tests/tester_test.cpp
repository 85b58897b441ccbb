/*
 * Tests the tester first against fakes, then on the network plug-in's real HTTP server over
 * loopback. In both fixtures the object maker registered under kHttpServerId decides which server
 * Tester::Test receives, and the outcome is read back from the server, the kept log lines and
 * captured stdout. Configure comes before Test, and dropping the last reference to the tester is
 * what must stop its server. The request handler is static, so its tests call it without a tester.
 * Service bindings are shared by the whole process, so a test holds one executor or core at a
 * time.
 */
#include "tester.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/log_limiter.h"
#include "child_process.h"
#include "http_exchange.h"
#include "http_server.h"
#include "in_process_core.h"
#include "manual_executor.h"
#include "network_settings.h"
#include "self_check_fakes.h"
#include "temp_dir.h"

namespace calm_nest::self_check::test {
namespace {

using calm_nest::test::InProcessCore;
using calm_nest::test::ScopedWorkingDir;

// The trailing space is part of the prefix, so cutting it off leaves the bare message for exact
// comparison.
constexpr const char* kTestPrefix = "calm_nest::self_check::Tester::Test ";

// The tester's settings as its factory reads them from `text`.
SelfCheckSettingsResult Settings(const std::string& text) {
  const SettingsFile file = SettingsFile::Parse(text);
  SettingsReader reader(file);
  return ReadSelfCheckSettings(reader);
}

// The number goes through the settings parser like real input, so a port above 65535 would come
// out as the default 443, not as the number passed in.
SelfCheckSettingsResult PortSettings(uint32_t port) {
  return Settings("[SelfCheck]\nHTTP_PORT=" + std::to_string(port) + "\n");
}

// A tester whose HTTP server is whatever the test offers.
class TesterTest : public ::testing::Test {
 protected:
  // The test keeps the only strong reference, so it can tell whether the tester let go.
  void Offer(const std::shared_ptr<IObject>& object) {
    // The maker stays registered in the executor, so capturing the shared pointer there would add
    // a reference and break the use_count checks below.
    std::weak_ptr<IObject> weak = object;
    m_executor.Register(std::string(kHttpServerId), [this, weak] {
      // Recorded before the lock, so a request counts even when the object is already gone and the
      // tester gets null.
      m_created.push_back(weak);
      return weak.lock();
    });
  }

  // Texts logged at `level` by Tester::Test, without the function name.
  std::vector<std::string> TestLogs(int level) const {
    std::vector<std::string> texts;
    for (const auto& line : m_executor.Logs()) {
      if (line.level == level && line.text.rfind(kTestPrefix, 0) == 0) {
        texts.push_back(line.text.substr(std::string(kTestPrefix).size()));
      }
    }
    return texts;
  }

  // Declared first and so destroyed last: the service bindings are in place while the tester is
  // built and while its destructor stops the server.
  ManualExecutor m_executor;
  std::vector<std::weak_ptr<IObject>> m_created;  // every object the tester asked for
  std::shared_ptr<Tester> m_tester = std::make_shared<Tester>();
};

TEST_F(TesterTest, ServesOnTheRootPathAtTheConfiguredPort) {
  m_tester->Configure(PortSettings(8080));
  auto server = std::make_shared<FakeHttpServer>();
  Offer(server);
  m_tester->Test();
  EXPECT_EQ(server->Paths(), std::vector<std::string>{"/"});
  EXPECT_EQ(server->Ports(), std::vector<uint32_t>{8080});
  EXPECT_TRUE(TestLogs(kLogError).empty());
}

// The text has another section but no HTTP_PORT, which selects the fallback. Searching for the end
// of the message ties the logged port to the one passed to Start.
TEST_F(TesterTest, WithoutItsKeyItUsesPort443AndSaysSo) {
  m_tester->Configure(Settings("[General]\nDEVICE_PORT=8500\n"));
  auto server = std::make_shared<FakeHttpServer>();
  Offer(server);
  m_tester->Test();
  EXPECT_EQ(server->Ports(), std::vector<uint32_t>{443});
  ASSERT_EQ(TestLogs(kLogError).size(), 1u);
  EXPECT_NE(TestLogs(kLogError).front().find("порт HTTP = 443"), std::string::npos);
}

TEST_F(TesterTest, SecondTestDoesNothing) {
  m_tester->Configure(PortSettings(8080));
  auto server = std::make_shared<FakeHttpServer>();
  Offer(server);
  m_tester->Test();
  // A different port makes a repeated start visible: had the second Test gone through, 9090 would
  // appear in Ports.
  m_tester->Configure(PortSettings(9090));
  m_tester->Test();
  EXPECT_EQ(m_created.size(), 1u) << "a second server was created";
  EXPECT_EQ(server->Ports(), std::vector<uint32_t>{8080});
  EXPECT_EQ(server->Paths(), std::vector<std::string>{"/"});
}

TEST_F(TesterTest, PortZeroLeavesTheSelfCheckOff) {
  m_tester->Configure(PortSettings(0));
  // The temporary server dies as soon as Offer returns. That does not weaken the test, since a
  // request for it would still add an entry to m_created.
  Offer(std::make_shared<FakeHttpServer>());
  m_tester->Test();
  EXPECT_TRUE(m_created.empty());
  EXPECT_TRUE(TestLogs(kLogError).empty());
}

// Start returns false here, yet the tester keeps the server: no Stop right after the failure, then
// exactly one when the tester is destroyed.
TEST_F(TesterTest, AServerThatCannotListenIsLoggedAndStillStoppedAtTheEnd) {
  m_tester->Configure(PortSettings(8080));
  auto server = std::make_shared<FakeHttpServer>(false);
  Offer(server);
  m_tester->Test();
  EXPECT_EQ(
      TestLogs(kLogError),
      std::vector<std::string>{"Не удалось запустить HTTP сервер самопроверки на порту 8080"});
  EXPECT_EQ(server->Stops(), 0);
  m_tester.reset();
  EXPECT_EQ(server->Stops(), 1);
}

TEST_F(TesterTest, DestroyingTheTesterStopsItsServer) {
  m_tester->Configure(PortSettings(8080));
  auto server = std::make_shared<FakeHttpServer>();
  Offer(server);
  m_tester->Test();
  EXPECT_EQ(server->Stops(), 0);
  m_tester.reset();
  EXPECT_EQ(server->Stops(), 1);
  // A count of 1 is the test's own reference.
  EXPECT_EQ(server.use_count(), 1) << "the tester kept its server";
}

TEST_F(TesterTest, AnObjectThatIsNoHttpServerIsLoggedAndNotKept) {
  m_tester->Configure(PortSettings(8080));
  auto impostor = std::make_shared<BaseObject>();
  Offer(impostor);
  m_tester->Test();
  ASSERT_EQ(TestLogs(kLogError).size(), 1u);
  EXPECT_NE(TestLogs(kLogError).front().find("IHttpServer"), std::string::npos);
  // The tester is still alive here, so a count of 1 shows that it dropped the object within Test
  // and not in its destructor.
  EXPECT_EQ(impostor.use_count(), 1);
}

// With no maker registered, the executor returns null for the id. Resetting the tester also takes
// its destructor through the case where there is no server to stop.
TEST_F(TesterTest, WithoutAnHttpServerObjectTestJustReturns) {
  m_tester->Configure(PortSettings(8080));
  m_tester->Test();
  m_tester.reset();
  EXPECT_TRUE(TestLogs(kLogError).empty());
}

struct RequestCase {
  const char* name;
  std::string path;
  std::string query;
  std::string body;
  std::string printed;
};

class HandleRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HandleRequestTest, PrintsTheRequestAndAnswersTheFixedBody) {
  const RequestCase& param = GetParam();
  ManualExecutor executor;  // a start of its own: the console limit lets its first line through
  std::vector<std::string> answers;
  ::testing::internal::CaptureStdout();
  Tester::HandleRequest(std::make_unique<FakeHttpRequest>(param.path, param.query, param.body),
                        [&](const HttpHeaders& headers, std::string_view body, uint32_t status) {
                          // Joins header count, body and status into one string for each call.
                          // Comparing the whole vector therefore also proves that the responder
                          // ran exactly once.
                          answers.push_back(std::to_string(headers.size()) + " " +
                                            std::string(body) + " " + std::to_string(status));
                        });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), param.printed);
  EXPECT_EQ(answers, std::vector<std::string>{"0 {some data} 200"});
}

// An empty query leaves two spaces before "body", one from each side of the missing value. In the
// last row the CR and LF of the body are escaped too, so the request still takes a single console
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleRequestTest,
    ::testing::Values(RequestCase{"Plain", "/", "a=1&b=2", "hello",
                                  "request path = / query = a=1&b=2 body = hello\n"},
                      RequestCase{"Empty", "/", "", "", "request path = / query =  body = \n"},
                      RequestCase{"Utf8Body", "/", "", "{\"имя\": 1}",
                                  "request path = / query =  body = {\"имя\": 1}\n"},
                      RequestCase{
                          "TerminalControlIsDefused", "/", "t=\x1b]0;x\x07", "\x1b[2J\r\n",
                          "request path = / query = t=\\x1b]0;x\\x07 body = \\x1b[2J\\x0d\\x0a\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests without end (the port needs no key) print one line a second: every request is still
// answered, and the line after a pause tells how many were left out.
TEST(HandleRequestFloodTest, PrintsOneLineASecondAndCountsTheRest) {
  constexpr int kFlood = 10000;
  ManualExecutor executor;
  int answered = 0;
  const auto respond = [&](const HttpHeaders&, std::string_view, uint32_t) { ++answered; };
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    Tester::HandleRequest(std::make_unique<FakeHttpRequest>("/", "n=" + std::to_string(i), ""),
                          respond);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> lines =
      calm_nest::test::Lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(answered, kFlood);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "request path = / query = n=0 body = ");
  // One line for the start and one for each further second the loop took, however slow the build.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // The cast drops the fraction: a loop of 2.4 seconds gives 2, which allows three lines, at about
  // 0, 1 and 2 seconds.
  EXPECT_LE(lines.size(), static_cast<size_t>(1 + seconds));

  // Waiting a full interval lets the next line through, and that line carries the count of those
  // held back.
  std::this_thread::sleep_for(LogLimiter::kDefaultInterval);
  ::testing::internal::CaptureStdout();
  Tester::HandleRequest(std::make_unique<FakeHttpRequest>("/", "after", ""), respond);
  const std::string after = ::testing::internal::GetCapturedStdout();
  // rfind from position 0 tests for a prefix. The count itself is not compared, because it depends
  // on how many lines the loop got through.
  EXPECT_EQ(after.rfind("request path = / query = after body =  [", 0), 0u) << after;
  EXPECT_NE(after.find(" similar lines suppressed]\n"), std::string::npos) << after;
}

// The exception must end inside HandleRequest and leave its text in an error line. The executor is
// needed to keep that line, and the capture keeps the request line out of the test's own output.
TEST(HandleRequestFailureTest, AResponderThatThrowsDoesNotEscapeTheHandler) {
  ManualExecutor executor;
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Tester::HandleRequest(std::make_unique<FakeHttpRequest>("/", "", ""),
                                        [](const HttpHeaders&, std::string_view, uint32_t) {
                                          throw std::runtime_error("peer gone");
                                        }));
  ::testing::internal::GetCapturedStdout();
  bool logged = false;
  for (const auto& line : executor.Logs()) {
    logged |= line.level == kLogError && line.text.find("peer gone") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// The tester on the network plug-in's real HTTP server, listening on loopback.
class TesterOnNetworkTest : public ::testing::Test {
 protected:
  // m_cwd takes its path from m_core, so m_core must stay declared before it.
  TesterOnNetworkTest() : m_cwd(m_core.Dir().Path()) {
    m_core.RegisterObject(std::string(kHttpServerId), [this] {
      network::NetworkSettings settings;
      settings.bind_address = "127.0.0.1";
      // The fixture keeps its own reference, so a test can still query the server after the tester
      // is gone. Another creation would replace it.
      m_http = std::make_shared<network::HttpServer>(settings);
      return std::static_pointer_cast<IObject>(m_http);
    });
  }

  // A tester started on a free loopback port, which it returns in `port`.
  std::shared_ptr<Tester> StartTester(uint16_t& port) {
    // The returned tester must be kept by the caller: once it is destroyed, its server stops
    // listening.
    port = calm_nest::test::FreeLoopbackPort();
    auto tester = std::make_shared<Tester>();
    tester->Configure(PortSettings(port));
    tester->Test();
    return tester;
  }

  InProcessCore m_core;
  ScopedWorkingDir m_cwd;
  std::shared_ptr<network::HttpServer> m_http;
};

TEST_F(TesterOnNetworkTest, AnswersRealRequestsAndPrintsThem) {
  uint16_t port = 0;
  ::testing::internal::CaptureStdout();
  auto tester = StartTester(port);
  ASSERT_NE(m_http, nullptr);
  ASSERT_EQ(m_http->GetLocalPort(), port);

  const auto plain = HttpPost(port, "/?a=1&b=2", "hello");
  // The capture ends as soon as the reply is in, so this relies on the handler printing the
  // request before it answers.
  const std::string printed = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200u);
  EXPECT_EQ(plain->body, "{some data}");
  EXPECT_NE(printed.find("request path = / query = a=1&b=2 body = hello\n"), std::string::npos)
      << printed;

  tester.reset();
  // m_http still holds the server object, so it is the tester's Stop that closes the port and not
  // the object's destruction. The failed post confirms it from the client's side.
  EXPECT_FALSE(m_http->IsStarted());
  EXPECT_FALSE(HttpPost(port, "/", "").has_value()) << "the server outlived its tester";
}

// Apart from the plain request above: the console prints one request line a second.
TEST_F(TesterOnNetworkTest, AnswersAHostileRequestAndPrintsItDefused) {
  uint16_t port = 0;
  ::testing::internal::CaptureStdout();
  const auto tester = StartTester(port);
  const auto hostile = HttpPost(port, "/", "\x1b[2J");
  const std::string printed = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(hostile.has_value());
  EXPECT_EQ(hostile->status, 200u);
  // The escape byte arrives as the four characters \x1b, and the rest of the body is printed
  // unchanged.
  EXPECT_NE(printed.find("request path = / query =  body = \\x1b[2J\n"), std::string::npos)
      << printed;
}

TEST_F(TesterOnNetworkTest, ABusyPortIsLoggedAndTheRestGoesOn) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor listens on it from construction to
  // the end of the test. The tester's server is then given that same port and cannot bind it.
  boost::asio::ip::tcp::acceptor occupant(io, {boost::asio::ip::address_v4::loopback(), 0});
  const uint16_t port = occupant.local_endpoint().port();
  auto tester = std::make_shared<Tester>();
  tester->Configure(PortSettings(port));
  tester->Test();
  EXPECT_TRUE(m_core.HasLog(std::string(kTestPrefix) +
                            "Не удалось запустить HTTP сервер самопроверки на порту " +
                            std::to_string(port)));
  // The server object was created and only its start failed, so the checks tell a busy port from a
  // missing server.
  ASSERT_NE(m_http, nullptr);
  EXPECT_FALSE(m_http->IsStarted());
}

}  // namespace
}  // namespace calm_nest::self_check::test
