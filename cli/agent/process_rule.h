#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morla::agent {

// One command-line rule: the process name and an optional keyword that the
// command line must contain.
struct NameRule {
  std::string process_name;
  std::string arg_keyword;
};

// Decides which processes a scan reports.
//
// A process is selected when its id is one of `pids`, or when a command-line
// rule matches it: the process name equals the rule's name and, when the rule
// has a keyword, the command line contains the keyword. A rule with an empty
// name and a keyword matches every process whose command line holds the keyword;
// a rule with neither selects nothing. Without any pids and rules every process
// is selected.
class ProcessSelector {
 public:
  ProcessSelector(std::vector<std::int32_t> pids, std::vector<NameRule> rules);

  bool SelectsAll() const { return select_all_; }
  // Only process ids were given: the scan reads those processes and lists nothing.
  bool PidsOnly() const { return !select_all_ && rules_.empty(); }
  // The distinct positive process ids, in the order given.
  const std::vector<std::int32_t>& Pids() const { return pids_; }

  bool SelectedByPid(std::int32_t pid) const;

  // Whether some rule could match a process whose kernel name `comm` was cut to
  // its 15-byte limit, so that the full name must be read from the command line.
  bool NeedsFullName(std::string_view comm) const;

  // Whether a rule matches a process named `name`. `cmdline()` returns the
  // joined command line; it is called at most once, only when a keyword has to
  // be looked for.
  template <class CmdlineFn>
  bool MatchesRules(std::string_view name, CmdlineFn&& cmdline) const {
    bool have_cmdline = false;
    std::string_view line;
    for (const auto& rule : rules_) {
      if (rule.process_name.empty() ? rule.arg_keyword.empty() : rule.process_name != name) {
        continue;
      }
      if (rule.arg_keyword.empty()) return true;
      if (!have_cmdline) {
        line = cmdline();
        have_cmdline = true;
      }
      if (line.find(rule.arg_keyword) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::int32_t> pids_;
  std::vector<std::int32_t> sorted_pids_;
  std::vector<NameRule> rules_;
  bool select_all_ = false;
};

}  // namespace morla::agent
