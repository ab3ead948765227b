/*
 * Describes commands as CommandDef trees made by small builder functions and parses an argv
 * against them. Parser keeps one Level per command entered, each with its own values and
 * positional cursor; parse walks the words once, dispatching long options, short clusters,
 * subcommand names and positionals, then finish checks the last level and build hands the deepest
 * command's values to its make function. Help, version and usage errors all leave through a thrown
 * UsageError holding the ParseExit text and status, which run returns. use_color and
 * style_parser_text decide on and add terminal styling for those texts.
 */
#include "cli/arg_parser.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/process.h"
#include "base/utf8.h"

namespace kiv::cli {

const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    // Hidden aliases resolve like the name, but help and suggestions read only `name`, so aliases
    // never show.
    if (sub.name == word) return &sub;
    for (const auto& alias : sub.hidden_aliases)
      if (alias == word) return &sub;
  }
  return nullptr;
}

// ---- Builders ----------------------------------------------------------

namespace {

// What every kind of argument has: its id, its kind and its help line.
ArgDef argument(std::string id, ArgKind kind, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

}  // namespace

ArgDef positional(std::string id, std::string value_name, bool required, std::string help) {
  ArgDef a = argument(std::move(id), ArgKind::positional, std::move(help));
  a.value_name = std::move(value_name);
  a.required = required;
  return a;
}

ArgDef trailing(std::string id, std::string value_name, std::string help) {
  ArgDef a = positional(std::move(id), std::move(value_name), false, std::move(help));
  a.trailing = true;
  return a;
}

ArgDef flag(std::string id, std::string long_name, char short_name, std::string help) {
  ArgDef a = argument(std::move(id), ArgKind::flag, std::move(help));
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  return a;
}

ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgDef a = argument(std::move(id), ArgKind::option, std::move(help));
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  return a;
}

CommandDef command(std::string name, std::string about, std::function<std::any(const MatchedValues&)> make) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.make = std::move(make);
  return c;
}


std::optional<std::string> MatchedValues::one(const std::string& id) const {
  auto it = values.find(id);
  // A given flag holds one empty string, so one() returns "" for it; none means the id was never
  // given or holds no values.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> MatchedValues::list(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// ---- Help and usage texts -------------------------------------------------

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// How an argument is written in messages: "--model <MODEL>", "[LAST]".
std::string arg_display(const ArgDef& a) {
  if (a.kind == ArgKind::positional) {
    if (a.trailing) return "[" + a.value_name + "]...";
    return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  }
  std::string s = "--" + a.long_name;
  // An option whose value may be left out shows the value in brackets, e.g. "--model [<MODEL>]".
  if (a.kind == ArgKind::option) s += a.optional_value ? " [<" + a.value_name + ">]" : " <" + a.value_name + ">";
  return s;
}

}  // namespace

std::vector<const ArgDef*> options_at(const CommandDef& def, const CommandDef& root) {
  std::vector<const ArgDef*> out;
  for (const auto& a : def.args)
    if (a.kind != ArgKind::positional && !a.global) out.push_back(&a);
  for (const auto& g : root.args) {
    if (!g.global) continue;
    // A root global is hidden by a local option with the same long name, so the local one wins
    // both in lookup and in help.
    bool shadowed = std::any_of(out.begin(), out.end(), [&](const ArgDef* o) { return o->long_name == g.long_name; });
    if (!shadowed) out.push_back(&g);
  }
  return out;
}

