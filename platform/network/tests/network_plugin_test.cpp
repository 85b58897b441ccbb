/*
 * Tests the built network.so from outside, through its exported LibCreate function and the public
 * interfaces. SetUp loads the library, makes a factory, gives it a log function and starts it;
 * TearDown stops and deletes it. In between, the tests list the offered objects, create them by
 * id, and run one listener from accept to echo. Objects arrive as a general base type, so each
 * test casts to the interface it needs and treats null as a wrong type.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/network/i_external_server.h"
#include "calm_nest/network/i_http_server.h"
#include "calm_nest/object.h"
#include "test_client.h"

namespace calm_nest::network::test {
namespace {

constexpr const char* kTcpId = "TcpServer_object_{0F64F5CB-E97F-462D-BAB5-DB9954723B04}";
constexpr const char* kSslId = "SslServer_object_{CC9E7AE7-8618-48AC-BF15-43A21D57F70D}";
constexpr const char* kHttpId = "HttpServer_object_{8A87145B-4C19-4955-85F8-F1CD8C4F0976}";

// A port nobody listens on right now: bound on port 0, read back, released.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::any(), 0});
  return acceptor.local_endpoint().port();
}

// Loads the built plug-in the way the core does: dlopen, LibCreate, the setters, Start.
class NetworkPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every function symbol during loading, so an unresolved one fails here with
    // a message and not later in the middle of a test. RTLD_LOCAL keeps the library's symbols out
    // of the lookup of libraries loaded afterwards.
    m_library = ::dlopen(CALMNEST_MODULES_DIR "/network.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << ::dlerror();
    auto* create = reinterpret_cast<LibCreateFunction*>(::dlsym(m_library, "LibCreate"));
    ASSERT_NE(create, nullptr);
    m_factory = create();
    ASSERT_NE(m_factory, nullptr);
    // Set before Start so that lines logged while starting are kept too. The function captures the
    // fixture, so the factory must be stopped before the fixture is destroyed.
    m_factory->SetLogFunction([this](int level, std::string_view text) {
      std::lock_guard lock(m_mutex);
      m_logs.push_back(std::to_string(level) + " " + std::string(text));
    });
    m_factory->Start();
  }

  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and then there may be no factory.
    if (m_factory == nullptr) return;
    m_factory->Stop();
    // The core never deletes a factory; this test owns the one it made. The library stays loaded.
    delete m_factory;
  }

  void* m_library = nullptr;
  IFactory* m_factory = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_logs;  // guarded by m_mutex
};

TEST_F(NetworkPluginTest, OffersItsThreeObjectsInOrder) {
  const auto list = m_factory->GetObjectsList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, kTcpId);
  EXPECT_EQ(list[1].id, kSslId);
  EXPECT_EQ(list[2].id, kHttpId);
}

TEST_F(NetworkPluginTest, CreatesObjectsByExactIdOnly) {
  auto tcp = m_factory->CreateObject(kTcpId);
  auto ssl = m_factory->CreateObject(kSslId);
  auto http = m_factory->CreateObject(kHttpId);
  EXPECT_NE(std::dynamic_pointer_cast<IExternalServer>(tcp), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IExternalServer>(ssl), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IHttpServer>(http), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IHttpServer>(tcp), nullptr);
  // The first object is still held by tcp, so its address cannot be reused and unequal pointers
  // really mean two objects.
  EXPECT_NE(m_factory->CreateObject(kTcpId), tcp) << "every call creates a new object";
  // Ids are compared byte for byte: the same id in lower case, or with a trailing space as below,
  // finds nothing.
  EXPECT_EQ(m_factory->CreateObject("tcpserver_object_{0f64f5cb-e97f-462d-bab5-db9954723b04}"),
            nullptr);
  EXPECT_EQ(m_factory->CreateObject(std::string(kTcpId) + " "), nullptr);
}

// A listener created through the loaded library accepts, hands over and echoes.
TEST_F(NetworkPluginTest, ListenerFromTheLibraryEchoes) {
  auto server = std::dynamic_pointer_cast<IExternalServer>(m_factory->CreateObject(kTcpId));
  ASSERT_NE(server, nullptr);
  std::mutex mutex;
  std::vector<std::shared_ptr<IExternalClient>> clients;
  // One notification may cover several connections, so the loop takes all that are waiting. The
  // lock is needed because the test's own thread also uses the vector.
  auto on_new_clients = [&] {
    std::lock_guard lock(mutex);
    for (auto& client : server->TakeNewClients()) {
      // The callback keeps a plain pointer, as a shared one stored inside the client would keep
      // the client alive through itself. The vector holds the owning reference.
      IExternalClient* raw = client.get();
      client->SetCallbacks([raw] { raw->Write(raw->ReadAll()); }, {}, {}, {}, {});
      clients.push_back(std::move(client));
    }
  };
  const uint16_t port = FreePort();
  ASSERT_TRUE(server->Start(port, on_new_clients));
  EXPECT_TRUE(server->IsStarted());
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send(std::string("through the plug-in")));
  // 19 is the length of the text sent, so the read ends exactly when the whole echo has arrived.
  EXPECT_EQ(client.ReadText(19), "through the plug-in");
  server->Stop();
  EXPECT_TRUE(client.WaitClosed());
  std::lock_guard lock(mutex);
  // Callbacks are removed before the clients are released, because they hold plain pointers to
  // them. The server was stopped first.
  for (auto& connection : clients) connection->ResetCallbacks();
  clients.clear();
}

}  // namespace
}  // namespace calm_nest::network::test
