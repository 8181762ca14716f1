// Runs every input the wire fuzzer ever found a fault with, and the seeds,
// through the same checks as the fuzz target.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pkg/rpc/fuzz/wire_input.h"

namespace morla::rpc::fuzz {
namespace {

void RunDirectory(const std::filesystem::path& dir) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RunWireInput(bytes);
  }
}

TEST(WireFuzzInputs, Regressions) { RunDirectory(MORLA_FUZZ_DIR "/regressions"); }
TEST(WireFuzzInputs, Seeds) { RunDirectory(MORLA_FUZZ_DIR "/seeds"); }

}  // namespace
}  // namespace morla::rpc::fuzz
