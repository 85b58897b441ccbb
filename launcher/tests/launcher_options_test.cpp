/*
 * Checks the argument parser with a table of command lines and their expected outcomes, and checks
 * the usage text separately. Each table row runs as its own test and compares the action, both
 * directories and the error text.
 */
#include "launcher_options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace calm_nest::launcher {
namespace {

using Action = LauncherOptions::Action;

// One command line and its outcome. The name also becomes the test's suffix, so it must be unique
// and a valid GoogleTest name: letters and digits, no spaces or dashes.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  Action action;
  std::string workdir;
  std::string modules;
  std::string error;  // a fragment of the refusal
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const OptionsCase& param, std::ostream* out) { *out << param.name; }

class LauncherOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(LauncherOptionsTest, ParsesOrRefuses) {
  const OptionsCase& param = GetParam();
  const LauncherOptions options = ParseLauncherOptions(param.args);
  EXPECT_EQ(options.action, param.action);
  EXPECT_EQ(options.workdir, param.workdir);
  EXPECT_EQ(options.modules, param.modules);
  // An empty expectation means there must be no error at all, since searching for an empty
  // fragment would match any text.
  if (param.error.empty()) {
    EXPECT_EQ(options.error, "");
  } else {
    EXPECT_NE(options.error.find(param.error), std::string::npos) << options.error;
  }
}

// Rows are positional: name, arguments, action, workdir, modules, error fragment. The refused rows
// expect empty directories, and GivenTwice shows why that matters: "a" was already stored when the
// second --workdir was refused. HelpWinsOverWhatFollows and UnknownBeforeHelp together pin the
// left-to-right order, where whichever comes first decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherOptionsTest,
    testing::Values(
        OptionsCase{"NoArguments", {}, Action::kRun, "", "", ""},
        OptionsCase{"BothSeparate",
                    {"--workdir", "/var/lib/calmnest", "--modules", "/usr/lib/calmnest"},
                    Action::kRun,
                    "/var/lib/calmnest",
                    "/usr/lib/calmnest",
                    ""},
        OptionsCase{"BothWithEquals",
                    {"--modules=plug ins", "--workdir=run"},
                    Action::kRun,
                    "run",
                    "plug ins",
                    ""},
        OptionsCase{
            "ValueThatLooksLikeAnOption", {"--workdir", "--odd"}, Action::kRun, "--odd", "", ""},
        OptionsCase{"Help", {"--help"}, Action::kHelp, "", "", ""},
        OptionsCase{"ShortHelp", {"-h"}, Action::kHelp, "", "", ""},
        OptionsCase{"Version", {"--version"}, Action::kVersion, "", "", ""},
        OptionsCase{"HelpWinsOverWhatFollows", {"--help", "--bogus"}, Action::kHelp, "", "", ""},
        OptionsCase{
            "Unknown", {"--port", "8503"}, Action::kUsageError, "", "", "unknown option --port"},
        OptionsCase{"UnknownWithEquals", {"--port=1"}, Action::kUsageError, "", "", "--port=1"},
        OptionsCase{"UnknownBeforeHelp", {"-x", "--help"}, Action::kUsageError, "", "", "-x"},
        OptionsCase{"Positional", {"run"}, Action::kUsageError, "", "", "unexpected argument run"},
        OptionsCase{"MissingValue", {"--workdir"}, Action::kUsageError, "", "", "--workdir needs"},
        OptionsCase{"EmptyValue", {"--modules="}, Action::kUsageError, "", "", "--modules needs"},
        OptionsCase{"GivenTwice",
                    {"--workdir", "a", "--workdir=b"},
                    Action::kUsageError,
                    "",
                    "",
                    "--workdir given twice"}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

TEST(LauncherUsageTest, NamesTheProgramAndEveryOption) {
  const std::string usage = LauncherUsage("launcher");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // check.
  EXPECT_EQ(usage.rfind("Usage: launcher ", 0), 0u) << usage;
  for (const char* option : {"--workdir DIR", "--modules DIR", "--version", "--help"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  // The launcher prints the text as it is, so the final newline has to be part of it.
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace calm_nest::launcher
