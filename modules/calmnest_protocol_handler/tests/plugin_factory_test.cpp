#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calm_nest/auth_worker.h"
#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/calmnest_protocol_handler_interface.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/factory.h"
#include "calm_nest/i_external_client_handler.h"
#include "calm_nest/object.h"
#include "plugin_loader.h"

namespace calm_nest {
namespace {

using test::LoadPluginFactory;
using test::ObjectIds;

// The order of the list is part of the check, and the expected ids are reused by index below, so a
// new object changes the indices as well as the list.
TEST(CalmnestPlugin, ListsItsObjectsInOrderAndCreatesOnlyThose) {
  IFactory* factory = LoadPluginFactory("calmnest_protocol_handler");
  ASSERT_NE(factory, nullptr);
  const std::vector<std::string> expected{
      "CalmnestProtocolClientHandler_{63F48F34-D5F1-4D1B-A4D3-33E1C92BA7D4}",
      "CalmnestProtocolDeviceHandler_{6EFF876D-7671-49FD-8266-1EA568F651E1}",
      "CalmnestProtocolDispatcher_{50968D9B-A7BB-4BB8-9B98-72E723ACA0B3}",
      "CalmnestAuthWorker_{46B75947-761B-42FC-B9A3-B8BFE5A9971D}",
      "ModbusRegistrationWorker_{D4C3F1A2-5B6E-4F70-8A91-2C3D4E5F6071}"};
  EXPECT_EQ(ObjectIds(*factory), expected);
  // Differs from the first listed id in its last digit alone, 5 in place of 4, so a match on the
  // name or on part of the id would be caught.
  EXPECT_EQ(factory->CreateObject("CalmnestProtocolClientHandler_{63F48F34-D5F1-4D1B-A4D3-"
                                  "33E1C92BA7D5}"),
            nullptr);
  EXPECT_EQ(factory->CreateObject(""), nullptr);

  // Objects made in the plug-in cast to the shared interfaces from this binary.
  for (const auto& id : {expected[0], expected[1]}) {
    auto object = factory->CreateObject(id);
    ASSERT_NE(object, nullptr) << id;
    EXPECT_NE(std::dynamic_pointer_cast<IBiderectionalHandler>(object), nullptr) << id;
    EXPECT_NE(std::dynamic_pointer_cast<ICalmnestProtocolHandler>(object), nullptr) << id;
    EXPECT_EQ(std::dynamic_pointer_cast<IAuthWorker>(object), nullptr) << id;
  }
  auto dispatcher = factory->CreateObject(expected[2]);
  ASSERT_NE(dispatcher, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IDispatcher>(dispatcher), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IBiderectionalHandler>(dispatcher), nullptr);
  auto worker = factory->CreateObject(expected[3]);
  ASSERT_NE(worker, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IAuthWorker>(worker), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IAuthWorker>(factory->CreateObject(expected[4])), nullptr);
  // Both temporaries live until the comparison is done, so different pointers prove that each call
  // made its own object and not a shared one.
  EXPECT_NE(factory->CreateObject(expected[0]), factory->CreateObject(expected[0]));
}

TEST(ClientAdapterPlugin, OffersTheAdapterAndWiresToAHandlerOfAnotherPlugin) {
  IFactory* adapters = LoadPluginFactory("client_adapter");
  IFactory* calmnest = LoadPluginFactory("calmnest_protocol_handler");
  ASSERT_NE(adapters, nullptr);
  ASSERT_NE(calmnest, nullptr);
  const std::string id = "ExternalClientHandler_{580EA1EC-CB81-4FDB-9A58-4E36C0DF52B7}";
  EXPECT_EQ(ObjectIds(*adapters), std::vector<std::string>{id});
  // The bare name without the braced part must not be enough.
  EXPECT_EQ(adapters->CreateObject("ExternalClientHandler"), nullptr);

  auto adapter_object = adapters->CreateObject(id);
  ASSERT_NE(adapter_object, nullptr);
  auto adapter = std::dynamic_pointer_cast<IBiderectionalHandler>(adapter_object);
  ASSERT_NE(adapter, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IExternalClientHandler>(adapter_object), nullptr);
  auto line = std::dynamic_pointer_cast<IBiderectionalHandler>(calmnest->CreateObject(
      "CalmnestProtocolDeviceHandler_{6EFF876D-7671-49FD-8266-1EA568F651E1}"));
  ASSERT_NE(line, nullptr);

  // A frame sent backward through the line handler reaches the adapter in the other library.
  adapter->SetForwardHandler(line);
  // Both directions are linked by hand; the backward link is the one that the next call travels.
  line->SetBackwardHandler(adapter);
  std::vector<uint8_t> frame(64, 0);
  EXPECT_EQ(line->HandleBackward({frame.data(), frame.size(), true},
                                 IBiderectionalHandler::AsyncHandleResult::Ok),
            IBiderectionalHandler::HandleResult::NoReceiver);  // the adapter has no connection
  // Called on the adapter directly, whose forward entry refuses whatever the block holds.
  EXPECT_EQ(adapter->HandleForward({frame.data(), frame.size(), true},
                                   IBiderectionalHandler::AsyncHandleResult::Ok),
            IBiderectionalHandler::HandleResult::NotSupported);
}

}  // namespace
}  // namespace calm_nest
