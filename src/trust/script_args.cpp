#include "trust/script_args.h"

#include <cctype>

#include "trust/program_grammar.h"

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
    e_.runs = e_.files = e_.unknown_command = e_.writes_unknown = true;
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
  // The file name of a "w" command or flag: the rest of the line after
  // blanks ("/dev/stdout" and "/dev/stderr" are sed's own names).
  void written_file() {
    blanks();
    std::string_view name = rest_of_line();
    if (name.empty()) return;
    e_.written.emplace_back(name);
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
      case 'r': case 'R':
        e_.files = true;
        rest_of_line();
        return true;
      case 'w': case 'W':
        e_.files = true;
        written_file();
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
        ++i_;
        written_file();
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

// The files print and printf of the program `p` write: a string literal
// after ">" or ">>" is a file name; any other expression is only known at
// run time.
void awk_written_files(std::string_view p, ScriptEffects& e) {
  bool printing = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '"') {
      for (++i; i < p.size() && p[i] != '"'; ++i)
        if (p[i] == '\\') ++i;
      continue;
    }
    if (c == ';' || c == '\n' || c == '}' || c == '{') printing = false;
    if (awk_word_at(p, i, "print") || awk_word_at(p, i, "printf")) printing = true;
    if (c != '>' || !printing) continue;
    size_t k = i + 1;
    if (k < p.size() && p[k] == '>') ++k;
    while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) ++k;
    if (k >= p.size() || p[k] != '"') {
      e.writes_unknown = true;
      continue;
    }
    std::string name;
    size_t j = k + 1;
    for (; j < p.size() && p[j] != '"'; ++j) {
      if (p[j] == '\\') {
        e.writes_unknown = true;  // an escape awk reads its own way
        break;
      }
      name += p[j];
    }
    if (j >= p.size() || p[j] != '"') {
      e.writes_unknown = true;
      break;
    }
    // A concatenation after the literal builds another name.
    size_t after = j + 1;
    while (after < p.size() && (p[after] == ' ' || p[after] == '\t')) ++after;
    if (after < p.size() && p[after] != ';' && p[after] != '}' && p[after] != '\n') e.writes_unknown = true;
    else e.written.push_back(std::move(name));
    i = j;
  }
}

}  // namespace

ScriptEffects awk_program_effects(std::string_view p) {
  ScriptEffects e;
  awk_written_files(p, e);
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

// What awk's "-W" does with the value `v`: reads the program from a file
// (mawk's "exec", also abbreviated; gawk's "file=", "include=", "load=",
// "exec="; a value only known when the line runs may be one), takes it from
// the value (gawk's "source="), or neither ("interactive", "lint").
enum class WValue { file, source, other };
WValue w_value(const sh::ShellWord& v) {
  if (!v.known) return WValue::file;
  const std::string_view name = std::string_view(v.text).substr(0, v.text.find('='));
  if (name.empty()) return WValue::other;
  if (v.text.find('=') == std::string::npos) return std::string_view("exec").starts_with(name) ? WValue::file : WValue::other;
  if (name == "source") return WValue::source;
  return name == "file" || name == "include" || name == "load" || name == "exec" ? WValue::file : WValue::other;
}

// Reads the options of a sed or awk line by its grammar: options that run
// their value as a script, options that read a script or module file, and
// awk's -W, whose value says which it is.
ScriptWords script_words(const std::vector<sh::ShellWord>& words, const ProgramGrammar& g) {
  ScriptWords r;
  bool script_given = false;
  size_t first_operand = 0;
  for (const ReadWord& o : walk_words(g, words, 1)) {
    if (o.kind == ReadWord::Kind::unknown) {
      r.unknown = true;
      continue;
    }
    if (o.kind == ReadWord::Kind::operand) {
      if (!first_operand) first_operand = o.at;
      continue;
    }
    if (!o.value || o.role == OptionRole::value) continue;
    size_t at = static_cast<size_t>(o.word - words.data());
    const WValue wv = o.letter != 'W' ? WValue::file : w_value(o.missing ? sh::ShellWord{} : *o.value);
    if (wv == WValue::other) continue;  // "-W interactive", "-W lint": a value like any other
    script_given = true;
    if (wv == WValue::source) {
      r.scripts.push_back({o.at, o.value->text.substr(o.value->text.find('=') + 1)});
    } else if (o.role == OptionRole::runs) {
      if (!o.missing) r.scripts.push_back({o.at, o.value->text});
    } else {
      r.from_file = at;
      if (!o.missing) r.files.push_back(*o.value);
      // "-W exec FILE": the program is the word after the value.
      if (o.letter == 'W' && o.at + 1 < words.size()) r.files.push_back(words[o.at + 1]);
    }
  }
  if (!script_given && first_operand && first_operand < words.size())
    r.scripts.push_back({first_operand, words[first_operand].text});
  return r;
}

}  // namespace

const ProgramGrammar& sed_grammar() {
  // -i's suffix is only ever attached: "-ie" edits in place with the suffix "e".
  static const ProgramGrammar sed = {{{"e", "expression", OptionRole::runs},
                                      {"f", "file", OptionRole::reads},
                                      {"l", "line-length", OptionRole::value},
                                      {"i", "in-place", OptionRole::value, true}}};
  return sed;
}

ScriptWords sed_script_words(const std::vector<sh::ShellWord>& words) { return script_words(words, sed_grammar()); }

ScriptWords awk_program_words(const std::vector<sh::ShellWord>& words) {
  // -W: mawk's "-W exec FILE" reads the program from FILE; gawk reads
  // "-W NAME" as its long option NAME.
  static const ProgramGrammar awk = {{{"e", "source", OptionRole::runs},
                                      {"fiElW", "file include load exec", OptionRole::reads},
                                      {"vF", "assign field-separator", OptionRole::value}}};
  return script_words(words, awk);
}

bool is_awk(std::string_view program) {
  return program == "awk" || program == "gawk" || program == "mawk" || program == "nawk";
}

}  // namespace kiv
