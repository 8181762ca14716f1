#pragma once

// The fast decoder of fast_decode.h against the reference decoders, on one input:
// used by the fuzz target and, over the seeds, by the normal test run.

#include <string_view>

namespace morla::protocol::fuzz {

// Decodes `text` as each record the fast path knows, both ways, starting from the
// same record, and aborts (after a line on standard error) when the fast path
// gives a result the reference does not, or changes its record when it gives up.
void RunDecodeDiff(std::string_view text);

// How many of the decodes of RunDecodeDiff took the fast path since the start.
unsigned long FastDecodesTaken();

}  // namespace morla::protocol::fuzz
