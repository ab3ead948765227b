// The shell-command splitter and the permission decision: no crash, no hang,
// and the same answer twice for any command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/sh/bash_split.h"
#include "trust/decision.h"
#include "trust/rules.h"

namespace {

const kiv::RuleSet& rules() {
  static const kiv::RuleSet set =
      kiv::build_rule_sets("/proj", kiv::PermissionMode::default_, {"Bash(git status)", "Bash(npm test:*)"},
                           {"Bash(git push:*)"}, {"Bash(rm -rf:*)", "Read(./.env)"})
          .rules;
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  auto first = kiv::sh::split_bash_command(command);
  if (kiv::sh::split_bash_command(command) != first) std::abort();
  kiv::PermissionDecision a = kiv::decide_permission(rules(), kiv::ActionKind::bash, command);
  kiv::PermissionDecision b = kiv::decide_permission(rules(), kiv::ActionKind::bash, command);
  if (a.verdict != b.verdict || a.reason != b.reason || a.segments != b.segments) std::abort();
  return 0;
}
