#include "trust/script_args.h"

#include <cctype>

namespace kiv {

namespace {

bool at_end_of_command(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ';' || s[i] == '\n' || s[i] == '}' || s[i] == '#';
}

}  // namespace

ScriptEffects sed_script_effects(std::string_view s) {
  ScriptEffects e;
  const size_t n = s.size();
  size_t i = 0;
  auto everything = [&] {
    e.runs = e.files = e.unknown_command = true;
    return e;
  };
  auto blanks = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto digits = [&] {
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Past the next unescaped `d`, as sed reads a regular expression or a
  // replacement (brackets do not hide the delimiter).
  auto delimited = [&](char d) {
    while (i < n) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i++] == d) return true;
    }
    return false;
  };
  auto rest_of_line = [&] {
    size_t start = i;
    while (i < n && s[i] != '\n') ++i;
    return s.substr(start, i - start);
  };
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == ';' || s[i] == '\n')) ++i;
    if (i >= n) break;
    if (s[i] == '#') {
      rest_of_line();
      continue;
    }
    for (int a = 0; a < 2; ++a) {
      if (std::isdigit(static_cast<unsigned char>(s[i]))) {
        digits();
        if (i < n && s[i] == '~') {
          ++i;
          digits();
        }
      } else if (s[i] == '$') {
        ++i;
      } else if (s[i] == '/' || s[i] == '\\') {
        char d = '/';
        if (s[i] == '\\') {
          if (++i >= n) return everything();
          d = s[i];
        }
        ++i;
        if (!delimited(d)) return everything();
        while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
      } else if (a == 1 && (s[i] == '+' || s[i] == '~')) {
        ++i;
        digits();
      } else {
        break;
      }
      blanks();
      if (a == 0 && i < n && s[i] == ',') {
        ++i;
        blanks();
        continue;
      }
      break;
    }
    blanks();
    while (i < n && s[i] == '!') {
      ++i;
      blanks();
    }
    if (i >= n) return everything();
    char c = s[i++];
    switch (c) {
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h':
      case 'H': case 'n': case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        blanks();
        digits();
        break;
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i < n && s[i] != ';' && s[i] != '\n') ++i;
        break;
      case 'a': case 'i': case 'c':
        // Text to the end of the line; a line ending in "\" goes on.
        for (;;) {
          std::string_view line = rest_of_line();
          if (line.empty() || line.back() != '\\' || i >= n) break;
          ++i;
        }
        break;
      case 'e': {
        e.runs = true;
        blanks();
        std::string_view cmd = rest_of_line();
        if (cmd.empty()) e.unknown_command = true;  // runs the pattern space
        else e.commands.emplace_back(cmd);
        break;
      }
      case 'r': case 'R': case 'w': case 'W':
        e.files = true;
        rest_of_line();
        break;
      case 's': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return everything();
        char d = s[i++];
        if (!delimited(d) || !delimited(d)) return everything();
        while (i < n) {
          char f = s[i];
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
              std::isdigit(static_cast<unsigned char>(f))) {
            ++i;
          } else if (f == 'e') {
            e.runs = e.unknown_command = true;  // runs the pattern space
            ++i;
          } else if (f == 'w') {
            e.files = true;
            rest_of_line();
          } else {
            break;
          }
        }
        break;
      }
      case 'y': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return everything();
        char d = s[i++];
        if (!delimited(d) || !delimited(d)) return everything();
        break;
      }
      default: return everything();
    }
    blanks();
    if (!at_end_of_command(s, i)) return everything();
  }
  return e;
}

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
  if (code.find('>') != std::string::npos ||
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

}  // namespace kiv
