// The static safe list: a command runs without asking when its program is
// on the list, every option it uses is in the program's read-only table,
// and every file it reads lies inside the project.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "trust/policy_context.h"

namespace kiv {

enum class SafeListVerdict {
  allowed,
  refused,
  reads_outside,       // refused for reading a file outside the project
  reads_secret,        // refused for reading a file of the user's secrets
  repository_reaches,  // a git read the repository's configuration makes reach out
  repository_runs,     // a git read starting a program, where it would not run contained
};
SafeListVerdict safe_list_verdict(PolicyContext& ctx, const sh::CommandSegment& seg);

// The files and folders a search by grep or rg (`program`) with `words`
// (from `first` on) reads, as the safe list reads them: the pattern unless
// an option gives it, option values skipped, "." when no path is named.
// Nothing when the words cannot be read so (an option not in the program's
// read-only table, a word only known at run time).
std::optional<std::vector<sh::ShellWord>> search_roots(std::string_view program,
                                                       const std::vector<sh::ShellWord>& words, size_t first);

// Whether the segment runs a listed program whose operands are texts it
// prints or looks up (echo, basename, which), not files.
bool operands_are_texts(const sh::CommandSegment& seg);

// Whether `program` is the first word of a safe-list entry.
bool on_safe_list(std::string_view program);

}  // namespace kiv
