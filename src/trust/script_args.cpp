#include "trust/script_args.h"

#include <cctype>

namespace kiv {

namespace {

bool at_end_of_command(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ';' || s[i] == '\n' || s[i] == '}' || s[i] == '#';
}

}  // namespace

namespace {

// Reads a sed script one command at a time, as GNU sed parses it.
class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s), n_(s.size()) {}

  ScriptEffects read() {
    while (i_ < n_) {
      while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == ';' || s_[i_] == '\n')) ++i_;
      if (i_ >= n_) break;
      if (s_[i_] == '#') {
        rest_of_line();
        continue;
      }
      if (!addresses()) return everything();
      blanks();
      while (i_ < n_ && s_[i_] == '!') {
        ++i_;
        blanks();
      }
      if (i_ >= n_ || !command(s_[i_++])) return everything();
      blanks();
      if (!at_end_of_command(s_, i_)) return everything();
    }
    return e_;
  }

 private:
  ScriptEffects everything() {
    e_.runs = e_.files = e_.unknown_command = true;
    return e_;
  }
  void blanks() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void digits() {
    while (i_ < n_ && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Past the next unescaped `d`, as sed reads a regular expression or a
  // replacement (brackets do not hide the delimiter).
  bool delimited(char d) {
    while (i_ < n_) {
      if (s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == d) return true;
    }
    return false;
  }
  std::string_view rest_of_line() {
    size_t start = i_;
    while (i_ < n_ && s_[i_] != '\n') ++i_;
    return s_.substr(start, i_ - start);
  }

  // Up to two addresses ("1", "$", "/re/I", "\%re%", "first~step",
  // "addr,+N"); false for a regular expression not closed.
  bool addresses() {
    for (int a = 0; a < 2; ++a) {
      if (std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        digits();
        if (i_ < n_ && s_[i_] == '~') {
          ++i_;
          digits();
        }
      } else if (s_[i_] == '$') {
        ++i_;
      } else if (s_[i_] == '/' || s_[i_] == '\\') {
        char d = '/';
        if (s_[i_] == '\\') {
          if (++i_ >= n_) return false;
          d = s_[i_];
        }
        ++i_;
        if (!delimited(d)) return false;
        while (i_ < n_ && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
      } else if (a == 1 && (s_[i_] == '+' || s_[i_] == '~')) {
        ++i_;
        digits();
      } else {
        return true;
      }
      blanks();
      if (a == 0 && i_ < n_ && s_[i_] == ',') {
        ++i_;
        blanks();
        if (i_ >= n_) return false;
        continue;
      }
      return true;
    }
    return true;
  }

  // One command letter and what follows it; false for a command not known.
  bool command(char c) {
    switch (c) {
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h':
      case 'H': case 'n': case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        return true;
      case 'l': case 'L': case 'q': case 'Q':
        blanks();
        digits();
        return true;
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i_ < n_ && s_[i_] != ';' && s_[i_] != '\n') ++i_;
        return true;
      case 'a': case 'i': case 'c':
        // Text to the end of the line; a line ending in "\" goes on.
        for (;;) {
          std::string_view line = rest_of_line();
          if (line.empty() || line.back() != '\\' || i_ >= n_) break;
          ++i_;
        }
        return true;
      case 'e': {
        e_.runs = true;
        blanks();
        std::string_view cmd = rest_of_line();
        if (cmd.empty()) e_.unknown_command = true;  // runs the pattern space
        else e_.commands.emplace_back(cmd);
        return true;
      }
      case 'r': case 'R': case 'w': case 'W':
        e_.files = true;
        rest_of_line();
        return true;
      case 's': return substitution();
      case 'y': {
        if (i_ >= n_ || s_[i_] == '\n' || s_[i_] == '\\') return false;
        char d = s_[i_++];
        return delimited(d) && delimited(d);
      }
      default: return false;
    }
  }

  // "s/re/replacement/flags": the flag e runs the pattern space, w writes.
  bool substitution() {
    if (i_ >= n_ || s_[i_] == '\n' || s_[i_] == '\\') return false;
    char d = s_[i_++];
    if (!delimited(d) || !delimited(d)) return false;
    while (i_ < n_) {
      char f = s_[i_];
      if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
          std::isdigit(static_cast<unsigned char>(f))) {
        ++i_;
      } else if (f == 'e') {
        e_.runs = e_.unknown_command = true;  // runs the pattern space
        ++i_;
      } else if (f == 'w') {
        e_.files = true;
        rest_of_line();
      } else {
        break;
      }
    }
    return true;
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
  ScriptEffects e_;
};

}  // namespace

ScriptEffects sed_script_effects(std::string_view s) { return SedReader(s).read(); }

