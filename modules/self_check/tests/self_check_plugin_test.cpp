#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "calm_nest/factory.h"
#include "calm_nest/i_echo_server.h"
#include "calm_nest/object.h"
#include "plugin_loader.h"

namespace calm_nest::self_check::test {
namespace {

constexpr const char* kTesterId = "Test_object_{A0F0C442-39CC-48AA-AA1C-9FF103509BC9}";
constexpr const char* kEchoServerId = "EchoServer_{CA984920-DA0E-46A3-AD8D-4C34C646B0EC}";

// Loads the built plug-in as the core does and reaches its objects through this binary's own copy
// of the interfaces. No service is bound, as before the core binds them.
class SelfCheckPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_factory = calm_nest::test::LoadPluginFactory("self_check");
    ASSERT_NE(m_factory, nullptr);
  }

  IFactory* m_factory = nullptr;
};

TEST_F(SelfCheckPluginTest, OffersTheTesterThenTheEchoServer) {
  const auto list = m_factory->GetObjectsList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, kTesterId);
  EXPECT_EQ(list[1].id, kEchoServerId);
}

TEST_F(SelfCheckPluginTest, CreatesByExactIdObjectsThatCastToTheirInterfacesHere) {
  const auto tester = m_factory->CreateObject(kTesterId);
  const auto echo = m_factory->CreateObject(kEchoServerId);
  EXPECT_NE(std::dynamic_pointer_cast<ITester>(tester), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IEchoServer>(tester), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<IEchoServer>(echo), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ITester>(echo), nullptr);
  EXPECT_NE(m_factory->CreateObject(kTesterId), tester);
  EXPECT_EQ(m_factory->CreateObject("test_object_{a0f0c442-39cc-48aa-aa1c-9ff103509bc9}"), nullptr);
  EXPECT_EQ(m_factory->CreateObject(std::string(kEchoServerId) + " "), nullptr);
  // Without the core's services there is no strand and no listener to be had.
  EXPECT_FALSE(std::dynamic_pointer_cast<IEchoServer>(echo)->Start(0));
}

}  // namespace
}  // namespace calm_nest::self_check::test
