// The answer kiv gives a shell line beside the one plain sh gives: for the
// tests that check a contained line answers as it would uncontained.
#pragma once

#include <filesystem>
#include <string>

#include "tools/shell.h"
#include "trust/decision.h"

namespace kiv::test {

// "asked" when the policy does not allow `line` in `dir`; otherwise "same"
// when the answer of the line run as decided is plain sh's, or how the two
// differ. `contained`, when given, tells whether the decision contained it.
inline std::string answer_beside_plain(const std::string& line, const std::filesystem::path& dir,
                                       bool* contained = nullptr) {
  RuleSet rules;
  rules.project_root = dir.string();
  PermissionDecision d = decide_permission(rules, ActionKind::bash, line);
  if (d.verdict != Verdict::allow) return "asked";
  if (contained != nullptr) *contained = d.contained;
  Containment how = !d.contained        ? Containment::none
                    : d.reads_work_tree ? Containment::read_work_tree
                                        : Containment::read_only;
  ShellResult kivs = run_shell_command(30, dir, line, ShellInput::none, how, d.grants);
  ShellResult plain = run_shell_command(30, dir, line);
  if (kivs.text == plain.text && kivs.exit_code == plain.exit_code) return "same";
  return "differs:\n--- contained\n" + kivs.text + "\n--- plain\n" + plain.text;
}

}  // namespace kiv::test