namespace {

bool awk_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the name at `at` of `code` stands alone (not part of a longer name).
bool awk_word_at(std::string_view code, size_t at, std::string_view name) {
  if (code.substr(at, name.size()) != name) return false;
  if (at > 0 && awk_name_char(code[at - 1])) return false;
  size_t end = at + name.size();
  return end >= code.size() || !awk_name_char(code[end]);
}

// Whether a ">" of the program redirects output: only after print or
// printf, up to the end of that statement. Elsewhere it compares.
bool awk_redirects_output(std::string_view code) {
  bool printing = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';' || c == '\n' || c == '}' || c == '{') printing = false;
    if (awk_word_at(code, i, "print") || awk_word_at(code, i, "printf")) printing = true;
    if (c == '>' && printing) return true;
  }
  return false;
}

// The name of the function whose argument list the "(" or "," at `at`
// belongs to; empty when there is none.
std::string_view awk_enclosing_call(std::string_view code, size_t at) {
  int depth = 0;
  for (size_t k = at + 1; k-- > 0;) {
    if (code[k] == ')') ++depth;
    else if (code[k] == '(' && depth-- == 0) {
      size_t end = k;
      while (end > 0 && (code[end - 1] == ' ' || code[end - 1] == '\t')) --end;
      size_t start = end;
      while (start > 0 && awk_name_char(code[start - 1])) --start;
      return code.substr(start, end - start);
    }
  }
  return {};
}

// Whether the program may change ARGV or ARGC, the list of files awk goes
// on to open: an assignment, an increment, a deletion, or the array handed
// to a function (split, sub, getline ...). Reading them is harmless. gawk's
// SYMTAB reaches every variable by name.
bool awk_changes_arguments(std::string_view code) {
  for (size_t i = 0; i < code.size(); ++i) {
    if (awk_word_at(code, i, "SYMTAB")) return true;
    bool argv = awk_word_at(code, i, "ARGV");
    if (!argv && !awk_word_at(code, i, "ARGC")) continue;
    // What stands before it.
    size_t b = i;
    while (b > 0 && (code[b - 1] == ' ' || code[b - 1] == '\t')) --b;
    // An argument: the whole array goes by reference; an element or ARGC
    // only changes as the target of sub or gsub.
    if (b > 0 && (code[b - 1] == '(' || code[b - 1] == ',')) {
      size_t k = i + 4;
      while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
      if (argv && (k >= code.size() || code[k] != '[')) return true;
      std::string_view call = awk_enclosing_call(code, b - 1);
      if (call == "sub" || call == "gsub") return true;
    }
    if (b >= 2 && (code.substr(b - 2, 2) == "++" || code.substr(b - 2, 2) == "--")) return true;
    for (std::string_view w : {"delete", "getline"})
      if (b >= w.size() && awk_word_at(code, b - w.size(), w)) return true;
    // What follows it: a subscript, then an assignment operator.
    size_t k = i + 4;
    while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
    if (argv && k < code.size() && code[k] == '[') {
      int depth = 0;
      for (; k < code.size(); ++k) {
        if (code[k] == '[') ++depth;
        else if (code[k] == ']' && --depth == 0) break;
      }
      if (k >= code.size()) return true;
      ++k;
      while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
    }
    if (k >= code.size()) continue;
    std::string_view rest = code.substr(k, 2);
    if (rest == "++" || rest == "--") return true;
    if (code[k] == '=' && rest != "==") return true;
    if (rest.size() == 2 && rest[1] == '=' && std::string_view("+-*/%^").find(rest[0]) != std::string_view::npos)
      return true;
    if (code.substr(k, 3) == "**=") return true;
  }
  return false;
}

}  // namespace

ScriptEffects awk_program_effects(std::string_view p) {
  ScriptEffects e;
  // The program without its string literals and with "||" (or) dropped.
  std::string code;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '"') {
      for (++i; i < p.size() && p[i] != '"'; ++i)
        if (p[i] == '\\') ++i;
      code += " \"\" ";
      continue;
    }
    if (p[i] == '|' && i + 1 < p.size() && p[i + 1] == '|') {
      ++i;
      code += "  ";
      continue;
    }
    code += p[i];
  }
  if (code.find("system") != std::string::npos || code.find('|') != std::string::npos ||
      code.find('@') != std::string::npos) {
    e.runs = e.unknown_command = true;
  }
  if (awk_redirects_output(code) || awk_changes_arguments(code) ||
      (code.find("getline") != std::string::npos && code.find('<') != std::string::npos))
    e.files = true;
  return e;
}

