/*
 * Prepares the pid and rule lists for a scan and answers its checks by pid and by cut name.
 */
#include "cli/agent/process_rule.h"

#include <algorithm>

#include "cli/agent/proc_stat.h"

namespace morla::agent {

ProcessSelector::ProcessSelector(std::vector<std::int32_t> pids, std::vector<NameRule> rules)
    : rules_(std::move(rules)) {
  // Decided from `pids` as given: {0, -12} leaves `pids_` empty yet must not select everything.
  select_all_ = pids.empty() && rules_.empty();
  for (std::int32_t pid : pids) {
    if (pid <= 0) continue;
    if (std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) continue;
    pids_.push_back(pid);
  }
  // A sorted copy serves the binary search, while `pids_` keeps the caller's order.
  sorted_pids_ = pids_;
  std::sort(sorted_pids_.begin(), sorted_pids_.end());
}

bool ProcessSelector::SelectedByPid(std::int32_t pid) const {
  return select_all_ || std::binary_search(sorted_pids_.begin(), sorted_pids_.end(), pid);
}

bool ProcessSelector::NeedsFullName(std::string_view comm) const {
  if (comm.size() != kCommMaxLength) return false;
  return std::any_of(rules_.begin(), rules_.end(), [&](const NameRule& r) {
    return r.process_name.size() > comm.size() && r.process_name.compare(0, comm.size(), comm) == 0;
  });
}

}  // namespace morla::agent
