/*
 * Checks that EventHandler joins the parser's pieces into whole values and that a handler can stop
 * a parse and be used again. Recorder turns each event into a word in a log, and the tests compare
 * that log with the expected text. The log also shows whether a string was passed as a view into
 * the input or as a joined copy.
 */
#include "pkg/json/events.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

namespace morla::json {
namespace {

using error_code = boost::system::error_code;

// Writes each event as a word; keys and strings that are views into the input
// are marked with '='. A string equal to `stop_at` stops the parser.
class Recorder : public EventHandler<Recorder> {
 public:
  std::string log;
  // Must be set to the text being parsed before the parse starts, because Mark compares addresses
  // with it.
  std::string_view input;
  // Empty means that no string stops the parse.
  std::string stop_at;

  // Makes the protected ClearPieces reachable from the tests.
  void Reset() { ClearPieces(); }

  bool OnObjectBegin(error_code&) { return Word("{"); }
  bool OnObjectEnd(std::size_t n, error_code&) { return Word("}" + std::to_string(n)); }
  bool OnArrayBegin(error_code&) { return Word("["); }
  bool OnArrayEnd(std::size_t n, error_code&) { return Word("]" + std::to_string(n)); }
  bool OnKey(std::string_view s, error_code&) { return Word("K" + Mark(s)); }
  bool OnString(std::string_view s, error_code& ec) {
    if (!stop_at.empty() && s == stop_at) {
      // The parser hands this code back to its caller, where the test looks for it.
      ec = boost::json::error::syntax;
      return false;
    }
    return Word("S" + Mark(s));
  }
  // Logs both the value and its spelling, which can differ: -0 gives I0/-0.
  bool OnInt64(std::int64_t v, std::string_view lit, error_code&) {
    return Word("I" + std::to_string(v) + "/" + std::string(lit));
  }
  bool OnUint64(std::uint64_t v, std::string_view lit, error_code&) {
    return Word("U" + std::to_string(v) + "/" + std::string(lit));
  }
  bool OnDouble(std::string_view lit, error_code&) { return Word("D" + std::string(lit)); }
  bool OnBool(bool v, error_code&) { return Word(v ? "true" : "false"); }
  bool OnNull(error_code&) { return Word("null"); }

 private:
  // Returns true so that the event methods can pass it on and let the parse continue.
  bool Word(const std::string& w) {
    if (!log.empty()) log += ' ';
    log += w;
    return true;
  }
  std::string Mark(std::string_view s) const {
    // A joined string lives in the handler's buffer, outside the input, and gets ':'. An empty
    // string without escapes is still a view into the input and gets '='.
    const bool inside =
        s.data() >= input.data() && s.data() + s.size() <= input.data() + input.size();
    return (inside ? "=" : ":") + std::string(s);
  }
};

std::string Events(std::string_view text, std::size_t* consumed = nullptr) {
  boost::json::basic_parser<Recorder> parser(boost::json::parse_options{});
  parser.handler().input = text;
  error_code ec;
  // The false says that no more text follows, so a number at the very end, such as 17, is
  // completed.
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (consumed) *consumed = n;
  if (ec) parser.handler().log += " error";
  return parser.handler().log;
}

TEST(EventHandler, JoinsPiecesIntoWholeValues) {
  struct Case {
    std::string text;
    std::string events;
  };
  // The number row covers the borders: 18446744073709551615 exceeds the signed range and arrives
  // as U, while 1E400 exceeds the double range and still keeps its literal.
  const Case cases[] = {
      {R"({"plain":"text"})", "{ K=plain S=text }1"},
      // Escapes split a string into pieces: the handler gets them joined.
      {R"({"a\"b":"x\u00e9y\n"})", "{ K:a\"b S:x\xC3\xA9y\n }1"},
      {R"(["\\",""])", "[ S:\\ S= ]2"},
      {R"([-12.5e3,-0,0,18446744073709551615,-9223372036854775808,1E400])",
       "[ D-12.5e3 I0/-0 I0/0 U18446744073709551615/18446744073709551615 "
       "I-9223372036854775808/-9223372036854775808 D1E400 ]6"},
      {R"({"t":true,"f":false,"z":null,"o":{},"a":[]})",
       "{ K=t true K=f false K=z null K=o { }0 K=a [ ]0 }5"},
      {R"("top")", "S=top"},
      {R"(17)", "I17/17"},
  };
  for (const Case& c : cases) EXPECT_EQ(Events(c.text), c.events) << c.text;
}

// A parse stopped inside a value leaves no pieces behind for the next one.
TEST(EventHandler, StopsWhenTheHandlerSaysSo) {
  boost::json::basic_parser<Recorder> parser(boost::json::parse_options{});
  parser.handler().stop_at = "stop here";
  // The escape splits this string, so stop_at can match only the joined text. "never" must not
  // reach the log.
  std::string first = R"(["ok","stop\u0020here","never"])";
  parser.handler().input = first;
  error_code ec;
  parser.write_some(false, first.data(), first.size(), ec);
  EXPECT_EQ(ec, boost::json::error::syntax);
  EXPECT_EQ(parser.handler().log, "[ S=ok");

  // Resetting the parser leaves the handler as it is, so its pieces and log are cleared
  // separately.
  parser.reset();
  parser.handler().Reset();
  parser.handler().log.clear();
  // stop_at is still set but matches nothing here. The escape makes the string a joined one, so
  // text left from the first parse would show up in front of it.
  std::string second = R"(["a\tb",1.5])";
  parser.handler().input = second;
  ec = {};
  parser.write_some(false, second.data(), second.size(), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(parser.handler().log, "[ S:a\tb D1.5 ]2");
}

}  // namespace
}  // namespace morla::json