namespace {

// Reads the options of a sed or awk line. `value_letters`: short options
// taking a value; `script_letters`: those whose value is a script;
// `file_letters`: those reading a script or module file.
ScriptWords script_words(const std::vector<sh::ShellWord>& words, std::string_view value_letters,
                         std::string_view script_letters, std::string_view file_letters,
                         std::initializer_list<std::string_view> script_longs,
                         std::initializer_list<std::string_view> file_longs,
                         std::initializer_list<std::string_view> value_longs) {
  ScriptWords r;
  auto long_is = [](std::string_view opt, std::initializer_list<std::string_view> names) {
    opt = opt.substr(0, opt.find('='));
    for (auto n : names)
      if (opt.size() >= 3 && n.substr(0, opt.size()) == opt) return true;
    return false;
  };
  bool script_given = false;
  size_t first_operand = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (!w.known) {
      r.unknown = true;
      continue;
    }
    const std::string& t = w.text;
    if (t == "--") {
      if (i + 1 < words.size() && !first_operand) first_operand = i + 1;
      break;
    }
    if (t.size() > 2 && t[0] == '-' && t[1] == '-') {
      bool attached = t.find('=') != std::string::npos;
      if (long_is(t, script_longs)) {
        script_given = true;
        if (attached) r.scripts.push_back({i, t.substr(t.find('=') + 1)});
        else if (++i < words.size()) r.scripts.push_back({i, words[i].text});
      } else if (long_is(t, file_longs)) {
        script_given = true;
        r.from_file = i;
        if (!attached) ++i;
      } else if (long_is(t, value_longs) && !attached) {
        ++i;
      }
      continue;
    }
    if (t.size() > 1 && t[0] == '-') {
      for (size_t k = 1; k < t.size(); ++k) {
        char c = t[k];
        if (value_letters.find(c) == std::string_view::npos) continue;
        bool attached = k + 1 < t.size();
        if (file_letters.find(c) != std::string_view::npos) {
          script_given = true;
          r.from_file = i;
        } else if (script_letters.find(c) != std::string_view::npos) {
          script_given = true;
          if (attached) r.scripts.push_back({i, t.substr(k + 1)});
          else if (i + 1 < words.size()) r.scripts.push_back({i + 1, words[i + 1].text});
        }
        if (!attached) ++i;
        break;
      }
      continue;
    }
    if (!first_operand) first_operand = i;
  }
  if (!script_given && first_operand && first_operand < words.size())
    r.scripts.push_back({first_operand, words[first_operand].text});
  return r;
}

}  // namespace

ScriptWords sed_script_words(const std::vector<sh::ShellWord>& words) {
  return script_words(words, "efl", "e", "f", {"--expression"}, {"--file"}, {"--line-length"});
}

ScriptWords awk_program_words(const std::vector<sh::ShellWord>& words) {
  return script_words(words, "efivlFE", "e", "fiElE", {"--source"}, {"--file", "--include", "--load", "--exec"},
                      {"--assign", "--field-separator"});
}

bool is_awk(std::string_view program) {
  return program == "awk" || program == "gawk" || program == "mawk" || program == "nawk";
}

namespace {

std::string_view base_name(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Whether `word` ("--name" or "--name=value") is `name` or a shortening of
// it, as getopt_long, nopt and argparse accept.
bool long_names(std::string_view word, std::string_view name) {
  std::string_view opt = word.substr(0, word.find('='));
  return opt.size() >= 3 && opt.substr(0, 2) == "--" && name.substr(0, opt.size()) == opt;
}

// The options of one program whose words a rule must spell out.
struct RunnerOptions {
  std::initializer_list<std::string_view> longs;  // with "--"
  std::string_view shorts;                        // letters, each taking a value
  std::string_view value_shorts;                  // other letters taking a value
  std::initializer_list<std::string_view> value_longs;  // other long options taking a separate value
};

// Reads the options among words [from, end) and records the index of every
// word that belongs to one of `o` (and of its value), and of every word
// only known at run time. Operands (words not beginning with "-") are
// handed to `operand`, which records what it wants; after "--" only
// operands follow.
template <typename Operand>
void scan_runner_words(const std::vector<sh::ShellWord>& words, size_t from, const RunnerOptions& o,
                       size_t& last, Operand operand) {
  bool options = true;
  for (size_t i = from; i < words.size(); ++i) {
    const sh::ShellWord& w = words[i];
    if (!w.known) {
      last = i;
      continue;
    }
    const std::string& t = w.text;
    if (!options || t.size() < 2 || t[0] != '-') {
      operand(i, t);
      continue;
    }
    if (t == "--") {
      options = false;
      continue;
    }
    if (t[1] == '-') {
      bool attached = t.find('=') != std::string::npos;
      bool marked = false;
      for (auto name : o.longs) marked = marked || long_names(t, name);
      if (marked) {
        last = i;
        if (!attached && i + 1 < words.size()) last = ++i;
        continue;
      }
      bool takes = false;
      for (auto name : o.value_longs) takes = takes || long_names(t, name);
      if (takes && !attached) ++i;
      continue;
    }
    for (size_t k = 1; k < t.size(); ++k) {
      bool marked = o.shorts.find(t[k]) != std::string_view::npos;
      if (!marked && o.value_shorts.find(t[k]) == std::string_view::npos) continue;
      if (marked) last = i;
      if (k + 1 == t.size() && i + 1 < words.size()) {
        ++i;
        if (marked) last = i;
      }
      break;
    }
  }
}

bool is_python(std::string_view p) {
  if (p == "python" || p == "python3") return true;
  if (p.substr(0, 7) != "python3" || p.size() < 9 || p[7] != '.') return false;
  for (size_t i = 8; i < p.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Where pytest's own words begin on a line starting python: after
// "-m pytest"; 0 when the line runs no pytest that the line shows (a rule
// naming pytest matches only known words).
size_t pytest_words_at(const std::vector<sh::ShellWord>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].known) return 0;
    const std::string& t = words[i].text;
    std::string_view module;
    size_t next = i + 1;
    if (t == "-m") {
      if (i + 1 >= words.size() || !words[i + 1].known) return 0;
      module = words[i + 1].text;
      next = i + 2;
    } else if (t.size() > 2 && t[0] == '-' && t[1] == 'm') {
      module = std::string_view(t).substr(2);
    } else if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
      // Python's own options; -c, -m and a script end them.
      if (t.find('c') != std::string::npos) return 0;
      if (t == "-X" || t == "-W") ++i;
      continue;
    } else {
      return 0;  // a script
    }
    return module == "pytest" || module == "py.test" ? next : 0;
  }
  return 0;
}

}  // namespace

