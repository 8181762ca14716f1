#include "cli/server/service/diagnosis/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/server/service/diagnosis/test_files.h"

namespace morla::diagnosis {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool error = false;
};

Outcome ReadAll(const std::string& content, std::size_t first_read,
                std::size_t max_line = kLegacyMaxLine) {
  test::ScratchDir dir;
  auto path = dir.Write("f.jsonl", content);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader reader(fd, 0, first_read, max_line);
  Outcome out;
  std::string_view line;
  for (;;) {
    auto status = reader.Next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kError) {
      out.error = true;
      break;
    }
    out.lines.emplace_back(line);
  }
  ::close(fd);
  return out;
}

// Line lengths, so that failures do not print 64 KiB lines.
std::string Summary(const std::vector<std::string>& lines) {
  std::string s = "[";
  for (const auto& l : lines) s += std::to_string(l.size()) + " bytes,";
  return s + "]";
}

struct Case {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
  bool error;
};

TEST(LineReaderTest, SplitsLinesAndEnforcesTheLimit) {
  // The limit of a configured 0, one below a block, and one of several blocks.
  for (std::size_t limit : {kLegacyMaxLine, std::size_t{100}, std::size_t{300000}}) {
    const std::size_t kMaxLineBytes = limit + 1;
    const std::string max_line(kMaxLineBytes - 1, 'a');  // the longest line that can be read
    const std::string too_long(kMaxLineBytes, 'b');
    const std::vector<Case> cases = {
        {"empty file", "", {}, false},
        {"last line without line feed", "a\nb", {"a", "b"}, false},
        {"carriage returns dropped before line feed", "a\r\nb\r\n", {"a", "b"}, false},
        {"carriage return at end of file dropped", "a\r", {"a"}, false},
        {"inner carriage return kept", "a\rb\n", {"a\rb"}, false},
        {"empty lines", "\n\nx\n", {"", "", "x"}, false},
        {"line feed only", "\n", {""}, false},
        {"longest line", max_line + "\nz\n", {max_line, "z"}, false},
        {"longest line at end of file", "q\n" + max_line, {"q", max_line}, false},
        {"longest line ending in carriage return",
         std::string(kMaxLineBytes - 2, 'c') + "\r\n",
         {std::string(kMaxLineBytes - 2, 'c')},
         false},
        {"limit counts the carriage return", max_line + "\r\n", {}, true},
        {"too long with line feed", too_long + "\n", {}, true},
        {"too long at end of file", too_long, {}, true},
        {"too long with carriage return", std::string(kMaxLineBytes - 1, 'd') + "\r\r\n", {}, true},
        {"too long after good lines", "one\ntwo\n" + too_long + "\nthree\n", {"one", "two"}, true},
    };
    // A small first read makes lines cross the block boundaries.
    for (std::size_t first_read :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kMaxLineBytes}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit) + ", first read " +
                     std::to_string(first_read));
        Outcome out = ReadAll(c.content, first_read, limit);
        EXPECT_TRUE(out.lines == c.lines) << Summary(out.lines) << " vs " << Summary(c.lines);
        EXPECT_EQ(out.error, c.error);
      }
    }
  }
}

TEST(LineReaderTest, LimitsOfTheSetting) {
  EXPECT_EQ(LineLimit(0), kLegacyMaxLine);
  EXPECT_EQ(LineLimit(-5), kLegacyMaxLine);
  EXPECT_EQ(LineLimit(1), 1u);
  EXPECT_EQ(LineLimit(16ll << 20), std::size_t{16} << 20);
}

// The check before an answer is streamed applies the reader's rule to the
// whole file without keeping lines, and stops where it is told the file ends.
TEST(LineReaderTest, LinesWithinAgreesWithTheReader) {
  const std::size_t limit = 100;
  const std::vector<std::string> contents = {
      "",
      "a\nb",
      std::string(100, 'x') + "\n" + std::string(100, 'y'),
      std::string(101, 'x') + "\n",
      std::string(99, 'x') + "\r\r\n",
      "ok\n" + std::string(101, 'z'),
      std::string(100000, '\n') + std::string(101, 'z') + "\n",
      std::string(300000, 'q'),
  };
  test::ScratchDir dir;
  for (const std::string& content : contents) {
    SCOPED_TRACE(Summary({content}));
    const bool reads = !ReadAll(content, 4096, limit).error;
    auto path = dir.Write("f.jsonl", content);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LinesWithin(fd, content.size(), limit, 0), reads);
    // Told the file is larger than it is: the real end counts.
    EXPECT_EQ(LinesWithin(fd, content.size() + 1000, limit, 0), reads);
    ::close(fd);
  }
  // Up to a given end only: a long last line beyond it is not looked at.
  auto path = dir.Write("f.jsonl", "ok\n" + std::string(200, 'z'));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(LinesWithin(fd, 3, limit, 0));
  EXPECT_FALSE(LinesWithin(fd, 200, limit, 0));
  // The reader limited to the same end stops there, as at the end of the file.
  LineReader reader(fd, 0, 1, limit);
  reader.LimitTo(3);
  std::string_view line;
  ASSERT_EQ(reader.Next(line), LineReader::Status::kLine);
  EXPECT_EQ(line, "ok");
  EXPECT_EQ(reader.Next(line), LineReader::Status::kEnd);
  ::close(fd);
}

TEST(LineReaderTest, ManyLinesAcrossBlocks) {
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    expected.push_back(std::string(static_cast<std::size_t>(i % 97), 'x') + std::to_string(i));
    content += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  Outcome out = ReadAll(content, 100);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.lines, expected);
}

TEST(LineReaderTest, ReadErrorIsAnError) {
  test::ScratchDir dir;
  int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 0, 4096, kLegacyMaxLine);
  std::string_view line;
  EXPECT_EQ(reader.Next(line), LineReader::Status::kError);
  ::close(fd);
}

}  // namespace
}  // namespace morla::diagnosis
