#include "trust/grep_reach.h"

#include <optional>
#include <string>

#include "trust/program_options.h"
#include "trust/readonly_options.h"

namespace kiv {

bool grep_directories_value_recurses(std::string_view value) {
  auto abbreviates = [&](std::string_view full, size_t min) {
    return value.size() >= min && full.substr(0, value.size()) == value;
  };
  return !(abbreviates("read", 3) || abbreviates("skip", 1));
}

bool grep_words_recurse(const std::vector<sh::ShellWord>& words, size_t from) {
  const ReadOnlyProgram* grep = nullptr;
  for (const auto& p : readonly_programs())
    if (p.entry == "grep") grep = &p;
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].known) return true;
    const std::string& w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w[1] == '-') {
      size_t eq = w.find('=');
      std::optional<std::string> name = grep ? resolve_long_option(*grep, std::string_view(w).substr(0, eq))
                                             : std::nullopt;
      if (!name) return true;
      if (*name == "--recursive" || *name == "--dereference-recursive") return true;
      if (*name == "--directories") {
        if (eq != std::string::npos) {
          if (grep_directories_value_recurses(std::string_view(w).substr(eq + 1))) return true;
        } else if (i + 1 >= words.size() || !words[i + 1].known ||
                   grep_directories_value_recurses(words[++i].text)) {
          return true;
        }
      }
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      if (w[k] == 'r' || w[k] == 'R') return true;
      if (w[k] == 'd') {
        std::string_view value;
        if (k + 1 < w.size()) value = std::string_view(w).substr(k + 1);
        else if (i + 1 < words.size() && words[i + 1].known) value = words[++i].text;
        else return true;
        if (grep_directories_value_recurses(value)) return true;
        break;
      }
      // Letters that take a value end the cluster.
      if (std::string_view("ABCDefm").find(w[k]) != std::string_view::npos) {
        if (k + 1 == w.size()) ++i;
        break;
      }
    }
  }
  return false;
}

}  // namespace kiv
