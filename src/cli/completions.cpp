#include "cli/completions.h"

#include <cerrno>
#include <cstdio>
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
  char short_name = 0;
  std::string long_name;
  std::string desc;
  bool takes_value = false;
};

struct Node {
  std::string id;
  std::vector<Candidate> commands;  // subcommands, or the targets of "help"
  std::vector<Candidate> values;    // possible values of a positional
  std::vector<OptionCandidate> options;
};

struct Transition {
  std::string from, word, to;
};

struct Model {
  std::vector<Node> nodes;
  std::vector<Transition> transitions;
  std::vector<std::string> value_options;  // "--model" etc.: the next word is their value
};

void add_value_option(Model& m, const std::string& name) {
  for (const auto& v : m.value_options)
    if (v == name) return;
  m.value_options.push_back(name);
}

// "help" takes a path of command names ("kiv help mcp add"), so its node
// mirrors the tree of subcommands without their options and arguments.
void walk_help(Model& m, const CommandDef& def, const std::string& id) {
  Node node;
  node.id = id;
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
  Node node;
  node.id = id;
  for (const auto& sub : def.subcommands) node.commands.push_back({sub.name, sub.about});
  if (def.has_subcommands()) node.commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
  for (const auto& a : def.args)
    if (a.kind == ArgKind::positional)
      for (const auto& v : a.possible_values) node.values.push_back({v, a.help});
  for (const ArgDef* o : options_at(def, root)) {
    bool takes_value = o->kind == ArgKind::option && !o->optional_value;
    node.options.push_back({o->short_name, o->long_name, o->help, takes_value});
    if (takes_value) add_value_option(m, "--" + o->long_name);
  }
  node.options.push_back({'h', "help", "Print help", false});
  if (def.version) node.options.push_back({'V', "version", "Print version", false});
  m.nodes.push_back(std::move(node));

  if (def.has_subcommands()) {
    m.transitions.push_back({id, "help", id + "__help"});
    walk_help(m, def, id + "__help");
  }
  for (const auto& sub : def.subcommands) {
    std::string child = id + "__" + sub.name;
    m.transitions.push_back({id, sub.name, child});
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
  std::vector<std::string> out;
  for (const auto& c : n.commands) out.push_back(c.name);
  for (const auto& v : n.values) out.push_back(v.name);
  for (const auto& o : n.options) {
    if (o.short_name) out.push_back(std::string("-") + o.short_name);
    out.push_back("--" + o.long_name);
  }
  return out;
}

// ---- bash -----------------------------------------------------------------

std::string bash_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::bash, s); };
  std::string s;
  s += "# bash completion for kiv\n";
  s += "_kiv() {\n";
  s += "    local cur prev node i w\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += "    if [[ ${COMP_CWORD} -gt 0 ]]; then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n";
  s += "    node=kiv\n";
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        w=\"${COMP_WORDS[i]}\"\n";
  s += "        case \"${w}\" in\n";
  s += "            " + join(m.value_options, "|") + ")\n";
  s += "                i=$((i + 1))\n";
  s += "                continue\n";
  s += "                ;;\n";
  s += "            -*)\n";
  s += "                continue\n";
  s += "                ;;\n";
  s += "        esac\n";
  s += "        case \"${node},${w}\" in\n";
  for (const auto& t : m.transitions)
    s += "            " + q(t.from + "," + t.word) + ") node=" + q(t.to) + " ;;\n";
  s += "            'kiv,'*) node=none ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"${prev}\" in\n";
  s += "        " + join(m.value_options, "|") + ")\n";
  s += "            return 0\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    local words\n";
  s += "    case \"${node}\" in\n";
  for (const auto& n : m.nodes) s += "        " + q(n.id) + ") words=" + q(join(words_of(n), " ")) + " ;;\n";
  s += "        *) return 0 ;;\n";
  s += "    esac\n";
  s += "    mapfile -t COMPREPLY < <(compgen -W \"${words}\" -- \"${cur}\")\n";
  s += "    return 0\n";
  s += "}\n\n";
  s += "complete -F _kiv -o bashdefault -o default kiv\n";
  return s;
}

// ---- zsh ------------------------------------------------------------------

