// Runs the HTTP fuzz target's seeds and every input that once failed it
// through the same real session and checks as the fuzz target.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/server/http/fuzz/session_input.h"

namespace morla::http::fuzz {
namespace {

void RunDirectory(const std::filesystem::path& dir, bool need_files) {
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::testing::internal::CaptureStdout();  // the request log
    std::string answer = RunSessionInput(bytes);
    ::testing::internal::GetCapturedStdout();
    // Every seed is answered at least once (a status line), bad input included.
    if (need_files) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer.substr(0, 200);
    }
    ++files;
  }
  if (need_files) {
    EXPECT_GT(files, 0);
  }
}

TEST(HttpFuzzInputs, Seeds) { RunDirectory(MORLA_HTTP_FUZZ_DIR "/seeds", true); }
TEST(HttpFuzzInputs, Regressions) { RunDirectory(MORLA_HTTP_FUZZ_DIR "/regressions", false); }

}  // namespace
}  // namespace morla::http::fuzz
