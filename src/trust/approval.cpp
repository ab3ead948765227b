/*
 * Maps one typed approval line to an answer by matching its trimmed, lower-cased text against
 * fixed words; is_yes_answer narrows the three-way answer to yes or not yes.
 */
#include "trust/approval.h"

#include <string>

#include "base/utf8.h"

namespace kiv {

ApprovalAnswer parse_approval_answer(std::string_view line) {
  std::string answer = utf8::to_lower(utf8::trim(line));
  if (answer == "y" || answer == "yes" || answer == "是") return ApprovalAnswer::yes;
  if (answer == "a" || answer == "always") return ApprovalAnswer::always;
  return ApprovalAnswer::no;
}

bool is_yes_answer(std::string_view line) {
  return parse_approval_answer(line) == ApprovalAnswer::yes;
}

}  // namespace kiv
