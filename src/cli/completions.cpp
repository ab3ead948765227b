/*
 * Turns the command table from build_cli_command into completion scripts for bash, zsh, fish,
 * elvish and PowerShell. build_model walks that table once into a Model: one Node per command path
 * and per path under "help", the Transitions that a typed word causes between nodes, and the long
 * options whose next word is a value. Each shell's writer renders the Model into its template
 * through fill, quoting every word with shell_quote. Each script replays the words before the
 * cursor through the transitions to find the current node, then offers that node's candidates. At
 * the root, a first word that matches no transition moves to a node named none, which offers
 * nothing.
 */
#include "cli/completions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace kiv::cli {

namespace {

// The definition flattened for the scripts: one node per command (and per
// "help" subcommand), the words that lead from one node to another, and the
// candidates each node offers.
struct Candidate {
  std::string name;
  std::string desc;
};

struct OptionCandidate {
  // Zero means the option has no short spelling, so only --long_name is offered.
  char short_name = 0;
  std::string long_name;
  std::string desc;
  // True only for an option whose value is required. The scripts then skip the word after it, and
  // fish marks the option with -r.
  bool takes_value = false;
};

struct Node {
  // Names joined by "__" along the path, e.g. "kiv", "kiv__mcp", "kiv__help__mcp__add". Each
  // script matches it as a literal key.
  std::string id;
  std::vector<Candidate> commands;  // subcommands, or the targets of "help"
  std::vector<Candidate> values;    // possible values of a positional
  std::vector<OptionCandidate> options;
};

struct Transition {
  // At node `from`, the word `word` leads to node `to`. Hidden aliases add edges like this without
  // being offered as candidates.
  std::string from, word, to;
};

struct Model {
  std::vector<Node> nodes;
  std::vector<Transition> transitions;
  std::vector<std::string> value_options;  // "--model" etc.: the next word is their value
};

void add_value_option(Model& m, const std::string& name) {
  // A linear search keeps each spelling once, in first-seen order, though the same option may be
  // reached from several nodes.
  for (const auto& v : m.value_options)
    if (v == name) return;
  m.value_options.push_back(name);
}

// "help" takes a path of command names ("kiv help mcp add"), so its node
// mirrors the tree of subcommands without their options and arguments.
void walk_help(Model& m, const CommandDef& def, const std::string& id) {
  Node node;
  node.id = id;
  // Help nodes get no values or options, so after "kiv help" only command names are offered.
  for (const auto& sub : def.subcommands) node.commands.push_back({sub.name, sub.about});
  m.nodes.push_back(std::move(node));
  for (const auto& sub : def.subcommands) {
    std::string child = id + "__" + sub.name;
    m.transitions.push_back({id, sub.name, child});
    for (const auto& alias : sub.hidden_aliases) m.transitions.push_back({id, alias, child});
    walk_help(m, sub, child);
  }
}

void walk(Model& m, const CommandDef& def, const CommandDef& root, const std::string& id) {
  // Depth-first: a node is pushed before its children, so "kiv" is the first node, and each help
  // subtree comes before the nodes of the sibling subcommands.
  Node node;
  node.id = id;
  for (const auto& sub : def.subcommands) node.commands.push_back({sub.name, sub.about});
  // The word "help" is offered only where there are subcommands, which is also the only case where
  // the help subtree below is added.
  if (def.has_subcommands()) node.commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
  // Only positionals with a fixed list of possible values give candidates, each described by that
  // argument's help text.
  for (const auto& a : def.args)
    if (a.kind == ArgKind::positional)
      for (const auto& v : a.possible_values) node.values.push_back({v, a.help});
  for (const ArgDef* o : options_at(def, root)) {
    // An option whose value may be left out counts as a flag here, so the word after it is still
    // read as a command word rather than skipped.
    bool takes_value = o->kind == ArgKind::option && !o->optional_value;
    node.options.push_back({o->short_name, o->long_name, o->help, takes_value});
    if (takes_value) add_value_option(m, "--" + o->long_name);
  }
  // -h/--help is added at every command node, and -V/--version only where def.version is set.
  // Neither takes a value.
  node.options.push_back({'h', "help", "Print help", false});
  if (def.version) node.options.push_back({'V', "version", "Print version", false});
  m.nodes.push_back(std::move(node));

  if (def.has_subcommands()) {
    // The help subtree hangs off the word "help" under this node, e.g. "kiv" → "kiv__help" →
    // "kiv__help__mcp".
    m.transitions.push_back({id, "help", id + "__help"});
    walk_help(m, def, id + "__help");
  }
  for (const auto& sub : def.subcommands) {
    std::string child = id + "__" + sub.name;
    m.transitions.push_back({id, sub.name, child});
    // Aliases lead to the same child as the name but are not in node.commands, so they are
    // followed yet never offered.
    for (const auto& alias : sub.hidden_aliases) m.transitions.push_back({id, alias, child});
    walk(m, sub, root, child);
  }
}

Model build_model() {
  CommandDef root = build_cli_command();
  Model m;
  walk(m, root, root, "kiv");
  return m;
}

// Every candidate word of a node (subcommands, values, option spellings).
std::vector<std::string> words_of(const Node& n) {
  // The order is subcommands, then values, then each option as "-x" (when it has a short name) and
  // "--long".
  std::vector<std::string> out;
  for (const auto& c : n.commands) out.push_back(c.name);
  for (const auto& v : n.values) out.push_back(v.name);
  for (const auto& o : n.options) {
    if (o.short_name) out.push_back(std::string("-") + o.short_name);
    out.push_back("--" + o.long_name);
  }
  return out;
}

// `tmpl` with every "@NAME@" replaced by its text. A placeholder alone on
// its line stands for whole lines: its text brings their line ends.
std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& parts) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t at = tmpl.find('@', pos);
    // Without a further '@' pair, the loop stops and the rest of the template is copied unchanged.
    if (at == std::string_view::npos) break;
    size_t end = tmpl.find('@', at + 1);
    if (end == std::string_view::npos) break;
    // The name keeps both '@' signs, e.g. "@NODES@", matching how the parts are keyed.
    std::string_view name = tmpl.substr(at, end - at + 1);
    auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; });
    // An unknown "@…@" is copied up to its closing '@', and scanning resumes at that '@' so it can
    // open the next placeholder. In "x@b@NODES@", "x@b" is kept and "@NODES@" is still replaced.
    if (part == parts.end()) {
      out.append(tmpl.substr(pos, end - pos));
      pos = end;
      continue;
    }
    out.append(tmpl.substr(pos, at - pos));
    // A placeholder alone on its line drops the newline after it: "\n@NODES@\n" filled with
    // "a\nb\n" gives "\na\nb\n", and filled with "" the line vanishes.
    bool whole_line = (at == 0 || tmpl[at - 1] == '\n') && end + 1 < tmpl.size() && tmpl[end + 1] == '\n';
    // Replacement text goes straight to out and is never rescanned, so an '@' inside a description
    // cannot start a placeholder.
    out.append(part->second);
    pos = whole_line ? end + 2 : end + 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

