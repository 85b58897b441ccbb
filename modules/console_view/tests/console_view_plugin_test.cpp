/*
 * Checks the built plug-in from outside, through the factory it exports: which object it lists,
 * and which ids it will create.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "plugin_loader.h"

namespace calm_nest::console_view::test {
namespace {

constexpr const char* kConsoleViewId = "ConsoleView_{C373E2A7-35FE-425D-9960-A4E63798023A}";

// Loads the built plug-in as the core does and reaches its object through this binary's own copy
// of the interfaces.
class ConsoleViewPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_factory = calm_nest::test::LoadPluginFactory("console_view");
    ASSERT_NE(m_factory, nullptr);
  }

  // Not owned: LibCreate hands out a factory that lives until the process ends.
  IFactory* m_factory = nullptr;
};

TEST_F(ConsoleViewPluginTest, OffersTheConsoleViewOnly) {
  const auto list = m_factory->GetObjectsList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kConsoleViewId);
}

TEST_F(ConsoleViewPluginTest, CreatesAViewByItsExactIdThatCastsToIGuiHere) {
  ::testing::internal::CaptureStdout();
  const auto view = m_factory->CreateObject(kConsoleViewId);
  // A second request with the same id must build a new view, not return a shared one.
  const auto other = m_factory->CreateObject(kConsoleViewId);
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(view, nullptr);
  EXPECT_NE(view, other);
  EXPECT_NE(std::dynamic_pointer_cast<IGui>(view), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IBootObject>(view), nullptr);
  // Ids match character for character: lower case, a trailing space or an empty id each give null,
  // not an exception.
  EXPECT_EQ(m_factory->CreateObject("consoleview_{c373e2a7-35fe-425d-9960-a4e63798023a}"), nullptr);
  EXPECT_EQ(m_factory->CreateObject(std::string(kConsoleViewId) + " "), nullptr);
  EXPECT_EQ(m_factory->CreateObject(""), nullptr);
}

}  // namespace
}  // namespace calm_nest::console_view::test
