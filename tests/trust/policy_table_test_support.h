// A project for verdict tables: the project "app" with src/main.rs and a
// .env lies in a temporary folder, next to a folder "outside". Rule texts
// and targets may name "{root}" (the project) and "{top}" (the folder
// holding it); both are filled in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "trust/decision.h"

namespace kiv::test {

// The machine's and the user's git configuration stay out of the verdicts.
class PolicyProject : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = std::filesystem::canonical(tmp_.path()).string();
    root_ = top_ + "/app";
    std::filesystem::create_directories(root_ + "/src");
    std::filesystem::create_directories(top_ + "/outside");
    write_file(root_ + "/src/main.rs", "fn main() {}\n");
    write_file(root_ + "/.env", "KEY=1\n");
  }

  std::string fill(std::string s) const {
    for (size_t pos; (pos = s.find("{root}")) != std::string::npos;) s.replace(pos, 6, root_);
    for (size_t pos; (pos = s.find("{top}")) != std::string::npos;) s.replace(pos, 5, top_);
    return s;
  }

  // The project's rules in `mode`; a rule that does not build fails the
  // test, named by `what`.
  RuleSet rules(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                PermissionMode mode = PermissionMode::default_, std::string_view what = {}) const {
    RuleSet set;
    set.project_root = root_;
    set.mode = mode;
    std::vector<std::string> filled_allow, filled_deny;
    for (const auto& t : allow) filled_allow.push_back(fill(t));
    for (const auto& t : deny) filled_deny.push_back(fill(t));
    EXPECT_TRUE(build_rule_sets(set, filled_allow, {}, filled_deny).empty()) << what;
    return set;
  }

  PermissionDecision decision(ActionKind kind, const std::string& target, const std::vector<std::string>& allow,
                              const std::vector<std::string>& deny, PermissionMode mode) const {
    return decide_permission(rules(allow, deny, mode, target), kind, fill(target));
  }

  TempDir tmp_;
  std::string top_, root_;

 private:
  NoMachineGitConfig git_config_;
};

}  // namespace kiv::test
