#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_entries.h"

namespace calm_nest::fuzz {
namespace {

using Entry = int (*)(const uint8_t*, size_t);

struct Target {
  const char* name;
  Entry entry;
};

void PrintTo(const Target& c, std::ostream* out) { *out << c.name; }

class FuzzSeedCorpus : public ::testing::TestWithParam<Target> {};

// Runs the fuzz entry point over every file of its seed corpus, so the targets are exercised in
// every build, with or without libFuzzer.
TEST_P(FuzzSeedCorpus, EveryInputKeepsTheInvariants) {
  const std::filesystem::path dir =
      std::filesystem::path(CALMNEST_FUZZ_CORPUS_DIR) / GetParam().name;
  size_t inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(file.path().string());
    EXPECT_EQ(GetParam().entry(bytes.data(), bytes.size()), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
  EXPECT_EQ(GetParam().entry(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeedCorpus,
                         ::testing::Values(Target{"frame_cutter", FuzzCalmnestFrameCutter},
                                           Target{"auth_worker", FuzzCalmnestAuthWorker},
                                           Target{"modbus_frame_cutter", FuzzModbusFrameCutter}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::fuzz