namespace {

std::vector<const ArgDef*> positionals(const CommandDef& def) {
  std::vector<const ArgDef*> out;
  for (const auto& a : def.args)
    if (a.kind == ArgKind::positional) out.push_back(&a);
  return out;
}

// "kiv mcp add [OPTIONS] <NAME> <COMMAND> [ARGS]..." with the program's name.
std::string usage_line(const std::vector<const CommandDef*>& path, const std::string& bin) {
  std::string s = bin;
  for (size_t i = 1; i < path.size(); ++i) s += " " + path[i]->name;
  const CommandDef& def = *path.back();
  s += " [OPTIONS]";
  for (const ArgDef* p : positionals(def)) s += " " + arg_display(*p);
  // A command taking free words also shows a COMMAND slot, bracketed unless a subcommand is
  // required.
  if (def.has_subcommands() || def.free_words) s += def.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, utf8::display_width(r.first));
  for (const auto& r : rows) {
    out += "  " + r.first;
    if (!r.second.empty()) {
      // Pads to the widest first column by display width plus two spaces, so wide characters still
      // line up; a row without help gets no padding.
      out.append(width - utf8::display_width(r.first) + 2, ' ');
      out += r.second;
    }
    out += '\n';
  }
}

std::string render_help(const std::vector<const CommandDef*>& path, const std::string& bin) {
  const CommandDef& def = *path.back();
  const CommandDef& root = *path.front();
  std::string out = def.about + "\n\nUsage: " + usage_line(path, bin) + "\n";

  if (def.has_subcommands()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : def.subcommands) rows.emplace_back(sub.name, sub.about);
    // help is added to the table by hand; parse answers the word itself through help_for_names.
    rows.emplace_back("help", std::string(kHelpAbout));
    out += "\nCommands:\n";
    append_table(out, rows);
  }
  auto pos = positionals(def);
  if (!pos.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ArgDef* p : pos) {
      std::string help = p->help;
      auto add = [&](const std::string& note) { help += (help.empty() ? "" : " ") + note; };
      if (p->default_value) add("[default: " + *p->default_value + "]");
      if (!p->possible_values.empty()) {
        std::string list;
        for (const auto& v : p->possible_values) list += (list.empty() ? "" : ", ") + v;
        add("[possible values: " + list + "]");
      }
      rows.emplace_back(arg_display(*p), help);
    }
    out += "\nArguments:\n";
    append_table(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  auto spec = [](const ArgDef& a) {
    std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    return s + arg_display(a);
  };
  for (const ArgDef* o : options_at(def, root)) rows.emplace_back(spec(*o), o->help);
  rows.emplace_back("-h, --help", "Print help");
  if (def.version) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_table(out, rows);
  return out;
}

