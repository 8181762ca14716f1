/*
 * Checks frame reading and writing on byte strings held in memory, without a socket. A helper
 * drives one reader over a whole stream in pieces of a chosen size, and the header rules run
 * through it as a table, so a result that depended on where the input was cut would show. The
 * other reader tests call the reader themselves, because they look at what it holds between calls:
 * bytes still due, space offered, error text, bytes used and who owns the buffer. The last test
 * pins the encoder's exact output.
 */
#include "pkg/rpc/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morla::rpc {
namespace {

// What a reader makes of a byte stream: the bodies of the complete frames,
// and whether it stopped at a bad frame.
struct Outcome {
  std::vector<std::string> bodies;
  // Stays false when the stream just ends early: a reader still waiting has met no error.
  bool bad = false;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both outcomes when a
// comparison fails.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{bodies:";
  for (const auto& b : o.bodies) *os << " [" << b << "]";
  *os << (o.bad ? ", bad}" : "}");
}

// Feeds the stream in chunks of `chunk` bytes (0: all at once).
Outcome ReadAll(std::string_view stream, std::size_t chunk) {
  FrameReader reader;
  Outcome out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t n = chunk == 0 ? stream.size() - pos : std::min(chunk, stream.size() - pos);
    std::string_view piece = stream.substr(pos, n);
    // Feed stops after a complete frame, so one piece may need several calls. Fed whole, the "two
    // frames" stream gives used = 23 first, and the rest goes in on the next pass.
    while (!piece.empty()) {
      std::size_t used = 0;
      auto s = reader.Feed(piece, &used);
      piece.remove_prefix(used);
      if (s == FrameReader::Status::kBadFrame) {
        // Stop here: a spent reader sets used to 0 on later calls, so the piece would never
        // shrink.
        out.bad = true;
        return out;
      }
      // The body is copied because the next Feed call reuses the reader's buffer.
      if (s == FrameReader::Status::kFrame) out.bodies.emplace_back(reader.Body());
    }
    pos += n;
  }
  return out;
}

