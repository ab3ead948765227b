#include "trust/program_grammar.h"

#include <algorithm>

namespace kiv {

using sh::ShellWord;

namespace {

bool takes_value(OptionRole r) { return r != OptionRole::flag; }

// How much an option may do, for an abbreviation naming several.
int rank(OptionRole r) {
  switch (r) {
    case OptionRole::flag: return 0;
    case OptionRole::value: return 1;
    case OptionRole::reads: return 2;
    case OptionRole::folder: return 3;
    case OptionRole::writes: return 4;
    case OptionRole::runs: return 5;
  }
  return 5;
}

// The row of the long option `name` (without "--"): an exact name, else
// with abbreviations a unique prefix of one. `full` gets the full name.
const OptionRow* long_row(const ProgramGrammar& g, std::string_view name, std::string_view& full) {
  const OptionRow* found = nullptr;
  std::string_view found_name;
  bool ambiguous = false;
  for (const auto& row : g.rows) {
    std::string_view list = row.longs;
    while (!list.empty()) {
      size_t end = list.find(' ');
      std::string_view n = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      if (n.empty()) continue;
      if (n == name) {
        full = n;
        return &row;
      }
      if (g.abbreviations && name.size() >= 1 && n.starts_with(name)) {
        if (found && found_name != n) ambiguous = true;
        found = &row;
        found_name = n;
      }
    }
  }
  if (!found) return nullptr;
  if (ambiguous) {
    // The program refuses an ambiguous abbreviation; read it as the
    // strongest of the options it may name.
    const OptionRow* strongest = nullptr;
    for (const auto& row : g.rows) {
      std::string_view list = row.longs;
      bool names = false;
      while (!list.empty() && !names) {
        size_t end = list.find(' ');
        names = list.substr(0, end).starts_with(name);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      }
      if (names && (!strongest || rank(row.role) > rank(strongest->role))) strongest = &row;
    }
    full = name;
    return strongest;
  }
  full = found_name;
  return found;
}

const OptionRow* short_row(const ProgramGrammar& g, char c) {
  for (const auto& row : g.rows)
    if (row.shorts.find(c) != std::string_view::npos) return &row;
  return nullptr;
}

}  // namespace

std::vector<ReadWord> walk_words(const ProgramGrammar& g, const std::vector<ShellWord>& words, size_t from) {
  std::vector<ReadWord> out;
  bool options = true;
  for (size_t i = from; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) {
      out.push_back({ReadWord::Kind::unknown, i, 0, {}, OptionRole::flag, std::nullopt, &w});
      continue;
    }
    const std::string& t = w.text;
    if (!options || t.size() < 2 || t[0] != '-') {
      out.push_back({ReadWord::Kind::operand, i, 0, {}, OptionRole::flag, std::nullopt, &w});
      if (!g.options_after_operands) options = false;
      continue;
    }
    if (t == "--") {
      options = false;
      continue;
    }
    if (t[1] == '-') {
      size_t eq = t.find('=');
      std::string_view name = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::string_view full = name;
      const OptionRow* row = long_row(g, name, full);
      ReadWord r{ReadWord::Kind::option, i, 0, full, row ? row->role : OptionRole::flag, std::nullopt, &w};
      if (row && takes_value(row->role)) {
        if (eq != std::string::npos) {
          r.value = ShellWord{t.substr(eq + 1), true, true};
        } else if (i + 1 < words.size()) {
          r.value = words[++i];
          r.at = i;
        } else {
          r.value = ShellWord{"", true, true};
        }
      }
      out.push_back(std::move(r));
      continue;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      const OptionRow* row = short_row(g, t[k]);
      ReadWord r{ReadWord::Kind::option, i, t[k], {}, row ? row->role : OptionRole::flag, std::nullopt, &w};
      if (row && takes_value(row->role)) {
        if (k + 1 < t.size()) {
          r.value = ShellWord{t.substr(k + 1), true, true};
        } else if (i + 1 < words.size()) {
          r.value = words[++i];
          r.at = i;
        } else {
          r.value = ShellWord{"", true, true};
        }
        out.push_back(std::move(r));
        break;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<ShellWord> option_values(const std::vector<ReadWord>& read, OptionRole role) {
  std::vector<ShellWord> out;
  for (const auto& r : read)
    if (r.kind == ReadWord::Kind::option && r.role == role && r.value) out.push_back(*r.value);
  return out;
}

std::vector<const ShellWord*> operand_words(const std::vector<ReadWord>& read) {
  std::vector<const ShellWord*> out;
  for (const auto& r : read)
    if (r.kind != ReadWord::Kind::option) out.push_back(r.word);
  return out;
}

bool has_option(const std::vector<ReadWord>& read, char letter, std::string_view name) {
  return std::any_of(read.begin(), read.end(), [&](const ReadWord& r) {
    return r.kind == ReadWord::Kind::option && ((letter && r.letter == letter) || (!name.empty() && r.name == name));
  });
}

bool has_role(const std::vector<ReadWord>& read, OptionRole role) {
  return std::any_of(read.begin(), read.end(), [&](const ReadWord& r) {
    return r.kind == ReadWord::Kind::unknown || (r.kind == ReadWord::Kind::option && r.role == role);
  });
}

bool sqlite3_option_takes_value(std::string_view name) {
  static constexpr std::string_view kTaking[] = {"cmd",  "init", "separator", "newline",  "nullvalue", "vfs",
                                                 "mmap", "heap", "lookaside", "maxsize", "pagecache", "escape"};
  return std::find(std::begin(kTaking), std::end(kTaking), name) != std::end(kTaking);
}

}  // namespace kiv
