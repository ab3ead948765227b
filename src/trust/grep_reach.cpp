#include "trust/grep_reach.h"

#include <fnmatch.h>

#include <cstdlib>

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

std::string SearchView::key() const {
  std::string k = std::string(skips_hidden ? "h" : "-") + (honours_ignores ? "i" : "-");
  for (const auto& g : globs) k += "\x01" + std::to_string(static_cast<int>(g.kind)) + g.glob;
  return k;
}

namespace {

// rg: hidden names and ignored files are left out unless an option reads
// them; any word only known at run time may be such an option.
// A glob or a file type given on the line takes in what it matches ahead
// of the ignore files and hidden names: then nothing is left out for sure.
SearchView rg_view(const std::vector<sh::ShellWord>& words, size_t from) {
  // Options read from the file the environment names.
  if (const char* config = std::getenv("RIPGREP_CONFIG_PATH"); config && *config) return {};
  SearchView v;
  v.skips_hidden = true;
  v.honours_ignores = true;
  int unrestricted = 0;
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].known) return {};
    const std::string& w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w[1] == '-') {
      std::string_view name = std::string_view(w).substr(0, w.find('='));
      if (name == "--hidden") v.skips_hidden = false;
      if (name.starts_with("--no-ignore")) v.honours_ignores = false;
      if (name == "--unrestricted") ++unrestricted;
      if (name == "--glob" || name == "--iglob" || name.starts_with("--type")) return {};
      continue;
    }
    // A letter of a value ("-j -uu") counts too: it only reads more.
    for (char c : std::string_view(w).substr(1)) {
      if (c == 'u') ++unrestricted;
      if (c == '.') v.skips_hidden = false;
      if (c == 'g' || c == 't') return {};
    }
  }
  if (unrestricted >= 1) v.honours_ignores = false;
  if (unrestricted >= 2) v.skips_hidden = false;
  return v;
}

// grep -r: --include, --exclude and --exclude-dir, "=" or apart.
SearchView grep_view(const std::vector<sh::ShellWord>& words, size_t from) {
  SearchView v;
  const ReadOnlyProgram* grep = nullptr;
  for (const auto& p : readonly_programs())
    if (p.entry == "grep") grep = &p;
  if (!grep) return v;
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].known) continue;
    const std::string& w = words[i].text;
    if (w == "--") break;
    if (!w.starts_with("--")) continue;
    size_t eq = w.find('=');
    std::optional<std::string> name = resolve_long_option(*grep, std::string_view(w).substr(0, eq));
    if (!name) continue;
    std::optional<SearchView::Glob::Kind> kind;
    if (*name == "--include") kind = SearchView::Glob::Kind::include;
    if (*name == "--exclude") kind = SearchView::Glob::Kind::exclude;
    if (*name == "--exclude-dir") kind = SearchView::Glob::Kind::exclude_dir;
    if (!kind) continue;
    if (eq != std::string::npos) {
      v.globs.push_back({*kind, w.substr(eq + 1)});
    } else if (i + 1 < words.size()) {
      // A value only known at run time leaves out what it may: nothing sure.
      if (words[i + 1].known) v.globs.push_back({*kind, words[i + 1].text});
      ++i;
    }
  }
  return v;
}

}  // namespace

SearchView search_view(std::string_view program, const std::vector<sh::ShellWord>& words, size_t from) {
  if (program == "rg") return rg_view(words, from);
  if (program == "grep") return grep_view(words, from);
  return {};
}

bool grep_globs_skip(const SearchView& view, std::string_view name, bool folder) {
  // The last glob matching decides; with none matching, a file is left out
  // when the first file glob given is an --include.
  using K = SearchView::Glob::Kind;
  std::string n(name);
  std::optional<K> first, last;
  for (const auto& g : view.globs) {
    if ((g.kind == K::exclude_dir) != folder) continue;
    if (!first) first = g.kind;
    if (::fnmatch(g.glob.c_str(), n.c_str(), 0) == 0) last = g.kind;
  }
  if (last) return *last != K::include;
  return !folder && first == K::include;
}

}  // namespace kiv