TEST(FrameReader, HeaderRules) {
  struct Case {
    const char* name;
    std::string stream;
    Outcome want;
  };
  // Cases that leave out the flag expect no bad frame. In "LF alone ends nothing" the line runs on
  // to the CR, so its value is "2", two line feeds and "{}"; the brace after white space makes it
  // invalid.
  const Case cases[] = {
      {"plain", "Content-Length: 2\r\n\r\n{}", {{"{}"}, false}},
      {"two frames", "Content-Length: 2\r\n\r\n{}Content-Length: 3\r\n\r\n[1]", {{"{}", "[1]"}}},
      {"other header before", "Content-Type: x\r\nContent-Length: 2\r\n\r\n{}", {{"{}"}}},
      {"other header after", "Content-Length: 2\r\nX-Y: z\r\n\r\n{}", {{"{}"}}},
      {"last length wins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {{"{}"}}},
      {"white space around value", "Content-Length: \t 2 \t\r\n\r\n{}", {{"{}"}}},
      {"leading zeros", "Content-Length: 0002\r\n\r\n{}", {{"{}"}}},
      {"lower-case length is skipped", "content-length: 2\r\n\r\n{}", {{}, true}},
      {"no space after colon is skipped", "Content-Length:2\r\n\r\n{}", {{}, true}},
      {"zero length", "Content-Length: 0\r\n\r\n", {{}, true}},
      {"no length", "\r\n{}", {{}, true}},
      {"LF alone ends nothing", "Content-Length: 2\n\n{}\r\n", {{}, true}},
      {"CR without LF", "Content-Length: 2\r\r\n\r\n{}", {{}, true}},
      {"empty value", "Content-Length: \r\n\r\n{}", {{}, true}},
      {"sign", "Content-Length: +2\r\n\r\n{}", {{}, true}},
      {"two numbers", "Content-Length: 1 2\r\n\r\n{}", {{}, true}},
      {"above 32 bits", "Content-Length: 4294967296\r\n\r\n{}", {{}, true}},
      {"far above 32 bits", "Content-Length: 99999999999999999999999\r\n\r\n", {{}, true}},
      {"bad value even when a good one follows",
       "Content-Length: x\r\nContent-Length: 2\r\n\r\n{}",
       {{}, true}},
      {"body shorter than announced waits", "Content-Length: 5\r\n\r\n{}", {{}, false}},
      {"body bytes are not interpreted",
       "Content-Length: 4\r\n\r\n\r\n\r\nContent-Length: 1\r\n\r\nx",
       {{"\r\n\r\n", "x"}}},
  };
  for (const Case& c : cases) {
    // Size 1 makes the parser carry its state across calls at every byte. Size 3 cuts the plain
    // stream between its first CR and LF, at offsets 17 and 18.
    for (std::size_t chunk : {0, 1, 3}) {
      EXPECT_EQ(ReadAll(c.stream, chunk), c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
}

// The largest length can be tested cheaply, since the header alone allocates no body buffer.
TEST(FrameReader, MaximumLengthIsAccepted) {
  FrameReader reader;
  std::size_t used = 0;
  EXPECT_EQ(reader.Feed("Content-Length: 4294967295\r\n\r\n", &used),
            FrameReader::Status::kNeedMore);
  EXPECT_TRUE(reader.InBody());
  EXPECT_EQ(reader.BodyRemaining(), 4294967295u);
}

TEST(FrameReader, BodyGrowsOnlyWithArrivingBytes) {
  // A peer announcing 4 GiB gets a buffer in step with what it really sends:
  // at most four times as much.
  FrameReader reader;
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed("Content-Length: 4294967295\r\n\r\n", &used),
            FrameReader::Status::kNeedMore);
  // With no body byte received, the offer is the minimum chunk of 4096.
  EXPECT_LE(reader.BodySpace().size(), 4096u);
  std::string chunk(4096, 'x');
  ASSERT_EQ(reader.Feed(chunk, &used), FrameReader::Status::kNeedMore);
  // With 4096 bytes held, the buffer grows to 16384, which leaves 12288 free.
  EXPECT_LE(reader.BodySpace().size(), 3 * 4096u);

  // Direct reads into the body complete a frame like fed bytes do.
  FrameReader direct;
  ASSERT_EQ(direct.Feed("Content-Length: 10000\r\n\r\n", &used), FrameReader::Status::kNeedMore);
  std::string body;
  // The commits are 3000, 3000, 3000 and 1000 bytes, so the buffer has to grow while it already
  // holds data.
  while (direct.InBody()) {
    auto space = direct.BodySpace();
    // An empty span would make n zero and the loop would never advance.
    ASSERT_FALSE(space.empty());
    std::size_t n = std::min<std::size_t>(space.size(), 3000);
    // The letters continue from one commit to the next, so a piece stored at the wrong offset
    // shows up in the final comparison.
    for (std::size_t i = 0; i < n; ++i) space[i] = static_cast<char>('a' + (body.size() + i) % 26);
    body.append(space.data(), n);
    auto s = direct.CommitBody(n);
    EXPECT_EQ(s == FrameReader::Status::kFrame, body.size() == 10000);
    if (s == FrameReader::Status::kFrame) break;
  }
  EXPECT_EQ(direct.Body(), body);
}

TEST(FrameReader, LengthAboveTheLimitIsABadFrameBeforeItsBody) {
  struct Case {
    std::uint64_t limit;
    std::string length;
    bool bad;
  };
  // The limit itself is still accepted: 1024 passes and 1025 fails.
  const Case cases[] = {
      {1024, "1024", false},
      {1024, "1025", true},
      {1024, "4294967295", true},
      {0, "4294967295", false},  // no limit: waits for the body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length + " under " + std::to_string(c.limit));
    FrameReader reader;
    reader.SetMaxLength(c.limit);
    std::size_t used = 0;
    // Only the header block: the verdict must not wait for body bytes.
    auto s = reader.Feed("Content-Length: " + c.length + "\r\n\r\n", &used);
    if (c.bad) {
      EXPECT_EQ(s, FrameReader::Status::kBadFrame);
      EXPECT_EQ(reader.ErrorText(), "frame of " + c.length + " bytes exceeds the limit of " +
                                        std::to_string(c.limit) + " bytes");
    } else {
      EXPECT_EQ(s, FrameReader::Status::kNeedMore);
      EXPECT_TRUE(reader.InBody());
    }
  }
  // An earlier length line above the limit does not count when a later one is within it.
  FrameReader reader;
  // The limit is compared at the empty line, when 2 has already replaced 99.
  reader.SetMaxLength(4);
  std::size_t used = 0;
  EXPECT_EQ(reader.Feed("Content-Length: 99\r\nContent-Length: 2\r\n\r\n{}", &used),
            FrameReader::Status::kFrame);
}

TEST(FrameReader, TakenBodyLeavesTheReader) {
  FrameReader reader;
  std::string stream = "Content-Length: 3\r\n\r\n[1]Content-Length: 2\r\n\r\n{}";
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed(stream, &used), FrameReader::Status::kFrame);
  // Kept to prove below that the handover passes on the same buffer.
  const char* where = reader.Body().data();
  FrameBody first = reader.TakeBody();
  EXPECT_EQ(first.View(), "[1]");
  EXPECT_EQ(first.View().data(), where);  // handed over, not copied
  EXPECT_TRUE(reader.Body().empty());
  // The argument is cut with the old value of used before Feed overwrites it.
  std::string_view rest = std::string_view(stream).substr(used);
  ASSERT_EQ(reader.Feed(rest, &used), FrameReader::Status::kFrame);
  EXPECT_EQ(reader.Body(), "{}");
  EXPECT_EQ(first.View(), "[1]");  // the next frame has a buffer of its own
  // Nothing to take before a frame is complete.
  FrameReader idle;
  EXPECT_EQ(idle.TakeBody().size, 0u);
}

TEST(FrameReader, FeedStopsRightAfterAFrame) {
  FrameReader reader;
  std::string stream = "Content-Length: 1\r\n\r\naContent-Length: 1\r\n\r\nb";
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed(stream, &used), FrameReader::Status::kFrame);
  EXPECT_EQ(reader.Body(), "a");
  // Both frames are 22 bytes long, so half the stream is exactly the first one.
  EXPECT_EQ(used, stream.size() / 2);
}

// The announced 50 counts the body's bytes alone, without the header block.
TEST(FrameWriter, ExactBytes) {
  EXPECT_EQ(
      EncodeFrame(R"({"id":0,"jsonrpc":"2.0","method":"system.os_info"})"),
      "Content-Length: 50\r\n\r\n{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"system.os_info\"}");
}

}  // namespace
}  // namespace morla::rpc