std::string zsh_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::zsh, s); };
  auto entry = [&](const std::string& name, const std::string& desc) {
    return q(desc.empty() ? name : name + ":" + desc);
  };
  std::string s;
  s += "#compdef kiv\n\n";
  s += "_kiv() {\n";
  s += "    local node=kiv w i prev\n";
  s += "    local -a subs vals opts\n";
  s += "    for (( i = 2; i < CURRENT; i++ )); do\n";
  s += "        w=${words[i]}\n";
  s += "        case $w in\n";
  s += "            (" + join(m.value_options, "|") + ")\n";
  s += "                (( i++ ))\n";
  s += "                continue\n";
  s += "                ;;\n";
  s += "            (-*)\n";
  s += "                continue\n";
  s += "                ;;\n";
  s += "        esac\n";
  s += "        case \"$node,$w\" in\n";
  for (const auto& t : m.transitions)
    s += "            (" + q(t.from + "," + t.word) + ") node=" + q(t.to) + " ;;\n";
  s += "            ('kiv,'*) node=none ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    prev=${words[CURRENT-1]}\n";
  s += "    case $prev in\n";
  s += "        (" + join(m.value_options, "|") + ")\n";
  s += "            return 0\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    case $node in\n";
  for (const auto& n : m.nodes) {
    s += "        (" + q(n.id) + ")\n";
    s += "            subs=(";
    for (const auto& c : n.commands) s += "\n                " + entry(c.name, c.desc);
    s += "\n            )\n";
    s += "            vals=(";
    for (const auto& v : n.values) s += "\n                " + entry(v.name, v.desc);
    s += "\n            )\n";
    s += "            opts=(";
    for (const auto& o : n.options) {
      if (o.short_name) s += "\n                " + entry(std::string("-") + o.short_name, o.desc);
      s += "\n                " + entry("--" + o.long_name, o.desc);
    }
    s += "\n            )\n";
    s += "            ;;\n";
  }
  s += "        (*)\n";
  s += "            return 0\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    if [[ ${words[CURRENT]} == -* ]]; then\n";
  s += "        _describe -t options 'option' opts\n";
  s += "    elif (( ${#subs} )); then\n";
  s += "        _describe -t commands 'command' subs\n";
  s += "    elif (( ${#vals} )); then\n";
  s += "        _describe -t values 'value' vals\n";
  s += "    else\n";
  s += "        _files\n";
  s += "    fi\n";
  s += "}\n\n";
  s += "if [ \"$funcstack[1]\" = \"_kiv\" ]; then\n";
  s += "    _kiv \"$@\"\n";
  s += "else\n";
  s += "    compdef _kiv kiv\n";
  s += "fi\n";
  return s;
}

// ---- fish -----------------------------------------------------------------

std::string fish_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::fish, s); };
  std::string s;
  s += "# fish completion for kiv\n";
  s += "function __kiv_node\n";
  s += "    set -l words (commandline -opc)\n";
  s += "    set -e words[1]\n";
  s += "    set -l node kiv\n";
  s += "    set -l skip 0\n";
  s += "    for w in $words\n";
  s += "        if test $skip -eq 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch $w\n";
  s += "            case";
  for (const auto& v : m.value_options) s += " " + q(v);
  s += "\n";
  s += "                set skip 1\n";
  s += "                continue\n";
  s += "            case '-*'\n";
  s += "                continue\n";
  s += "        end\n";
  s += "        switch \"$node,$w\"\n";
  for (const auto& t : m.transitions) {
    s += "            case " + q(t.from + "," + t.word) + "\n";
    s += "                set node " + q(t.to) + "\n";
  }
  s += "            case 'kiv,*'\n";
  s += "                set node none\n";
  s += "        end\n";
  s += "    end\n";
  s += "    echo $node\n";
  s += "end\n\n";
  s += "function __kiv_at\n";
  s += "    test (__kiv_node) = $argv[1]\n";
  s += "end\n\n";
  for (const auto& n : m.nodes) {
    std::string cond = "-n " + q("__kiv_at " + n.id);
    for (const auto& c : n.commands)
      s += "complete -c kiv " + cond + " -f -a " + q(c.name) + " -d " + q(c.desc) + "\n";
    for (const auto& v : n.values)
      s += "complete -c kiv " + cond + " -f -a " + q(v.name) + " -d " + q(v.desc) + "\n";
    for (const auto& o : n.options) {
      s += "complete -c kiv " + cond;
      if (o.short_name) s += " -s " + q(std::string(1, o.short_name));
      s += " -l " + q(o.long_name);
      if (o.takes_value) s += " -r";
      if (!o.desc.empty()) s += " -d " + q(o.desc);
      s += "\n";
    }
  }
  return s;
}

// ---- elvish ---------------------------------------------------------------

