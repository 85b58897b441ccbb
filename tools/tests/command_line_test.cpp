/*
 * Pins down the command-line parser and the textual forms of numbers, ports, read ranges and write
 * items. The parser tests declare a small set of options through Declared and feed it arguments
 * through Parse, where nullopt stands for success and a string for the error. The value parsers
 * work the other way round, with nullopt for refused text.
 */
#include "calmnest_tool_lib/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::tools {
namespace {

// The program name goes in before the pointers are taken, as the insertion moves the strings. The
// pointers are valid only during this call.
std::optional<std::string> Parse(CommandLine& line, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tool");
  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  return line.Parse(static_cast<int>(argv.size()), argv.data());
}

// Only "read" is declared with the final true, which lets it be given more than once.
CommandLine Declared() {
  CommandLine line;
  line.AddFlag("tls", "");
  line.AddOption("port", "PORT", "");
  line.AddOption("read", "RANGE", "", true);
  return line;
}

TEST(CommandLine, ValuesInBothSpellingsAndRepeats) {
  CommandLine line = Declared();
  ASSERT_EQ(Parse(line, {"--port", "501", "--read=0:1", "--tls", "--read", "5:2"}), std::nullopt);
  EXPECT_EQ(line.Value("port"), "501");
  EXPECT_TRUE(line.Has("tls"));
  EXPECT_EQ(line.Values("read"), (std::vector<std::string>{"0:1", "5:2"}));
  EXPECT_FALSE(line.Has("missing"));
  EXPECT_EQ(line.Value("missing"), std::nullopt);
}

TEST(CommandLine, MistakesAreReported) {
  const std::vector<std::vector<std::string>> cases{
      {"--nope"}, {"--port"}, {"--port", "1", "--port", "2"}, {"--tls=yes"}, {"positional"}, {"--"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    // Each case needs a fresh parser, or options seen earlier could cause the error.
    CommandLine line = Declared();
    EXPECT_NE(Parse(line, arguments), std::nullopt);
  }
}

TEST(CommandLine, AValueMayLookLikeAnOption) {
  CommandLine line = Declared();
  ASSERT_EQ(Parse(line, {"--port", "--tls"}), std::nullopt);
  EXPECT_EQ(line.Value("port"), "--tls");
  EXPECT_FALSE(line.Has("tls"));
}

TEST(ValueSyntax, Numbers) {
  EXPECT_EQ(ParseUnsigned("0", 10), 0u);
  EXPECT_EQ(ParseUnsigned("10", 10), 10u);
  EXPECT_EQ(ParseUnsigned("0x1F", 31), 31u);
  // The limit is inclusive: 31 passes, while 32 and its hex form 0x20 do not.
  for (const char* bad : {"", "32", "-1", "1 ", "0x", "x1", "1e2", "0x20"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseUnsigned(bad, 31), std::nullopt);
  }
}

TEST(ValueSyntax, Ports) {
  EXPECT_EQ(ParsePort("1"), 1u);
  EXPECT_EQ(ParsePort("65535"), 65535u);
  EXPECT_EQ(ParsePort("0x1F6"), 502u);
  for (const char* bad : {"", "0", "65536", "-1", "port"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParsePort(bad), std::nullopt);
  }
}

TEST(ValueSyntax, ReadRanges) {
  EXPECT_EQ(ParseReadRange("0:10"), (ReadRange{0, 10}));
  EXPECT_EQ(ParseReadRange("0x10:2"), (ReadRange{16, 2}));
  EXPECT_EQ(ParseReadRange("65535:1"), (ReadRange{65535, 1}));
  EXPECT_EQ(ParseReadRange("0:65535"), (ReadRange{0, 65535}));
  // A range must end within the 65536 addresses: 65535:1 just fits, while 65535:2 and 2:65535 both
  // reach 65537.
  for (const char* bad : {"10", "10:0", "65535:2", "2:65535", "65536:1", ":1", "1:", "a:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseReadRange(bad), std::nullopt);
  }
}

TEST(ValueSyntax, WriteItems) {
  // The text gives one value; the item's second value stays 0.
  EXPECT_EQ(ParseWriteItem("10=65535"), (WriteItem{10, 65535, 0}));
  EXPECT_EQ(ParseWriteItem("0x10=0xBEEF"), (WriteItem{16, 0xBEEF, 0}));
  for (const char* bad : {"10", "10=", "=1", "10=65536", "65536=1", "10:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseWriteItem(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace calm_nest::tools
