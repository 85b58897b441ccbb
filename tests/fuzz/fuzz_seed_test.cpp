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

struct SeedCount {
  const char* target;
  const char* seed;
  size_t (*count)(const uint8_t*, size_t);
  size_t frames;
};

void PrintTo(const SeedCount& c, std::ostream* out) { *out << c.target << "/" << c.seed; }

class FuzzSeedFrames : public ::testing::TestWithParam<SeedCount> {};

// A cutter that dropped frames would still agree with itself across feedings: each seed's frame
// count is known from its bytes.
TEST_P(FuzzSeedFrames, SeedYieldsItsFrames) {
  const std::filesystem::path file =
      std::filesystem::path(CALMNEST_FUZZ_CORPUS_DIR) / GetParam().target / GetParam().seed;
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(GetParam().count(bytes.data(), bytes.size()), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, FuzzSeedFrames,
    ::testing::Values(
        // A 74-byte frame with a wrong checksum, then a sealed 64-byte one.
        SeedCount{"frame_cutter", "bad_checksum_then_good", CalmnestFramesOf, 1},
        SeedCount{"frame_cutter", "junk", CalmnestFramesOf, 0},
        // Ten bytes declaring oversize lengths, then one sealed frame.
        SeedCount{"frame_cutter", "oversize_resync", CalmnestFramesOf, 1},
        // A sealed 63-byte frame, complete once 64 bytes are buffered.
        SeedCount{"frame_cutter", "short_frame", CalmnestFramesOf, 1},
        SeedCount{"frame_cutter", "three_frames", CalmnestFramesOf, 3},
        // Six bytes with protocol id 1, then a 12-byte read request: the bad header loses the
        // stream, and the request behind it is never looked for.
        SeedCount{"modbus_frame_cutter", "garbage_then_frame", ModbusFramesOf, 0},
        // Length 299: 305 bytes.
        SeedCount{"modbus_frame_cutter", "largest_frame", ModbusFramesOf, 1},
        // Length 300 loses the stream at once; nothing behind it, though 01 00 00 00 01 01 one
        // byte further on would read as a header, is taken for a frame.
        SeedCount{"modbus_frame_cutter", "length_300_and_1", ModbusFramesOf, 0},
        SeedCount{"modbus_frame_cutter", "read_request", ModbusFramesOf, 1},
        // Two 12-byte requests and a 9-byte exception answer.
        SeedCount{"modbus_frame_cutter", "two_requests_and_an_exception", ModbusFramesOf, 3}),
    [](const auto& info) { return std::string(info.param.seed); });

}  // namespace
}  // namespace calm_nest::fuzz