// ---- bash -----------------------------------------------------------------

constexpr std::string_view kBashScript = R"sh(# bash completion for kiv
_kiv() {
    local cur prev node i w
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if [[ ${COMP_CWORD} -gt 0 ]]; then prev="${COMP_WORDS[COMP_CWORD-1]}"; fi
    node=kiv
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        case "${w}" in
            @VALUE_OPTIONS@)
                i=$((i + 1))
                continue
                ;;
            -*)
                continue
                ;;
        esac
        case "${node},${w}" in
@TRANSITIONS@
            'kiv,'*) node=none ;;
        esac
    done
    case "${prev}" in
        @VALUE_OPTIONS@)
            return 0
            ;;
    esac
    local words
    case "${node}" in
@NODES@
        *) return 0 ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "${words}" -- "${cur}")
    return 0
}

complete -F _kiv -o bashdefault -o default kiv
)sh";

std::string bash_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::bash, s); };
  std::string transitions, nodes;
  for (const auto& t : m.transitions)
    transitions += "            " + q(t.from + "," + t.word) + ") node=" + q(t.to) + " ;;\n";
  for (const auto& n : m.nodes) nodes += "        " + q(n.id) + ") words=" + q(join(words_of(n), " ")) + " ;;\n";
  // The value options are joined with "|" into one case pattern. The script uses it both to skip
  // an option's value while walking and to offer nothing right after such an option, leaving
  // bash's default completion.
  return fill(kBashScript,
              {{"@VALUE_OPTIONS@", join(m.value_options, "|")}, {"@TRANSITIONS@", transitions}, {"@NODES@", nodes}});
}

