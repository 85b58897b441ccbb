/*
 * Checks the plugin from outside, through a loaded library: which ids it lists, which interfaces
 * its objects cast to, and whether they work together. Each test fetches the factory by plugin
 * name and stops if it is null, because the later steps dereference it. The last test joins a
 * device end and a client end through the dispatcher using interface calls alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "modbus_tcp_dispatcher.h"
#include "modbus_tcp_handler.h"
#include "plugin_loader.h"

namespace calm_nest {
namespace {

using modbus_tcp::IModbusTcpDispatcher;
using modbus_tcp::IModbusTcpHandler;

// Both ids are spelled out here instead of taken from modbus_object_ids.h, so an id changed only
// in the plugin makes these tests fail.
const std::string kHandlerId = "ModbusTcpHandler_{B8B8658D-ED37-4D35-9F86-23D5CB8D63E9}";
const std::string kDispatcherId = "ModbusTcpDispatcher_{11A9C034-9D4C-41A5-92B7-1E6462A7E4F0}";

using test::LoadPluginFactory;
using test::ObjectIds;

TEST(ModbusBridgePlugin, ListsTheHandlerThenTheDispatcherAndCreatesOnlyThose) {
  IFactory* factory = LoadPluginFactory("modbus_bridge");
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(ObjectIds(*factory), (std::vector<std::string>{kHandlerId, kDispatcherId}));
  // Matching is exact: lower-case hex digits, a leading space, a missing closing brace, a
  // different id and an empty string must all give nullptr.
  for (const std::string& near_miss :
       {std::string("ModbusTcpHandler_{b8b8658d-ed37-4d35-9f86-23d5cb8d63e9}"),
        std::string(" ") + kDispatcherId, kHandlerId.substr(0, kHandlerId.size() - 1),
        std::string("CalmnestProtocolDispatcher_{50968D9B-A7BB-4BB8-9B98-72E723ACA0B3}"),
        std::string()}) {
    EXPECT_EQ(factory->CreateObject(near_miss), nullptr) << near_miss;
  }
  // Both temporaries live until the comparison ends, so equal pointers would mean a shared
  // instance; two null results would also fail here.
  EXPECT_NE(factory->CreateObject(kHandlerId), factory->CreateObject(kHandlerId));
}

TEST(ModbusBridgePlugin, ObjectsCastToTheirInterfacesAcrossTheLibraryBoundary) {
  IFactory* factory = LoadPluginFactory("modbus_bridge");
  ASSERT_NE(factory, nullptr);

  auto handler = factory->CreateObject(kHandlerId);
  ASSERT_NE(handler, nullptr);
  // A cast to an interface needs type information that the test binary and the loaded library
  // agree on. The null results that follow show that neither object poses as the other.
  EXPECT_NE(std::dynamic_pointer_cast<IBiderectionalHandler>(handler), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IModbusTcpHandler>(handler), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IDispatcher>(handler), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IModbusTcpDispatcher>(handler), nullptr);

  auto dispatcher = factory->CreateObject(kDispatcherId);
  ASSERT_NE(dispatcher, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IDispatcher>(dispatcher), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IModbusTcpDispatcher>(dispatcher), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IBiderectionalHandler>(dispatcher), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IModbusTcpHandler>(dispatcher), nullptr);
}

TEST(ModbusBridgePlugin, HandlerAndDispatcherFromThePluginRelayARequest) {
  IFactory* factory = LoadPluginFactory("modbus_bridge");
  ASSERT_NE(factory, nullptr);
  auto dispatcher = std::dynamic_pointer_cast<IDispatcher>(factory->CreateObject(kDispatcherId));
  auto device = std::dynamic_pointer_cast<IBiderectionalHandler>(factory->CreateObject(kHandlerId));
  auto client = std::dynamic_pointer_cast<IBiderectionalHandler>(factory->CreateObject(kHandlerId));
  ASSERT_TRUE(dispatcher && device && client);

  std::vector<std::vector<uint8_t>> to_device;
  // This callback stands where the network would be. It copies the bytes because a Span does not
  // own what it points to.
  device->SetBackwardCallback([&](Span<uint8_t> block, IBiderectionalHandler::AsyncHandleResult) {
    to_device.emplace_back(block.begin(), block.end());
    return IBiderectionalHandler::HandleResult::Success;
  });
  ServerHandlerInfo server;
  server.handler = device;
  dispatcher->SetServerHandler(std::move(server));
  ClientHandlerInfo info;
  info.handler = client;
  ASSERT_NE(dispatcher->AddClientHandler(std::move(info)), 0u);

  // Read holding registers, transaction id 0x0505, handed in read-only as an adapter's copy would.
  const std::vector<uint8_t> request{0x05, 0x05, 0, 0, 0, 6, 1, 3, 0, 0x10, 0, 2};
  // The false flag marks the block read-only, so the dispatcher has to put the new id into a copy.
  EXPECT_EQ(client->HandleForward({const_cast<uint8_t*>(request.data()), request.size(), false},
                                  IBiderectionalHandler::AsyncHandleResult::Ok),
            IBiderectionalHandler::HandleResult::Success);
  ASSERT_EQ(to_device.size(), 1u);
  std::vector<uint8_t> expected = request;
  // A new dispatcher issues id 1 first, so the leading bytes 05 05 become 00 01 and the other ten
  // stay as they were.
  expected[0] = 0;
  expected[1] = 1;
  EXPECT_EQ(to_device[0], expected);
}

}  // namespace
}  // namespace calm_nest
