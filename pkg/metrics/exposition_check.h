#pragma once

#include <string>
#include <string_view>

namespace morla::metrics {

// Checks a page in the Prometheus text exposition format (0.0.4) strictly:
// every line is a HELP, TYPE or other comment, or a sample with a valid name,
// labels and value; HELP and TYPE come once per metric, before its samples;
// the samples of one metric are together and no series repeats; a histogram's
// buckets are in order, cumulative, end in le="+Inf" and match its _count,
// with _sum and _count present; counters are named with "_total". Returns the
// first problem with its line number, or an empty text.
std::string CheckExposition(std::string_view page);

}  // namespace morla::metrics