// ---- zsh ------------------------------------------------------------------

constexpr std::string_view kZshScript = R"sh(#compdef kiv

_kiv() {
    local node=kiv w i prev
    local -a subs vals opts
    for (( i = 2; i < CURRENT; i++ )); do
        w=${words[i]}
        case $w in
            (@VALUE_OPTIONS@)
                (( i++ ))
                continue
                ;;
            (-*)
                continue
                ;;
        esac
        case "$node,$w" in
@TRANSITIONS@
            ('kiv,'*) node=none ;;
        esac
    done
    prev=${words[CURRENT-1]}
    case $prev in
        (@VALUE_OPTIONS@)
            return 0
            ;;
    esac
    case $node in
@NODES@
        (*)
            return 0
            ;;
    esac
    if [[ ${words[CURRENT]} == -* ]]; then
        _describe -t options 'option' opts
    elif (( ${#subs} )); then
        _describe -t commands 'command' subs
    elif (( ${#vals} )); then
        _describe -t values 'value' vals
    else
        _files
    fi
}

if [ "$funcstack[1]" = "_kiv" ]; then
    _kiv "$@"
else
    compdef _kiv kiv
fi
)sh";

// One node's arrays; each @…@ list holds its entries, one per line.
constexpr std::string_view kZshNode = R"sh(        (@ID@)
            subs=(@SUBS@
            )
            vals=(@VALS@
            )
            opts=(@OPTS@
            )
            ;;
)sh";

std::string zsh_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::zsh, s); };
  auto entry = [&](const std::string& name, const std::string& desc) {
    // _describe reads "name:desc", and the bare name is used when there is no description. The
    // leading newline and indent put one entry per line in the kZshNode arrays.
    return "\n                " + q(desc.empty() ? name : name + ":" + desc);
  };
  std::string transitions, nodes;
  for (const auto& t : m.transitions)
    transitions += "            (" + q(t.from + "," + t.word) + ") node=" + q(t.to) + " ;;\n";
  for (const auto& n : m.nodes) {
    std::string subs, vals, opts;
    for (const auto& c : n.commands) subs += entry(c.name, c.desc);
    for (const auto& v : n.values) vals += entry(v.name, v.desc);
    for (const auto& o : n.options) {
      if (o.short_name) opts += entry(std::string("-") + o.short_name, o.desc);
      opts += entry("--" + o.long_name, o.desc);
    }
    // @SUBS@ follows "(" on its line, so fill keeps the newline after it and the closing ")" stays
    // on a line of its own.
    nodes += fill(kZshNode, {{"@ID@", q(n.id)}, {"@SUBS@", subs}, {"@VALS@", vals}, {"@OPTS@", opts}});
  }
  return fill(kZshScript,
              {{"@VALUE_OPTIONS@", join(m.value_options, "|")}, {"@TRANSITIONS@", transitions}, {"@NODES@", nodes}});
}

// ---- fish -----------------------------------------------------------------

constexpr std::string_view kFishScript = R"sh(# fish completion for kiv
function __kiv_node
    set -l words (commandline -opc)
    set -e words[1]
    set -l node kiv
    set -l skip 0
    for w in $words
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $w
            case@VALUE_OPTIONS@
                set skip 1
                continue
            case '-*'
                continue
        end
        switch "$node,$w"
@TRANSITIONS@
            case 'kiv,*'
                set node none
        end
    end
    echo $node
end

function __kiv_at
    test (__kiv_node) = $argv[1]
end

@COMPLETIONS@
)sh";

