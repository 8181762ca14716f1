#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace morla::json {

// Rewrites a decoded string before it is stored (for example to replace invalid
// UTF-8); null stores the bytes as they are.
using StringRepair = void (*)(std::string& out, std::string_view in);

// What parsing the first JSON value of a text gave.
struct TreeParse {
  boost::json::value value;
  boost::system::error_code ec;  // the parser's error; incomplete when the text ends inside
  std::size_t consumed = 0;      // bytes taken by the value and the white space after it
  std::string fault;             // set instead of ec when the parser gave up (out of memory)
};

// Parses the first JSON value of `text` into a tree, as boost::json::parser does,
// but with every double converted from its text (correctly rounded) and every
// string and key passed through `repair` when one is given. Invalid UTF-8 is
// accepted; nesting deeper than `max_depth` is an error.
TreeParse ParseTree(std::string_view text, StringRepair repair, std::size_t max_depth);

}  // namespace morla::json