size_t last_word_to_spell_out(const std::vector<sh::ShellWord>& words) {
  if (words.empty() || !words[0].known) return 0;
  std::string_view program = base_name(words[0].text);
  size_t last = 0;
  if (program == "make" || program == "gmake") {
    // Overrides naming the shell or make's own options, and any whose
    // value expands when make reads it ("X=$(shell ...)", "X!=cmd").
    auto operand = [&](size_t i, const std::string& t) {
      size_t eq = t.find('=');
      if (eq == std::string::npos || eq == 0) return;
      std::string_view name = std::string_view(t).substr(0, eq);
      if (name.back() == '!' || t.find_first_of("$`", eq) != std::string::npos) {
        last = i;
        return;
      }
      while (!name.empty() && (name.back() == ':' || name.back() == '+' || name.back() == '?' || name.back() == ' '))
        name.remove_suffix(1);
      for (std::string_view v : {"SHELL", ".SHELLFLAGS", "MAKEFLAGS", "MFLAGS", "MAKEFILES", "MAKE", "MAKESHELL"})
        if (name == v) last = i;
    };
    // "--" ends make's options, not its overrides.
    scan_runner_words(words, 1,
                      {{"--eval", "--file", "--makefile", "--directory"},
                       "fCE",
                       "IoW",
                       {"--include-dir", "--old-file", "--assume-old", "--what-if", "--new-file", "--assume-new"}},
                      last, operand);
    return last;
  }
  size_t pytest = 0;
  if (program == "pytest" || program == "py.test") pytest = 1;
  else if (is_python(program)) pytest = pytest_words_at(words);
  if (pytest && pytest < words.size()) {
    scan_runner_words(words, pytest,
                      {{"--basetemp", "--junitxml", "--junit-xml", "--log-file", "--debug", "--config-file",
                        "--inifile", "--override-ini", "--rootdir", "--confcutdir", "--pastebin", "--result-log",
                        "--resultlog", "--report-log", "--cache-dir"},
                       "pco",
                       "kmrWn",
                       {"--maxfail", "--deselect", "--ignore", "--ignore-glob", "--tb", "--durations", "--log-level",
                        "--import-mode", "--capture", "--color"}},
                      last, [](size_t, const std::string&) {});
    return last;
  }
  if (program == "npm") {
    scan_runner_words(words, 1,
                      {{"--script-shell", "--prefix", "--userconfig", "--globalconfig", "--node-options", "--shell",
                        "--call", "--init-module", "--git"},
                       "Cc",
                       "",
                       {"--workspace", "--loglevel", "--registry", "--tag", "--omit", "--include", "--access"}},
                      last, [](size_t, const std::string&) {});
    return last;
  }
  if (program == "date") {
    // An operand that is not "+FORMAT" sets the clock.
    scan_runner_words(words, 1, {{}, "", "dfr", {"--date", "--file", "--reference"}}, last,
                      [&](size_t i, const std::string& t) {
                        if (t.empty() || t[0] != '+') last = i;
                      });
    return last;
  }
  if (program == "hostname") {
    // An operand sets the name.
    scan_runner_words(words, 1, {{}, "", "", {}}, last, [&](size_t i, const std::string&) { last = i; });
    return last;
  }
  return 0;
}

}  // namespace kiv
