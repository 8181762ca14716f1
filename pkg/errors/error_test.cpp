#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morla {
namespace {

TEST(ErrorTest, KindAndTextTravelTogether) {
  struct Case {
    Error err;
    bool set;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {Error(), false, ErrorKind::kNone, ""},
      // A text alone is an internal error, as every error made before kinds existed.
      {Error("boom"), true, ErrorKind::kInternal, "boom"},
      {Error(std::string()), true, ErrorKind::kInternal, ""},
      {Error(ErrorKind::kNotFound, "record not found"), true, ErrorKind::kNotFound,
       "record not found"},
      {Error(ErrorKind::kTimeout, "call timeout"), true, ErrorKind::kTimeout, "call timeout"},
      // An error is made: "none" given with a text is taken as internal.
      {Error(ErrorKind::kNone, "odd"), true, ErrorKind::kInternal, "odd"},
      {Error("x").WithKind(ErrorKind::kProtocol), true, ErrorKind::kProtocol, "x"},
      {Error(ErrorKind::kClosed, "c").WithKind(ErrorKind::kNone), true, ErrorKind::kInternal, "c"},
      // No error stays no error, whatever kind it is given.
      {Error().WithKind(ErrorKind::kProtocol), false, ErrorKind::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<bool>(c.err), c.set);
    EXPECT_EQ(c.err.Kind(), c.kind) << ErrorKindName(c.err.Kind());
    EXPECT_TRUE(c.err.Is(c.kind));
    EXPECT_EQ(c.err.Text(), c.text);
  }
  // A copy given another kind leaves the original as it was.
  const Error original(ErrorKind::kDuplicate, "taken");
  Error changed = original.WithKind(ErrorKind::kInvalidInput);
  EXPECT_EQ(original.Kind(), ErrorKind::kDuplicate);
  EXPECT_EQ(changed.Kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(changed.Text(), "taken");
}

TEST(ErrorTest, EveryKindHasItsOwnName) {
  const ErrorKind kinds[] = {
      ErrorKind::kNone,        ErrorKind::kNotFound,  ErrorKind::kDuplicate,
      ErrorKind::kUnavailable, ErrorKind::kProtocol,  ErrorKind::kTimeout,
      ErrorKind::kClosed,      ErrorKind::kCancelled, ErrorKind::kInvalidInput,
      ErrorKind::kInternal,
  };
  std::set<std::string_view> names;
  for (ErrorKind k : kinds) names.insert(ErrorKindName(k));
  EXPECT_EQ(names.size(), std::size(kinds));
  EXPECT_EQ(ErrorKindName(ErrorKind::kNotFound), "not found");
  EXPECT_EQ(ErrorKindName(ErrorKind::kInvalidInput), "invalid input");
}

}  // namespace
}  // namespace morla
