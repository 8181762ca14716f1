#pragma once

#include <string_view>

namespace morla::rpc::fuzz {

// Feeds `input` through the reading side of the agent link and checks its
// invariants; aborts on a broken one. The first byte picks the chunk size the
// bytes arrive in, as a socket might deliver them.
void RunWireInput(std::string_view input);

}  // namespace morla::rpc::fuzz