std::string fish_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::fish, s); };
  std::string value_options, transitions, completions;
  // Each option gets a leading space, so the template's "case@VALUE_OPTIONS@" becomes e.g. "case
  // '--model'".
  for (const auto& v : m.value_options) value_options += " " + q(v);
  for (const auto& t : m.transitions)
    transitions += "            case " + q(t.from + "," + t.word) + "\n                set node " + q(t.to) + "\n";
  for (const auto& n : m.nodes) {
    // Every completion line for this node is guarded by __kiv_at, which recomputes the node from
    // the command line and compares it with n.id.
    std::string head = "complete -c kiv -n " + q("__kiv_at " + n.id);
    for (const auto& c : n.commands) completions += head + " -f -a " + q(c.name) + " -d " + q(c.desc) + "\n";
    for (const auto& v : n.values) completions += head + " -f -a " + q(v.name) + " -d " + q(v.desc) + "\n";
    for (const auto& o : n.options) {
      completions += head;
      if (o.short_name) completions += " -s " + q(std::string(1, o.short_name));
      completions += " -l " + q(o.long_name);
      // -r tells fish the option needs an argument. -d is left out when the description is empty.
      if (o.takes_value) completions += " -r";
      if (!o.desc.empty()) completions += " -d " + q(o.desc);
      completions += "\n";
    }
  }
  return fill(kFishScript,
              {{"@VALUE_OPTIONS@", value_options}, {"@TRANSITIONS@", transitions}, {"@COMPLETIONS@", completions}});
}

// ---- elvish ---------------------------------------------------------------

constexpr std::string_view kElvishScript = R"sh(use str

set edit:completion:arg-completer[kiv] = {|@words|
    fn cand {|text desc|
        edit:complex-candidate $text &display=$text'  '$desc
    }
    var value-options = [@VALUE_OPTIONS@ ]
    var transitions = [
@TRANSITIONS@
    ]
    var node = 'kiv'
    var skip = $false
    var last = (- (count $words) 1)
    for word $words[1..$last] {
        if $skip {
            set skip = $false
            continue
        }
        if (has-value $value-options $word) {
            set skip = $true
            continue
        }
        if (str:has-prefix $word '-') {
            continue
        }
        var key = $node','$word
        if (has-key $transitions $key) {
            set node = $transitions[$key]
        } elif (eq $node 'kiv') {
            set node = 'none'
        }
    }
    var completions = [
@NODES@
    ]
    if (has-key $completions $node) {
        $completions[$node]
    }
}
)sh";

std::string elvish_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::elvish, s); };
  std::string value_options, transitions, nodes;
  for (const auto& v : m.value_options) value_options += " " + q(v);
  // These are elvish map entries of the form &'from,word'='to', looked up with has-key while
  // walking the words.
  for (const auto& t : m.transitions) transitions += "        &" + q(t.from + "," + t.word) + "=" + q(t.to) + "\n";
  for (const auto& n : m.nodes) {
    // Each node maps to a lambda of cand calls, and the completer calls the current node's lambda
    // to emit its candidates.
    nodes += "        &" + q(n.id) + "= {\n";
    for (const auto& c : n.commands) nodes += "            cand " + q(c.name) + " " + q(c.desc) + "\n";
    for (const auto& v : n.values) nodes += "            cand " + q(v.name) + " " + q(v.desc) + "\n";
    for (const auto& o : n.options) {
      if (o.short_name) nodes += "            cand " + q(std::string("-") + o.short_name) + " " + q(o.desc) + "\n";
      nodes += "            cand " + q("--" + o.long_name) + " " + q(o.desc) + "\n";
    }
    nodes += "        }\n";
  }
  return fill(kElvishScript,
              {{"@VALUE_OPTIONS@", value_options}, {"@TRANSITIONS@", transitions}, {"@NODES@", nodes}});
}

// ---- PowerShell -----------------------------------------------------------

