// One skill read from a SKILL.md file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv {

struct SkillDoc {
  std::string name;  // never empty
  std::string description;
  std::string body;
  std::filesystem::path dir;  // empty for a skill read from a single file
  std::vector<std::string> allowed_tools;
  bool operator==(const SkillDoc&) const = default;
};

}  // namespace kiv