std::string render_help_of_help(const std::vector<const CommandDef*>& path, const std::string& bin) {
  std::string usage = bin;
  for (size_t i = 1; i < path.size(); ++i) usage += " " + path[i]->name;
  std::string out = std::string(kHelpAbout) + "\n\nUsage: " + usage + " help [COMMAND]...\n\nArguments:\n";
  append_table(out, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

// Jaro similarity of two texts, by characters.
double jaro(std::string_view a, std::string_view b) {
  auto chars = [](std::string_view s) {
    std::vector<char32_t> v;
    for (size_t i = 0; i < s.size();) v.push_back(utf8::decode(s, i));
    return v;
  };
  auto x = chars(a), y = chars(b);
  if (x.empty() && y.empty()) return 1.0;
  if (x.empty() || y.empty()) return 0.0;
  // The match window is half the longer length minus one, at least 0; e.g. lengths 5 and 4 give a
  // window of 1.
  size_t window = std::max(x.size(), y.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> mx(x.size()), my(y.size());
  size_t matches = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    size_t lo = i > window ? i - window : 0, hi = std::min(y.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!my[j] && x[i] == y[j]) {
        mx[i] = my[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  for (size_t i = 0, j = 0; i < x.size(); ++i) {
    if (!mx[i]) continue;
    while (!my[j]) ++j;
    if (x[i] != y[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  // For "MARTHA" and "MARHTA": window 2, 6 matches, 2 mismatched pairs, so (1 + 1 + 5/6) / 3 ≈
  // 0.944.
  return (m / x.size() + m / y.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// The candidate most similar to `word` when it is similar enough.
std::optional<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // Only a score above 0.7 qualifies, and the strict comparison keeps the earlier candidate on a
  // tie.
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double score = jaro(word, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// A usage error on its way out of the parser.
struct UsageError {
  ParseExit exit;
};

}  // namespace

bool parse_unsigned(std::string_view text, uint64_t max, uint64_t& value, std::string& reason) {
  // One leading plus is accepted; after it every character must be a digit, so "-1", " 1" and
  // "++1" get the invalid-digit reason, and a lone "+" the empty-string one.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return false;
    }
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, from_chars fails only by overflow; that and a value above max share the
  // too-large reason.
  if (ec != std::errc() || value > max) {
    reason = "number too large to fit in target type";
    return false;
  }
  return true;
}

namespace {

// One level of the command line: the command and what was given to it.
struct Level {
  const CommandDef* def;
  std::map<std::string, std::vector<std::string>> values;  // id -> values (a flag holds one "")
  size_t next_positional = 0;
  bool any_word = false;  // some word followed the command's name
};

class Parser {
 public:
  Parser(const CommandDef& root, const std::vector<std::string>& argv, std::string_view version)
      : root_(root), words_(argv), version_(version) {
    // The name shown in messages is argv[0] without its directory; the root's name stands in when
    // argv is empty or argv[0] ends in a slash, and the result is repaired as UTF-8.
    std::string_view program = argv.empty() ? std::string_view(root.name) : std::string_view(argv[0]);
    size_t slash = program.rfind('/');
    bin_ = std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (bin_.empty()) bin_ = root.name;
    bin_ = utf8::lossy(bin_);
  }

  std::variant<ParsedLine, ParseExit> run() {
    try {
      enter(&root_);
      // Word 0, the program name, is not checked; the root level is entered first so that fail has
      // a level to build its usage line from.
      for (size_t k = 1; k < words_.size(); ++k)
        if (!utf8::is_valid(words_[k])) fail("invalid UTF-8 was detected in one or more arguments");
      parse();
      return build();
    } catch (UsageError& e) {
      return std::move(e.exit);
    }
  }

 private:
  std::vector<const CommandDef*> path() const {
    std::vector<const CommandDef*> p;
    for (const auto& l : levels_) p.push_back(l.def);
    return p;
  }

  [[noreturn]] void fail(const std::string& problem, const std::string& tip = {}) {
    std::string text = "error: " + problem + "\n";
    if (!tip.empty()) text += "\n  tip: " + tip + "\n";
    // Every usage error shows the usage of the deepest command reached so far and goes to stderr
    // with status 2.
    text += "\nUsage: " + usage_line(path(), bin_) + "\n\nFor more information, try '--help'.\n";
    throw UsageError{ParseExit{true, std::move(text), 2}};
  }

  [[noreturn]] void help(const std::vector<const CommandDef*>& p, bool to_stderr = false, int status = 0) {
    throw UsageError{ParseExit{to_stderr, render_help(p, bin_), status}};
  }

  Level& level() { return levels_.back(); }

  const ArgDef* find_long(std::string_view name) {
    for (const ArgDef* o : options_at(*level().def, root_))
      if (o->long_name == name) return o;
    return nullptr;
  }

  const ArgDef* find_short(char c) {
    for (const ArgDef* o : options_at(*level().def, root_))
      if (o->short_name == c) return o;
    return nullptr;
  }

  const ArgDef* pending_positional() {
    auto pos = positionals(*level().def);
    return level().next_positional < pos.size() ? pos[level().next_positional] : nullptr;
  }

  // Whether an unknown word beginning with "-" can open the current trailing
  // list.
  bool hyphen_value_allowed() {
    const ArgDef* p = pending_positional();
    // Only a pending trailing list that allows hyphen values may take an unknown dash word, and it
    // then takes all words after it too.
    return p && p->trailing && p->hyphen_values;
  }

  void check_value(const ArgDef& a, const std::string& value) {
    std::string reason;
    uint64_t n = 0;
    switch (a.check) {
      case ValueCheck::text: return;
      case ValueCheck::number: {
        // `bounded` says whether the argument sets a range; only then do an overflow or an
        // out-of-range number get the range message, e.g. "0 is not in 1..=10".
        bool bounded = a.min_value > 0 || a.max_value < UINT64_MAX;
        if (!parse_unsigned(value, UINT64_MAX, n, reason) || n < a.min_value || n > a.max_value) {
          if (bounded && (reason.empty() || reason.starts_with("number too large")))
            reason = value + " is not in " + std::to_string(a.min_value) + "..=" + std::to_string(a.max_value);
          fail("invalid value '" + value + "' for '" + arg_display(a) + "': " + reason);
        }
        return;
      }
      case ValueCheck::choice: {
        if (std::find(a.possible_values.begin(), a.possible_values.end(), value) != a.possible_values.end()) return;
        std::string list;
        for (const auto& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
        // The suggestion is the allowed value scoring above 0.7 by Jaro similarity, if any.
        auto near = similar(value, a.possible_values);
        fail("invalid value '" + value + "' for '" + arg_display(a) + "'\n  [possible values: " + list + "]",
             near ? "a similar value exists: '" + *near + "'" : "");
      }
    }
  }

  void set(const ArgDef& a, std::string value) {
    auto& vals = level().values[a.id];
    // A second use of an option or flag fails unless it is marked repeatable; positionals are not
    // checked here.
    if (!vals.empty() && !a.repeatable && a.kind != ArgKind::positional)
      fail("the argument '" + arg_display(a) + "' cannot be used multiple times");
    check_value(a, value);
    vals.push_back(std::move(value));
  }

  // Fills the next positional with words_[i]; a trailing list takes every
  // later word as well. Returns the index after the words taken.
  size_t take_positional(size_t i) {
    const ArgDef* p = pending_positional();
    if (!p) fail("unexpected argument '" + words_[i] + "' found");
    if (p->trailing) {
      // A trailing list takes every remaining word as it is, without value checks or option
      // parsing, even words starting with "-" or "--".
      for (size_t k = i; k < words_.size(); ++k) level().values[p->id].push_back(words_[k]);
      ++level().next_positional;
      return words_.size();
    }
    set(*p, words_[i]);
    ++level().next_positional;
    return i + 1;
  }

  void enter(const CommandDef* sub) {
    levels_.push_back(Level{sub, {}, 0, false});
  }

  [[noreturn]] void help_for_names(size_t i) {
    std::vector<const CommandDef*> p = path();
    for (; i < words_.size(); ++i) {
      // "help" after a command with subcommands gives the help command's own help; every other
      // word must name a subcommand of the one before, and the last one's help is shown.
      if (words_[i] == "help" && p.back()->has_subcommands())
        throw UsageError{ParseExit{false, render_help_of_help(p, bin_), 0}};
      const CommandDef* sub = p.back()->find_subcommand(words_[i]);
      if (!sub) fail("unrecognized subcommand '" + words_[i] + "'");
      p.push_back(sub);
    }
    help(p);
  }

  void unknown_subcommand(const std::string& word) {
    std::vector<std::string> names;
    for (const auto& s : level().def->subcommands) names.push_back(s.name);
    auto near = similar(word, names);
    fail("unrecognized subcommand '" + word + "'", near ? "a similar subcommand exists: '" + *near + "'" : "");
  }

  void parse() {
    bool options_ended = false;
    size_t i = 1;
    while (i < words_.size()) {
      const std::string& w = words_[i];
      // Any word after a subcommand name, even "--", marks that level as given something; finish
      // uses this to choose plain help over an error when a required subcommand is missing.
      if (levels_.size() > 1) level().any_word = true;
      if (!options_ended && w == "--") {
        options_ended = true;
        ++i;
        continue;
      }
      // A lone "-" is not an option and falls through to be a subcommand name or positional.
      if (!options_ended && w.size() > 1 && w[0] == '-') {
        if (w[1] == '-') {
          i = long_option(i);
        } else {
          i = short_cluster(i);
        }
        continue;
      }
      const CommandDef& def = *level().def;
      // Subcommand names are tried before free words and positionals, but never after "--"; "help"
      // there never returns.
      if (def.has_subcommands() && !options_ended) {
        if (const CommandDef* sub = def.find_subcommand(w)) {
          enter(sub);
          ++i;
          continue;
        }
        if (w == "help") help_for_names(i + 1);
      }
      // A command with free words keeps the rest of the line unparsed, from the first word that is
      // neither an option nor a subcommand name.
      if (def.free_words) {
        free_words_.assign(words_.begin() + static_cast<std::ptrdiff_t>(i), words_.end());
        return;
      }
      if (def.has_subcommands()) {
        if (options_ended) fail("unexpected argument '" + w + "' found");
        // An unknown word where subcommands exist is reported as a subcommand with a suggestion
        // and never reaches take_positional.
        unknown_subcommand(w);
      }
      i = take_positional(i);
    }
    finish();
  }

  size_t long_option(size_t i) {
    const std::string& w = words_[i];
    std::string name = w.substr(2);
    std::optional<std::string> inline_value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // --help, and --version where the command has a version, come before lookup, so they win over
    // any option of that name and ignore an inline value.
    if (name == "help") help(path());
    if (name == "version" && level().def->version) version();
    const ArgDef* a = find_long(name);
    if (!a) {
      if (hyphen_value_allowed()) return take_positional(i);
      std::vector<std::string> names;
      for (const ArgDef* o : options_at(*level().def, root_)) names.push_back(o->long_name);
      names.push_back("help");
      if (level().def->version) names.push_back("version");
      auto near = similar(name, names);
      std::string tip = near ? "a similar argument exists: '--" + *near + "'" : "";
      // The "--" hint is given only when no similar name was found and a positional still waits
      // for a value.
      if (tip.empty() && pending_positional()) tip = "to pass '" + w + "' as a value, use '-- " + w + "'";
      fail("unexpected argument '" + w + "' found", tip);
    }
    if (a->kind == ArgKind::flag) {
      if (inline_value)
        fail("unexpected value '" + *inline_value + "' for '" + arg_display(*a) + "' found; no more were expected");
      set(*a, "");
      return i + 1;
    }
    if (inline_value) {
      set(*a, *inline_value);
      return i + 1;
    }
    bool has_next = i + 1 < words_.size();
    const std::string* next = has_next ? &words_[i + 1] : nullptr;
    // A next word starting with "-" (other than "-" itself) is never taken as the value, so
    // "--name -x" fails where "--name=-x" works.
    bool next_is_option = next && next->size() > 1 && (*next)[0] == '-';
    if (a->optional_value) {
      const CommandDef& def = *level().def;
      // An optional value does not swallow a following subcommand name or "help": "--opt sub" sets
      // the option to "" and then enters sub.
      bool names_command = next && def.has_subcommands() && (def.find_subcommand(*next) || *next == "help");
      if (!next || next_is_option || names_command) {
        set(*a, "");
        return i + 1;
      }
      set(*a, *next);
      return i + 2;
    }
    if (!next || next_is_option) fail("a value is required for '" + arg_display(*a) + "' but none was supplied");
    set(*a, *next);
    return i + 2;
  }

  size_t short_cluster(size_t i) {
    const std::string& w = words_[i];
    std::vector<const ArgDef*> flags;
    // Each byte after the dash is a short name and each must be a flag; they are set only after
    // the whole cluster is checked, so a cluster with one unknown letter sets nothing.
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'h') help(path());
      if (c == 'V' && level().def->version) version();
      const ArgDef* a = find_short(c);
      if (!a) {
        if (hyphen_value_allowed()) return take_positional(i);
        size_t len = 1;
        while (k + len < w.size() && (static_cast<unsigned char>(w[k + len]) & 0xC0) == 0x80) ++len;
        std::string opt = "-" + w.substr(k, len);
        std::string tip = pending_positional() ? "to pass '" + w + "' as a value, use '-- " + w + "'" : "";
        fail("unexpected argument '" + opt + "' found", tip);
      }
      flags.push_back(a);
    }
    for (const ArgDef* f : flags) set(*f, "");
    return i + 1;
  }

  [[noreturn]] void version() {
    throw UsageError{ParseExit{false, root_.name + " " + std::string(version_) + "\n", 0}};
  }

  // Checks what the last level still lacks.
  void finish() {
    const Level& l = level();
    const CommandDef& def = *l.def;
    if (def.subcommand_required) {
      // With nothing typed after the command's name, the command's help goes to stderr with status
      // 2 instead of an error; at the root any_word is never set, so that is always the case
      // there.
      if (!l.any_word) help(path(), true, 2);
      std::string names;
      for (const auto& s : def.subcommands) names += s.name + ", ";
      fail("'" + bin_ + " " + def.name + "' requires a subcommand but one was not provided\n  [subcommands: " + names +
           "help]");
    }
    std::string missing;
    for (const ArgDef* p : positionals(def))
      if (p->required && !l.values.count(p->id)) missing += "\n  " + arg_display(*p);
    if (!missing.empty()) fail("the following required arguments were not provided:" + missing);
  }

  ParsedLine build() const {
    ParsedLine line;
    line.free_words = free_words_;
    if (free_words_.empty()) {
      // The deepest level with a make function builds the command, searching up to but not
      // including the root; nothing is built once free words were taken.
      for (size_t d = levels_.size(); d-- > 1;) {
        if (levels_[d].def->make) {
          line.command = levels_[d].def->make(MatchedValues{levels_[d].values});
          break;
        }
      }
    }
    for (const Level& l : levels_)
      for (const auto& [id, vals] : l.values)
        if (!vals.empty()) line.values[id] = vals.front();
    return line;
  }

  const CommandDef& root_;
  const std::vector<std::string>& words_;
  std::string_view version_;
  std::string bin_;
  std::vector<Level> levels_;
  std::vector<std::string> free_words_;
};

}  // namespace

std::variant<ParsedLine, ParseExit> parse_command_line(const CommandDef& root, const std::vector<std::string>& argv,
                                                       std::string_view version) {
  Parser parser(root, argv, version);
  return parser.run();
}

bool use_color(int fd) {
  // Precedence: NO_COLOR as env_value reports it turns color off, CLICOLOR_FORCE other than 0
  // turns it on, CLICOLOR=0 turns it off; otherwise `fd` must be a terminal, with TERM set and not
  // dumb unless CLICOLOR is set.
  if (env_value("NO_COLOR")) return false;
  std::optional<std::string_view> force = env_value("CLICOLOR_FORCE");
  if (force && *force != "0") return true;
  bool clicolor_set = std::getenv("CLICOLOR") != nullptr;
  if (clicolor_set && std::string_view(std::getenv("CLICOLOR")) == "0") return false;
  if (!isatty(fd)) return false;
  std::optional<std::string_view> term = env_value("TERM");
  return (term && *term != "dumb") || clicolor_set;
}

std::string style_parser_text(const std::string& text) {
  static const std::pair<std::string_view, std::string_view> kStyles[] = {
      {"error:", "\x1b[1m\x1b[31m"}, {"  tip:", "\x1b[32m"},     {"Usage:", "\x1b[1m\x1b[4m"},
      {"Commands:", "\x1b[1m\x1b[4m"}, {"Arguments:", "\x1b[1m\x1b[4m"}, {"Options:", "\x1b[1m\x1b[4m"},
  };
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Each line is handled with its newline; only its leading heading word gets a style, closed
    // right after it, and the rest is copied unchanged.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    bool styled = false;
    for (const auto& [head, style] : kStyles) {
      // The first matching heading wins; "  tip:" needs its two leading spaces, as fail writes it.
      if (line.starts_with(head)) {
        out.append(style).append(head).append("\x1b[0m").append(line.substr(head.size()));
        styled = true;
        break;
      }
    }
    if (!styled) out.append(line);
    pos = end;
  }
  return out;
}

}  // namespace kiv::cli
