/*
 * Generates shell completion scripts for bash, zsh and fish from a command-line grammar.
 * `completion_script` picks the generator by shell name, and each generator walks the top-level
 * options, then each subcommand and its options. For every option that takes a value, the value is
 * completed from its enumerated words if it has any, otherwise from its file or directory hint,
 * otherwise not at all. Generated text goes through shell_quote, zsh_spec_text or fish_quote
 * according to where it lands in the script.
 */
#include "cli/docs/completion.hpp"

#include <sstream>

#include "builder/text.hpp"

namespace orvane_build {
namespace {

// Every text lands inside single quotes.
using orvane_builder::text::join;
using orvane_builder::text::shell_quote;

// Flattens every name of every option, aliases included, in declaration order; these become the
// word lists offered after a dash.
std::vector<std::string> option_names(const CommandInfo& command) {
  std::vector<std::string> names;
  for (const auto& o : command.options) {
    names.insert(names.end(), o.names.begin(), o.names.end());
  }
  return names;
}

// Prefixes "_" and turns each hyphen into an underscore, so the result is usable as a shell
// function name: "orvane-build" gives "_orvane_build".
std::string function_name(const CommandInfo& grammar) {
  std::string name = "_";
  for (const char c : grammar.name) {
    name += (c == '-') ? '_' : c;
  }
  return name;
}

// --- bash -------------------------------------------------------------------

// The bash action that completes a value: enumerated words, files,
// directories, or nothing for free text.
std::string bash_value_action(const OptionInfo& o) {
  // Enumerated values win over the hint; they are joined with spaces and quoted as one argument to
  // compgen -W.
  if (!o.values.empty()) {
    return "COMPREPLY=($(compgen -W " + shell_quote(join(o.values, " ")) +
           " -- \"$cur\"))";
  }
  switch (o.hint) {
    case ValueHint::file:
      return "_filedir";
    case ValueHint::directory:
      return "_filedir -d";
    case ValueHint::none:
      break;
  }
  // ":" is the shell's no-op command, so a free-text value gets no suggestions.
  return ":";
}

// The generated function takes the first word after the program that does not start with a dash as
// the subcommand; an empty subcommand selects the top-level branch.
std::string bash(const CommandInfo& grammar) {
  const std::string fn = function_name(grammar);
  std::ostringstream out;
  out << "# bash completion for " << grammar.name
      << ", made by `" << grammar.name << " completion bash`\n"
      << fn << "() {\n"
      << "  local cur prev words cword split\n"
      << "  _init_completion -s || return\n"
      << "  local command=\"\" i\n"
      << "  for ((i = 1; i < cword; i++)); do\n"
      << "    if [[ ${words[i]} != -* ]]; then\n"
      << "      command=${words[i]}\n"
      << "      break\n"
      << "    fi\n"
      << "  done\n"
      << "  case \"$command\" in\n";
  // Before any subcommand, both subcommand names and global option names are offered.
  std::vector<std::string> top_words;
  for (const auto& sub : grammar.subcommands) {
    top_words.push_back(sub.name);
  }
  for (const auto& name : option_names(grammar)) {
    top_words.push_back(name);
  }
  out << "    \"\")\n"
      << "      COMPREPLY=($(compgen -W " << shell_quote(join(top_words, " "))
      << " -- \"$cur\"))\n"
      << "      ;;\n";
  // Each subcommand gets its own case branch, keyed on its quoted name.
  for (const auto& sub : grammar.subcommands) {
    out << "    " << shell_quote(sub.name) << ")\n";
    // The value of the option just typed.
    out << "      case \"$prev\" in\n";
    for (const auto& o : sub.options) {
      // Positional options and options without a value name are skipped, since only an option that
      // takes a value has something to complete right after it.
      if (o.positional || o.value_name.empty()) {
        continue;
      }
      out << "        " << join(o.names, "|") << ")\n"
          << "          " << bash_value_action(o) << "\n"
          << "          return\n"
          << "          ;;\n";
    }
    out << "      esac\n";
    // After a dash, the subcommand's option names are offered; a reply that ends in "=" suppresses
    // the trailing space so the value can follow directly.
    out << "      if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W "
        << shell_quote(join(option_names(sub), " ")) << " -- \"$cur\"))\n"
        << "        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n";
    // Only the first positional option found is used to complete words that do not start with a
    // dash.
    const OptionInfo* positional = nullptr;
    for (const auto& o : sub.options) {
      if (o.positional) {
        positional = &o;
        break;
      }
    }
    if (positional != nullptr) {
      out << "      else\n"
          << "        " << bash_value_action(*positional) << "\n";
    }
    out << "      fi\n"
        << "      ;;\n";
  }
  // Closes the outer case and the function, then registers the function for the program name with
  // complete -F.
  out << "  esac\n"
      << "}\n"
      << "complete -F " << fn << " " << grammar.name << "\n";
  return out.str();
}

// --- zsh --------------------------------------------------------------------

// Text inside a single-quoted _arguments spec: brackets and colons are
// syntax there.
std::string zsh_spec_text(std::string_view text) {
  // A single quote closes the quoting, adds an escaped quote and reopens it; brackets, colons and
  // backslashes get a backslash, so "a:b" becomes "a\:b".
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string zsh_value_action(const OptionInfo& o) {
  // Enumerated values become a parenthesised, space-separated word list, which is the _arguments
  // form for a fixed set of choices.
  if (!o.values.empty()) {
    std::string words;
    for (const auto& v : o.values) {
      words += (words.empty() ? "" : " ") + zsh_spec_text(v);
    }
    return "(" + words + ")";
  }
  switch (o.hint) {
    case ValueHint::file:
      return "_files";
    case ValueHint::directory:
      return "_files -/";
    case ValueHint::none:
      break;
  }
  // A blank action: the value is free text and nothing is offered for it.
  return " ";
}

std::string zsh_option_spec(const OptionInfo& o) {
  std::string spec;
  // Positional options become ":NAME:action", with a leading "*" when repeatable; value name
  // "FILE" with a file hint gives "':FILE:_files'".
  if (o.positional) {
    spec = (o.repeatable ? "*:" : ":") + zsh_spec_text(o.value_name) + ":" +
           zsh_value_action(o);
    return "'" + spec + "'";
  }
  const std::string help = "[" + zsh_spec_text(o.help) + "]";
  std::string value;
  if (!o.value_name.empty()) {
    value = ":" + zsh_spec_text(o.value_name) + ":" + zsh_value_action(o);
  }
  std::string lines;
  // Each alias gets its own quoted spec carrying the same help and value part, joined with
  // backslash-newline continuations; names "-f" and "--file" give two specs.
  for (const auto& name : o.names) {
    if (!lines.empty()) {
      lines += " \\\n      ";
    }
    lines += "'" + std::string(o.repeatable ? "*" : "") + name + help + value +
             "'";
  }
  return lines;
}

std::string zsh(const CommandInfo& grammar) {
  const std::string fn = function_name(grammar);
  std::ostringstream out;
  // The #compdef header lets zsh's completion system autoload the file for the program name.
  out << "#compdef " << grammar.name << "\n"
      << "# zsh completion for " << grammar.name << ", made by `"
      << grammar.name << " completion zsh`\n"
      << fn << "() {\n"
      << "  local curcontext=\"$curcontext\" state line\n"
      << "  typeset -A opt_args\n"
      << "  _arguments -C \\\n";
  // The global options come first, then a state for the first word (the subcommand) and a state
  // for all words after it.
  for (const auto& o : grammar.options) {
    out << "    " << zsh_option_spec(o) << " \\\n";
  }
  out << "    '1: :->command' \\\n"
      << "    '*:: :->arguments'\n"
      << "  case $state in\n"
      << "    command)\n"
      << "      local -a commands\n"
      << "      commands=(\n";
  // Each entry is "name:about", the form _describe reads as a word and its description.
  for (const auto& sub : grammar.subcommands) {
    out << "        " << shell_quote(sub.name + ":" + sub.about) << "\n";
  }
  out << "      )\n"
      << "      _describe -t commands 'command' commands\n"
      << "      ;;\n"
      << "    arguments)\n"
      << "      case $line[1] in\n";
  // In the arguments state, $line[1] holds the subcommand chosen, which selects that subcommand's
  // own _arguments specs.
  for (const auto& sub : grammar.subcommands) {
    out << "        " << shell_quote(sub.name) << ")\n"
        << "          _arguments";
    for (const auto& o : sub.options) {
      out << " \\\n      " << zsh_option_spec(o);
    }
    out << "\n          ;;\n";
  }
  out << "      esac\n"
      << "      ;;\n"
      << "  esac\n"
      << "}\n"
      << "if [[ $funcstack[1] == _" << grammar.name << " ]]; then\n"
      << "  " << fn << " \"$@\"\n"
      << "else\n"
      << "  compdef " << fn << " " << grammar.name << "\n"
      << "fi\n";
  return out.str();
}

// --- fish -------------------------------------------------------------------

std::string fish_quote(std::string_view text) {
  // Backslash-escapes single quotes and backslashes inside single quotes, so "it's" becomes
  // 'it\'s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

std::string fish(const CommandInfo& grammar) {
  std::ostringstream out;
  const std::string c = "complete -c " + grammar.name;
  std::vector<std::string> sub_names;
  for (const auto& sub : grammar.subcommands) {
    sub_names.push_back(sub.name);
  }
  out << "# fish completion for " << grammar.name << ", made by `"
      << grammar.name << " completion fish`\n"
      << c << " -f\n";
  // Emits one complete line per option under the given condition; "--file" becomes "-l file" and
  // "-f" becomes "-s f".
  const auto option_line = [&](const std::string& condition,
                               const OptionInfo& o) {
    out << c << " -n " << fish_quote(condition);
    for (const auto& name : o.names) {
      if (name.starts_with("--")) {
        out << " -l " << name.substr(2);
      } else {
        out << " -s " << name.substr(1);
      }
    }
    // Only options with a value name get a value action: enumerated words or directories with -x
    // (an argument is required and no files are offered), files with -r -F, and plain -x for free
    // text.
    if (!o.value_name.empty()) {
      if (!o.values.empty()) {
        out << " -x -a " << fish_quote(join(o.values, " "));
      } else if (o.hint == ValueHint::directory) {
        out << " -x -a '(__fish_complete_directories)'";
      } else if (o.hint == ValueHint::file) {
        out << " -r -F";
      } else {
        out << " -x";
      }
    }
    out << " -d " << fish_quote(o.help) << "\n";
  };
  // The condition is true until any subcommand appears on the line, so global options and
  // subcommand names are offered only before one.
  const std::string top = "not __fish_seen_subcommand_from " + join(sub_names, " ");
  for (const auto& o : grammar.options) {
    option_line(top, o);
  }
  for (const auto& sub : grammar.subcommands) {
    out << c << " -n " << fish_quote(top) << " -a " << fish_quote(sub.name)
        << " -d " << fish_quote(sub.about) << "\n";
  }
  // A subcommand's options and positional values are offered once that subcommand has been seen.
  for (const auto& sub : grammar.subcommands) {
    const std::string seen = "__fish_seen_subcommand_from " + sub.name;
    for (const auto& o : sub.options) {
      if (!o.positional) {
        option_line(seen, o);
        continue;
      }
      // Positional values carry no option flag, just the candidate words under the condition; a
      // positional with no values and no hint offers nothing.
      out << c << " -n " << fish_quote(seen);
      if (!o.values.empty()) {
        out << " -a " << fish_quote(join(o.values, " "));
      } else if (o.hint == ValueHint::directory) {
        out << " -a '(__fish_complete_directories)'";
      } else if (o.hint == ValueHint::file) {
        out << " -F";
      }
      out << " -d " << fish_quote(o.help) << "\n";
    }
  }
  return out.str();
}

}  // namespace

// Any other shell name gives an empty string, which run_completion turns into a failure.
std::string completion_script(const CommandInfo& grammar, std::string_view shell) {
  if (shell == "bash") {
    return bash(grammar);
  }
  if (shell == "zsh") {
    return zsh(grammar);
  }
  if (shell == "fish") {
    return fish(grammar);
  }
  return {};
}

}  // namespace orvane_build