std::string elvish_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::elvish, s); };
  std::string s;
  s += "use str\n\n";
  s += "set edit:completion:arg-completer[kiv] = {|@words|\n";
  s += "    fn cand {|text desc|\n";
  s += "        edit:complex-candidate $text &display=$text'  '$desc\n";
  s += "    }\n";
  s += "    var value-options = [";
  for (const auto& v : m.value_options) s += " " + q(v);
  s += " ]\n";
  s += "    var transitions = [\n";
  for (const auto& t : m.transitions) s += "        &" + q(t.from + "," + t.word) + "=" + q(t.to) + "\n";
  s += "    ]\n";
  s += "    var node = 'kiv'\n";
  s += "    var skip = $false\n";
  s += "    var last = (- (count $words) 1)\n";
  s += "    for word $words[1..$last] {\n";
  s += "        if $skip {\n";
  s += "            set skip = $false\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        if (has-value $value-options $word) {\n";
  s += "            set skip = $true\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        if (str:has-prefix $word '-') {\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        var key = $node','$word\n";
  s += "        if (has-key $transitions $key) {\n";
  s += "            set node = $transitions[$key]\n";
  s += "        } elif (eq $node 'kiv') {\n";
  s += "            set node = 'none'\n";
  s += "        }\n";
  s += "    }\n";
  s += "    var completions = [\n";
  for (const auto& n : m.nodes) {
    s += "        &" + q(n.id) + "= {\n";
    for (const auto& c : n.commands) s += "            cand " + q(c.name) + " " + q(c.desc) + "\n";
    for (const auto& v : n.values) s += "            cand " + q(v.name) + " " + q(v.desc) + "\n";
    for (const auto& o : n.options) {
      if (o.short_name) s += "            cand " + q(std::string("-") + o.short_name) + " " + q(o.desc) + "\n";
      s += "            cand " + q("--" + o.long_name) + " " + q(o.desc) + "\n";
    }
    s += "        }\n";
  }
  s += "    ]\n";
  s += "    if (has-key $completions $node) {\n";
  s += "        $completions[$node]\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

// ---- PowerShell -----------------------------------------------------------

std::string powershell_script(const Model& m) {
  auto q = [](std::string_view s) { return shell_quote(Shell::powershell, s); };
  // A completion result; its tool tip must not be empty.
  auto result = [&](const std::string& text, const std::string& desc, const char* type) {
    return "[CompletionResult]::new(" + q(text) + ", " + q(text) + ", [CompletionResultType]::" + type + ", " +
           q(desc.empty() ? text : desc) + ")";
  };
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName 'kiv' -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $transitions = [System.Collections.Hashtable]::new([System.StringComparer]::Ordinal)\n";
  for (const auto& t : m.transitions)
    s += "    $transitions[" + q(t.from + "," + t.word) + "] = " + q(t.to) + "\n";
  s += "    $valueOptions = @(";
  for (size_t i = 0; i < m.value_options.size(); ++i) s += (i ? ", " : "") + q(m.value_options[i]);
  s += ")\n";
  s += "    $node = 'kiv'\n";
  s += "    $skip = $false\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        $element = $elements[$i]\n";
  s += "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n";
  s += "        $word = $element.Extent.Text\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  s += "        if ($valueOptions -ccontains $word) { $skip = $true; continue }\n";
  s += "        if ($word.StartsWith('-')) { continue }\n";
  s += "        $key = $node + ',' + $word\n";
  s += "        if ($transitions.ContainsKey($key)) { $node = $transitions[$key] } elseif ($node -ceq 'kiv') { $node = 'none' }\n";
  s += "    }\n";
  s += "    $completions = @(switch -CaseSensitive ($node) {\n";
  for (const auto& n : m.nodes) {
    s += "        " + q(n.id) + " {\n";
    for (const auto& c : n.commands) s += "            " + result(c.name, c.desc, "ParameterValue") + "\n";
    for (const auto& v : n.values) s += "            " + result(v.name, v.desc, "ParameterValue") + "\n";
    for (const auto& o : n.options) {
      if (o.short_name) s += "            " + result(std::string("-") + o.short_name, o.desc, "ParameterName") + "\n";
      s += "            " + result("--" + o.long_name, o.desc, "ParameterName") + "\n";
    }
    s += "            break\n";
    s += "        }\n";
  }
  s += "    })\n";
  s += "    $completions.Where{ $_.CompletionText.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string shell_quote(Shell shell, std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (shell) {
      case Shell::bash:
      case Shell::zsh:
        if (c == '\'') out += "'\\''";
        else out += c;
        break;
      case Shell::fish:
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
        break;
      case Shell::elvish:
        if (c == '\'') out += '\'';
        out += c;
        break;
      case Shell::powershell: {
        // PowerShell also ends single-quoted strings at the typographic
        // single quotes U+2018..U+201B; each is doubled like the ASCII one.
        std::string_view rest = text.substr(i);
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
  return {};
}

void cmd_completions(Shell shell) {
  std::string script = completion_script(shell);
  if (std::fwrite(script.data(), 1, script.size(), stdout) != script.size() || std::fflush(stdout) != 0)
    throw Error::from_errno(errno).context("写入补全脚本失败");
}

}  // namespace kiv::cli