constexpr std::string_view kPowerShellScript = R"sh(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'kiv' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $transitions = [System.Collections.Hashtable]::new([System.StringComparer]::Ordinal)
@TRANSITIONS@
    $valueOptions = @(@VALUE_OPTIONS@)
    $node = 'kiv'
    $skip = $false
    $elements = $commandAst.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element.Extent.EndOffset -ge $cursorPosition) { break }
        $word = $element.Extent.Text
        if ($skip) { $skip = $false; continue }
        if ($valueOptions -ccontains $word) { $skip = $true; continue }
        if ($word.StartsWith('-')) { continue }
        $key = $node + ',' + $word
        if ($transitions.ContainsKey($key)) { $node = $transitions[$key] } elseif ($node -ceq 'kiv') { $node = 'none' }
    }
    $completions = @(switch -CaseSensitive ($node) {
@NODES@
    })
    $completions.Where{ $_.CompletionText.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } |
        Sort-Object -Property ListItemText
}
)sh";

std::string powershell_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::powershell, s); };
  // A completion result; its tool tip must not be empty.
  auto result = [&](const std::string& text, const std::string& desc, const char* type) {
    // The text serves as both the completion and the list item. An empty description is replaced
    // by the text.
    return "            [CompletionResult]::new(" + q(text) + ", " + q(text) + ", [CompletionResultType]::" + type +
           ", " + q(desc.empty() ? text : desc) + ")\n";
  };
  std::string transitions, value_options, nodes;
  for (const auto& t : m.transitions)
    transitions += "    $transitions[" + q(t.from + "," + t.word) + "] = " + q(t.to) + "\n";
  // The options are comma-separated inside @(…) to form an array, which -ccontains checks
  // case-sensitively.
  for (size_t i = 0; i < m.value_options.size(); ++i) value_options += (i ? ", " : "") + q(m.value_options[i]);
  for (const auto& n : m.nodes) {
    nodes += "        " + q(n.id) + " {\n";
    for (const auto& c : n.commands) nodes += result(c.name, c.desc, "ParameterValue");
    for (const auto& v : n.values) nodes += result(v.name, v.desc, "ParameterValue");
    for (const auto& o : n.options) {
      if (o.short_name) nodes += result(std::string("-") + o.short_name, o.desc, "ParameterName");
      nodes += result("--" + o.long_name, o.desc, "ParameterName");
    }
    // break ends the switch after the matching arm, so only this node's results are emitted.
    nodes += "            break\n        }\n";
  }
  return fill(kPowerShellScript,
              {{"@TRANSITIONS@", transitions}, {"@VALUE_OPTIONS@", value_options}, {"@NODES@", nodes}});
}

}  // namespace

std::string shell_quote(Shell shell, std::string_view text) {
  // Empty text gives '', which is still one empty word.
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (shell) {
      case Shell::bash:
      case Shell::zsh:
        // Close the quote, add an escaped quote, then reopen: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
        break;
      case Shell::fish:
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
        break;
      case Shell::elvish:
        // Elvish doubles a quote inside single quotes: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
        break;
      case Shell::powershell: {
        // PowerShell also ends single-quoted strings at the typographic
        // single quotes U+2018..U+201B; each is doubled like the ASCII one.
        std::string_view rest = text.substr(i);
        // These quotes are the UTF-8 bytes E2 80 98 to E2 80 9B. The three bytes are written
        // twice, and i += 2 together with the loop's ++i moves past all three.
        if (rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(rest[2]) >= 0x98 &&
            static_cast<unsigned char>(rest[2]) <= 0x9B) {
          out.append(rest.substr(0, 3));
          out.append(rest.substr(0, 3));
          i += 2;
          break;
        }
        if (c == '\'') out += '\'';
        out += c;
        break;
      }
    }
  }
  out += '\'';
  return out;
}

std::string completion_script(Shell shell) {
  Model m = build_model();
  switch (shell) {
    case Shell::bash: return bash_script(m);
    case Shell::elvish: return elvish_script(m);
    case Shell::fish: return fish_script(m);
    case Shell::powershell: return powershell_script(m);
    case Shell::zsh: return zsh_script(m);
  }
  // Reached only for a value outside the enum, which gives an empty script.
  return {};
}

void cmd_completions(Shell shell) {
  std::string script = completion_script(shell);
  // A short write and a failing flush both count as failure, and the thrown error is built from
  // errno.
  if (std::fwrite(script.data(), 1, script.size(), stdout) != script.size() || std::fflush(stdout) != 0)
    throw Error::from_errno(errno).context("写入补全脚本失败");
}

}  // namespace kiv::cli
