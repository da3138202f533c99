/*
 * Turns the lexer's raw instructions into a Dockerfile made of build stages. Dockerfile::parse
 * pulls one RawInstruction at a time and upper-cases its keyword into a Line. It handles FROM
 * itself, keeps ARGs seen before the first FROM as global arguments, and passes every other line
 * to convert. convert looks the keyword up in kKeywords and calls its converter, which appends one
 * or more Instructions to the current stage. All converters share one ReadState, holding the
 * lexer's current escape character and a port budget for EXPOSE ranges that is spent across the
 * whole file; ONBUILD re-enters convert for its trigger once.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "builder/dockerfile/arguments.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/dockerfile/lexer.hpp"
#include "builder/dockerfile/options.hpp"
#include "builder/duration.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::dockerfile {
namespace {

// EXPOSE ranges become one instruction per port. This bounds what a small
// file can make the reader allocate: every port of both protocols, once.
constexpr std::size_t kMaxRangePorts = 2 * 65536;

// One instruction to convert.
struct Line {
  std::size_t number;
  std::string keyword;  // upper case
  // flags, arguments and heredocs refer to data owned by whoever built the Line (the lexer's
  // RawInstruction or an ONBUILD split), so a Line must not outlive that data.
  const std::vector<std::string>& flags;
  std::string_view arguments;
  const std::vector<Heredoc>& heredocs;
};

// Built once per file and passed to every converter. The escape field is refreshed from the lexer
// before each instruction; range_ports_left only ever shrinks.
struct ReadState {
  char escape = '\\';
  std::size_t range_ports_left = kMaxRangePorts;
};

using Out = std::vector<Instruction>;
using Converter = Result<void> (*)(const Line&, ReadState&, Out&);

// Passes an empty list of known options, so any --flag at all fails with InvalidInstruction.
Result<void> no_options(const Line& l) {
  ORVANE_TRY_VOID(Options::parse(l.keyword, l.flags, {}));
  return {};
}

// A valid JSON array of strings gives the exec form. An array holding a non-string, such as
// ["echo", 1], is an error. Any other JSON failure, including plain text like "echo hi" or a
// broken "[", falls back to the shell form with the argument text kept as written.
Result<ShellOrExec> command_form(const Line& l) {
  auto argv = parse_json_string_array(l.arguments);
  if (argv) {
    return ShellOrExec::exec(std::move(*argv));
  }
  if (argv.error() == JsonArrayError::not_strings) {
    return fail(DockerfileParse{std::string(kJsonNotStrings), l.number});
  }
  return ShellOrExec::shell(std::string(l.arguments));
}

// COPY and ADD paths: a JSON array, or words separated by white space.
Result<std::vector<std::string>> path_list(const Line& l) {
  // Same three-way choice as command_form: string array, non-string array error, otherwise
  // white-space separated words.
  auto items = parse_json_string_array(l.arguments);
  if (items) {
    return std::move(*items);
  }
  if (items.error() == JsonArrayError::not_strings) {
    return fail(DockerfileParse{std::string(kJsonNotStrings), l.number});
  }
  return text::split_unicode_whitespace(l.arguments);
}

// Wraps the unquoting error text in DockerfileParse so it carries this instruction's line number.
Result<std::string> unquoted(const Line& l, std::string_view word,
                             char escape) {
  // The build expands these texts, so literal `$`s stay marked.
  auto text = unquote(word, escape, Literals::escaped);
  if (!text) {
    return fail(DockerfileParse{text.error(), l.number});
  }
  return std::move(*text);
}


// ---- RUN, CMD, ENTRYPOINT, SHELL -----------------------------------------

std::string chomp_tabs(std::string_view content) {
  // Drops the tabs at the start of each line, as a "<<-" here-document asks for. For example
  // "\t\ta\n\tb" becomes "a\nb".
  std::string out;
  out.reserve(content.size());
  bool line_start = true;
  for (const char c : content) {
    if (line_start && c == '\t') {
      continue;
    }
    // Only a newline starts a new line, so a tab after any other character is kept.
    line_start = c == '\n';
    out += c;
  }
  return out;
}

// The shell text that runs a RUN with here-documents the way Docker does.
// `RUN <<EOF` alone runs the body as the script (or, when the body starts
// with "#!", through the interpreter it names). Otherwise the bodies follow
// the command line, each closed by its delimiter, and the shell reads them.
std::string heredoc_script(std::string_view command,
                           const std::vector<Heredoc>& heredocs) {
  // The single-here-document case applies only when the whole command is one here-document word,
  // such as "<<EOF"; "cat <<EOF" takes the general path below.
  if (heredocs.size() == 1 && parse_heredoc_word(command)) {
    const Heredoc& doc = heredocs.front();
    std::string body = doc.chomp ? chomp_tabs(doc.content) : doc.content;
    if (!body.starts_with("#!")) {
      return body;
    }
    // The kernel would run "interpreter [argument] script"; the script comes
    // in on standard input here, closed by the (quoted) delimiter, which no
    // body line can equal.
    const std::size_t eol = body.find('\n');
    // The text after "#!" up to the first newline, trimmed. For "#!/usr/bin/env python3\n..." this
    // gives "/usr/bin/env python3", which is then split into interpreter "/usr/bin/env" and
    // argument "python3".
    const std::string_view first =
        text::trim_ascii(std::string_view(body).substr(
            2, eol == std::string::npos ? std::string::npos : eol - 2));
    // Splits at the first space or tab; everything after it, trimmed, is passed on as a single
    // argument, as the kernel does.
    std::size_t split = 0;
    while (split < first.size() && first[split] != ' ' &&
           first[split] != '\t') {
      ++split;
    }
    const std::string_view interpreter = first.substr(0, split);
    const std::string_view argument = text::trim_ascii(first.substr(split));
    std::string script = text::shell_quote(interpreter);
    if (!argument.empty()) {
      script += " " + text::shell_quote(argument);
    }
    script += " /dev/stdin <<" + text::shell_quote(doc.name) + "\n" + body;
    // Ensures the closing delimiter starts its own line even when the body lacks a final newline.
    if (!body.empty() && body.back() != '\n') {
      script += '\n';
    }
    return script + doc.name + "\n";
  }
  // General case: the command line first, then each body followed by its delimiter, in the order
  // the lexer found them.
  std::string script(command);
  for (const auto& doc : heredocs) {
    script += "\n" + doc.content + doc.name;
  }
  return script;
}

// Only the first --network and --security values are used; every --mount is kept, in order.
Result<void> parse_run(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_ASSIGN(
      const auto options,
      Options::parse("RUN", l.flags, {"mount", "network", "security"}));
  RunInstruction run;
  ORVANE_TRY_ASSIGN(const auto mounts, options.texts("mount"));
  for (const auto& spec : mounts) {
    // The message from parse_mount is appended to the "Invalid value for option --mount" error, so
    // the user sees both the spec and the reason.
    auto mount = parse_mount(spec);
    if (!mount) {
      return fail(options.invalid("mount", spec, mount.error()));
    }
    run.mounts.push_back(std::move(*mount));
  }
  ORVANE_TRY_ASSIGN(const auto network, options.text("network"));
  if (network) {
    if (*network == "default") {
      run.network = RunNetwork::default_;
    } else if (*network == "none") {
      run.network = RunNetwork::none;
    } else if (*network == "host") {
      run.network = RunNetwork::host;
    } else {
      return fail(options.invalid("network", *network,
                                  "expected default, none or host"));
    }
  }
  ORVANE_TRY_ASSIGN(const auto security, options.text("security"));
  if (security) {
    if (*security == "sandbox") {
      run.security = RunSecurity::sandbox;
    } else if (*security == "insecure") {
      run.security = RunSecurity::insecure;
    } else {
      return fail(options.invalid("security", *security,
                                  "expected sandbox or insecure"));
    }
  }
  // With here-documents the instruction is always run as a shell script, even when the argument
  // text looks like JSON.
  if (!l.heredocs.empty()) {
    run.command = ShellOrExec::shell(heredoc_script(l.arguments, l.heredocs));
  } else {
    ORVANE_TRY_ASSIGN(auto command, command_form(l));
    // A RUN that runs nothing is a mistake in the file, not a no-op step.
    const auto* exec = std::get_if<ShellOrExec::Exec>(&command.form);
    const auto* shell = std::get_if<ShellOrExec::Shell>(&command.form);
    // Rejects both "RUN []" and a RUN whose shell text is only white space.
    if ((exec != nullptr && exec->argv.empty()) ||
        (shell != nullptr && text::trim_unicode(shell->command).empty())) {
      return fail(
          DockerfileParse{"RUN requires at least one argument", l.number});
    }
    run.command = std::move(command);
  }
  out.push_back(Instruction{std::move(run)});
  return {};
}

// CMD and ENTRYPOINT take no options and, unlike RUN, accept an empty command.
Result<void> parse_cmd(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  ORVANE_TRY_ASSIGN(auto command, command_form(l));
  out.push_back(Instruction{CmdInstruction{std::move(command)}});
  return {};
}

Result<void> parse_entrypoint(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  ORVANE_TRY_ASSIGN(auto command, command_form(l));
  out.push_back(Instruction{EntrypointInstruction{std::move(command)}});
  return {};
}

// Every JSON failure, including a non-string item, gets the same message. The error carries no
// line number; at_line adds it later.
Result<void> parse_shell(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  auto argv = parse_json_string_array(l.arguments);
  if (!argv) {
    return fail(InvalidInstruction{"SHELL", "SHELL requires a JSON array"});
  }
  if (argv->empty()) {
    return fail(
        InvalidInstruction{"SHELL", "SHELL requires at least one argument"});
  }
  out.push_back(Instruction{ShellInstruction{std::move(*argv)}});
  return {};
}

// ---- COPY, ADD ------------------------------------------------------------

// Takes the here-documents out of COPY/ADD's source words: each "<<NAME"
// word before the destination stands for the next body. The name becomes a
// file name, so one that could name another place is refused.
Result<std::vector<HeredocSource>> take_heredocs(
    const Line& l, const std::string& keyword,
    std::vector<std::string>& paths) {
  // Without bodies the paths are left untouched and an empty list is returned.
  std::vector<HeredocSource> out;
  if (l.heredocs.empty()) {
    return out;
  }
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The last word is the destination and is never taken as a here-document, even when it reads
    // "<<EOF".
    const bool source = i + 1 < paths.size();
    // Once every body has been matched, later "<<" words stay as ordinary paths.
    if (!source || out.size() == l.heredocs.size() ||
        !parse_heredoc_word(paths[i])) {
      rest.push_back(std::move(paths[i]));
      continue;
    }
    // Bodies are matched to "<<" words in order: the n-th here-document word takes the n-th body.
    const Heredoc& doc = l.heredocs[out.size()];
    // Refuses ".", "..", and names holding "/" or a NUL byte, so "<<a/b" fails. The two-character
    // view is needed because a plain "/\0" literal would stop at the NUL.
    if (doc.name == "." || doc.name == ".." ||
        doc.name.find_first_of(std::string_view("/\0", 2)) !=
            std::string::npos) {
      return fail(InvalidInstruction{
          keyword, "a here-document's name is its file's name: '" +
                       text::printable(doc.name) + "' cannot be one"});
    }
    // The third field is set when the delimiter was written unquoted.
    out.push_back(HeredocSource{
        doc.name, doc.chomp ? chomp_tabs(doc.content) : doc.content,
        !doc.quoted});
  }
  // Fails when a body found no source word, for example "COPY <<EOF": its only word is the
  // destination.
  if (out.size() != l.heredocs.size()) {
    return fail(InvalidInstruction{
        keyword, "a here-document must be a source, before the destination"});
  }
  // The here-document words are removed; the rest still ends with the destination.
  paths = std::move(rest);
  return out;
}

// All options are read before any is checked, so the first error reported follows the order from,
// chown, chmod, link, exclude.
Result<void> parse_copy(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_ASSIGN(
      const auto options,
      Options::parse("COPY", l.flags,
                     {"from", "chown", "chmod", "link", "exclude"}));
  CopyInstruction copy;
  auto from = options.text("from");
  auto chown = options.text("chown");
  auto chmod = options.text("chmod");
  auto link = options.boolean("link");
  auto exclude = options.texts("exclude");
  for (const auto* e : {&from, &chown, &chmod}) {
    if (!*e) {
      return fail(e->error());
    }
  }
  if (!link) {
    return fail(link.error());
  }
  if (!exclude) {
    return fail(exclude.error());
  }
  ORVANE_TRY_ASSIGN(auto paths, path_list(l));
  ORVANE_TRY_ASSIGN(copy.heredocs, take_heredocs(l, "COPY", paths));
  // Here-documents count as sources, but a destination path must remain. "COPY <<EOF /app" gives
  // one path plus one body and passes; "COPY a" gives one path and fails.
  if (paths.empty() || paths.size() + copy.heredocs.size() < 2) {
    return fail(InvalidInstruction{
        "COPY", "COPY requires at least one source and a destination"});
  }
  // Here-document bodies live in the instruction itself, so they cannot also come from another
  // stage.
  if (!copy.heredocs.empty() && *from) {
    return fail(InvalidInstruction{
        "COPY", "a here-document cannot be copied --from another stage"});
  }
  // The last remaining path is the destination; all the others are sources.
  copy.destination = std::move(paths.back());
  paths.pop_back();
  copy.sources = std::move(paths);
  copy.from = std::move(*from);
  copy.chown = std::move(*chown);
  copy.chmod = std::move(*chmod);
  copy.link = *link;
  copy.exclude = std::move(*exclude);
  out.push_back(Instruction{std::move(copy)});
  return {};
}

// Same shape as parse_copy, but with no --from and therefore no check on here-documents against
// it.
Result<void> parse_add(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_ASSIGN(
      const auto options,
      Options::parse("ADD", l.flags,
                     {"chown", "chmod", "link", "checksum", "keep-git-dir"}));
  AddInstruction add;
  auto chown = options.text("chown");
  auto chmod = options.text("chmod");
  auto checksum = options.text("checksum");
  auto link = options.boolean("link");
  auto keep_git_dir = options.boolean("keep-git-dir");
  for (const auto* e : {&chown, &chmod, &checksum}) {
    if (!*e) {
      return fail(e->error());
    }
  }
  // Boolean options are checked after the text options, so a bad --chown is reported before a bad
  // --link.
  for (const auto* e : {&link, &keep_git_dir}) {
    if (!*e) {
      return fail(e->error());
    }
  }
  ORVANE_TRY_ASSIGN(auto paths, path_list(l));
  ORVANE_TRY_ASSIGN(add.heredocs, take_heredocs(l, "ADD", paths));
  if (paths.empty() || paths.size() + add.heredocs.size() < 2) {
    return fail(InvalidInstruction{
        "ADD", "ADD requires at least one source and a destination"});
  }
  add.destination = std::move(paths.back());
  paths.pop_back();
  add.sources = std::move(paths);
  add.chown = std::move(*chown);
  add.chmod = std::move(*chmod);
  add.checksum = std::move(*checksum);
  add.link = *link;
  add.keep_git_dir = *keep_git_dir;
  out.push_back(Instruction{std::move(add)});
  return {};
}

// ---- ENV, LABEL, ARG ------------------------------------------------------

// KEY=VALUE pairs (quotes removed, `$` references kept), or the older
// "KEY value" form where the value is the rest of the line.
Result<StringMap> name_values(const Line& l, char escape) {
  ORVANE_TRY_VOID(no_options(l));
  const auto words = split_words(l.arguments, escape);
  if (words.empty()) {
    return fail(InvalidInstruction{
        l.keyword, l.keyword + " requires at least one argument"});
  }
  std::vector<StringMap::Entry> pairs;
  pairs.reserve(words.size());
  const auto add = [&](std::string_view key,
                       std::string_view value) -> Result<void> {
    ORVANE_TRY_ASSIGN(auto k, unquoted(l, key, escape));
    ORVANE_TRY_ASSIGN(auto v, unquoted(l, value, escape));
    // A key that is empty after unquoting, as in "=1" or "\"\"=1", is refused.
    if (k.empty()) {
      return fail(
          InvalidInstruction{l.keyword, l.keyword + " names can not be blank"});
    }
    pairs.emplace_back(std::move(k), std::move(v));
    return {};
  };
  // The form is chosen by the first word alone. "ENV A B=1" is therefore the old form, setting A
  // to "B=1".
  if (words.front().find('=') == std::string::npos) {
    const std::string_view s = l.arguments;
    std::size_t key_end = 0;
    // The key ends at the first space, tab, vertical tab, form feed or carriage return.
    while (key_end < s.size() && s[key_end] != ' ' && s[key_end] != '\t' &&
           s[key_end] != '\v' && s[key_end] != '\f' && s[key_end] != '\r') {
      ++key_end;
    }
    std::size_t value_start = key_end;
    while (value_start < s.size() &&
           (s[value_start] == ' ' || s[value_start] == '\t' ||
            s[value_start] == '\v' || s[value_start] == '\f' ||
            s[value_start] == '\r')) {
      ++value_start;
    }
    // No white space after the key, as in "ENV FOO", means there is no value at all.
    if (value_start == key_end) {
      return fail(
          DockerfileParse{l.keyword + " must have two arguments", l.number});
    }
    // The rest of the line is unquoted as a single value, so "ENV A hello world" sets A to "hello
    // world".
    ORVANE_TRY_VOID(add(s.substr(0, key_end), s.substr(value_start)));
    return StringMap::from_entries(std::move(pairs));
  }
  // In this form every word must contain "="; the name is everything before the first "=". "A=1
  // B=x=y" gives A="1" and B="x=y".
  for (const auto& word : words) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
      return fail(DockerfileParse{"Syntax error - can't find = in \"" +
                                      std::string(word) +
                                      "\". Must be of the form: name=value",
                                  l.number});
    }
    ORVANE_TRY_VOID(add(std::string_view(word).substr(0, eq),
                        std::string_view(word).substr(eq + 1)));
  }
  // A repeated name keeps the last value.
  return StringMap::from_entries(std::move(pairs));
}

// Uses the escape character currently in force, so quotes are removed according to any escape
// directive.
Result<void> parse_env(const Line& l, ReadState& state, Out& out) {
  ORVANE_TRY_ASSIGN(auto vars, name_values(l, state.escape));
  out.push_back(Instruction{EnvInstruction{std::move(vars)}});
  return {};
}

Result<void> parse_label(const Line& l, ReadState& state, Out& out) {
  ORVANE_TRY_ASSIGN(auto labels, name_values(l, state.escape));
  out.push_back(Instruction{LabelInstruction{std::move(labels)}});
  return {};
}

// One ArgInstruction per name: "ARG A=1 B" declares A and B.
Result<std::vector<ArgInstruction>> arg_list(const Line& l, char escape) {
  // "ARG A=" declares A with an empty default, which is different from "ARG A" with no default.
  ORVANE_TRY_VOID(no_options(l));
  const auto words = split_words(l.arguments, escape);
  if (words.empty()) {
    return fail(
        InvalidInstruction{"ARG", "ARG requires at least one argument"});
  }
  std::vector<ArgInstruction> args;
  for (const auto& word : words) {
    // When there is no "=", eq is npos and substr(0, npos) takes the whole word as the name.
    const std::size_t eq = word.find('=');
    ORVANE_TRY_ASSIGN(
        auto name, unquoted(l, std::string_view(word).substr(0, eq), escape));
    if (name.empty()) {
      return fail(InvalidInstruction{"ARG", "ARG names can not be blank"});
    }
    ArgInstruction arg{std::move(name), std::nullopt};
    if (eq != std::string::npos) {
      ORVANE_TRY_ASSIGN(
          auto value,
          unquoted(l, std::string_view(word).substr(eq + 1), escape));
      arg.default_value = std::move(value);
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Result<void> parse_arg(const Line& l, ReadState& state, Out& out) {
  // Each declared name becomes its own instruction, in the order written.
  ORVANE_TRY_ASSIGN(auto args, arg_list(l, state.escape));
  for (auto& arg : args) {
    out.push_back(Instruction{std::move(arg)});
  }
  return {};
}

// ---- Plain text arguments -------------------------------------------------

// WORKDIR and USER with nothing after them would silently keep the old
// value; BuildKit refuses them too.
Result<void> one_argument(const Line& l) {
  // Only blank text is refused; the argument is otherwise stored exactly as written.
  ORVANE_TRY_VOID(no_options(l));
  if (text::trim_unicode(l.arguments).empty()) {
    return fail(DockerfileParse{l.keyword + " requires exactly one argument",
                                l.number});
  }
  return {};
}

Result<void> parse_workdir(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(one_argument(l));
  out.push_back(Instruction{WorkdirInstruction{std::string(l.arguments)}});
  return {};
}

Result<void> parse_user(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(one_argument(l));
  out.push_back(Instruction{UserInstruction{std::string(l.arguments)}});
  return {};
}

Result<void> parse_stopsignal(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  out.push_back(Instruction{StopsignalInstruction{std::string(l.arguments)}});
  return {};
}

// The text becomes a "maintainer" label and is also kept unchanged as the instruction's second
// field.
Result<void> parse_maintainer(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  out.push_back(Instruction{LabelInstruction{
      {{"maintainer", std::string(l.arguments)}}, std::string(l.arguments)}});
  return {};
}

Result<void> parse_volume(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  VolumeInstruction volume;
  // Only text starting with "[" is tried as JSON. If that fails, the whole text is one path, so
  // "VOLUME [/data" declares "[/data".
  if (!l.arguments.empty() && l.arguments.front() == '[') {
    auto paths = parse_json_string_array(l.arguments);
    volume.paths = paths ? std::move(*paths)
                         : std::vector<std::string>{std::string(l.arguments)};
  } else {
    volume.paths = text::split_unicode_whitespace(l.arguments);
  }
  out.push_back(Instruction{std::move(volume)});
  return {};
}

// ---- EXPOSE, HEALTHCHECK --------------------------------------------------

Result<void> parse_expose(const Line& l, ReadState& state, Out& out) {
  // Ports are split on any Unicode white space, and each word can add several instructions.
  ORVANE_TRY_VOID(no_options(l));
  const auto words = text::split_unicode_whitespace(l.arguments);
  if (words.empty()) {
    return fail(InvalidInstruction{
        "EXPOSE", "Invalid port number: " + std::string(l.arguments)});
  }
  for (const auto& word : words) {
    // "${PORT}" is read once the build knows the value.
    if (word.find('$') != std::string::npos) {
      out.push_back(
          Instruction{ExposeInstruction{0, ExposeProtocol::tcp, word}});
      continue;
    }
    auto ports = parse_expose_word(word, state.range_ports_left);
    if (!ports) {
      return fail(InvalidInstruction{"EXPOSE", std::move(ports).error()});
    }
    // Only ranges that yield more than one port spend the budget, so single ports and "80-80" are
    // free. "EXPOSE 1000-1999" spends 1000.
    state.range_ports_left -= ports->size() > 1 ? ports->size() : 0;
    for (auto& port : *ports) {
      out.push_back(Instruction{std::move(port)});
    }
  }
  return {};
}

// An absent option gives an empty optional, not an error.
Result<std::optional<Duration>> duration_option(const Options& options,
                                                std::string_view name) {
  ORVANE_TRY_ASSIGN(const auto value, options.text(name));
  if (!value) {
    return std::optional<Duration>();
  }
  const auto d = parse_duration(*value, DurationSyntax::dockerfile);
  if (!d) {
    return fail(
        options.invalid(name, *value, "expected a duration such as 30s"));
  }
  // Zero is allowed, as are values of 1ms or more. A negative duration, or a positive one under a
  // millisecond such as 500 microseconds, is refused.
  if (d->count() < 0 || (d->count() > 0 && *d < std::chrono::milliseconds(1))) {
    return fail(options.invalid(name, *value, "must be 0 or at least 1ms"));
  }
  return std::optional<Duration>(*d);
}

Result<void> parse_healthcheck(const Line& l, ReadState&, Out& out) {
  ORVANE_TRY_ASSIGN(const auto options,
                    Options::parse("HEALTHCHECK", l.flags,
                                   {"interval", "timeout", "start-period",
                                    "start-interval", "retries"}));
  const std::string_view argument = l.arguments;
  // The whole argument must be "none" in any case, so "NONE extra" goes on to be read as a
  // command.
  if (argument.size() == 4 && text::to_lower_ascii(argument) == "none") {
    if (!options.empty()) {
      return fail(InvalidInstruction{"HEALTHCHECK",
                                     "HEALTHCHECK NONE takes no options"});
    }
    out.push_back(
        Instruction{HealthcheckInstruction{HealthcheckInstruction::None{}}});
    return {};
  }
  HealthcheckInstruction::Check check;
  std::size_t type_end = 0;
  // The type word ends at the first ASCII white space character, newline included.
  while (type_end < argument.size() && argument[type_end] != ' ' &&
         argument[type_end] != '\t' && argument[type_end] != '\n' &&
         argument[type_end] != '\v' && argument[type_end] != '\f' &&
         argument[type_end] != '\r') {
    ++type_end;
  }
  // "CMD" matches in any case, and only the text after it is read as the command.
  if (text::to_lower_ascii(argument.substr(0, type_end)) == "cmd") {
    const std::string_view rest = text::trim_unicode(argument.substr(type_end));
    if (rest.empty()) {
      return fail(InvalidInstruction{"HEALTHCHECK",
                                     "Missing command after HEALTHCHECK CMD"});
    }
    // The command is read with the same rules as CMD by handing command_form a Line that holds
    // only the text after "CMD".
    const Line command_line{l.number, l.keyword, l.flags, rest, l.heredocs};
    ORVANE_TRY_ASSIGN(auto command, command_form(command_line));
    const auto* exec = std::get_if<ShellOrExec::Exec>(&command.form);
    // A shell command cannot be empty here because rest was checked, but "CMD []" yields an empty
    // argv.
    if (exec != nullptr && exec->argv.empty()) {
      return fail(InvalidInstruction{"HEALTHCHECK",
                                     "Missing command after HEALTHCHECK CMD"});
    }
    check.command = std::move(command);
  } else {
    // Without the CMD type the whole text is the command.
    check.command = ShellOrExec::shell(std::string(argument));
  }
  struct DurationField {
    std::string_view name;
    std::optional<Duration>* field;
  };
  // Each duration option is read and checked in turn, and the first bad one ends the parse.
  for (const auto& [name, field] :
       {DurationField{"interval", &check.interval},
        DurationField{"timeout", &check.timeout},
        DurationField{"start-period", &check.start_period},
        DurationField{"start-interval", &check.start_interval}}) {
    ORVANE_TRY_ASSIGN(auto d, duration_option(options, name));
    *field = d;
  }
  ORVANE_TRY_ASSIGN(const auto retries, options.text("retries"));
  if (retries) {
    std::uint64_t value = 0;
    // Accepts values up to INT32_MAX, so the cast to uint32 cannot lose digits.
    if (!text::parse_unsigned(*retries, INT32_MAX, value)) {
      return fail(
          options.invalid("retries", *retries, "expected a whole number"));
    }
    check.retries = static_cast<std::uint32_t>(value);
  }
  out.push_back(Instruction{HealthcheckInstruction{std::move(check)}});
  return {};
}

// ---- Dispatch -------------------------------------------------------------

Result<void> parse_onbuild(const Line& l, ReadState& state, Out& out);

struct Keyword {
  std::string_view name;
  Converter convert;
};

// Searched in order by both convert and is_known_keyword. FROM is missing because
// Dockerfile::parse handles it before dispatch.
constexpr Keyword kKeywords[] = {
    {"RUN", parse_run},
    {"COPY", parse_copy},
    {"ADD", parse_add},
    {"ENV", parse_env},
    {"WORKDIR", parse_workdir},
    {"EXPOSE", parse_expose},
    {"LABEL", parse_label},
    {"USER", parse_user},
    {"ENTRYPOINT", parse_entrypoint},
    {"CMD", parse_cmd},
    {"VOLUME", parse_volume},
    {"SHELL", parse_shell},
    {"ARG", parse_arg},
    {"STOPSIGNAL", parse_stopsignal},
    {"HEALTHCHECK", parse_healthcheck},
    {"MAINTAINER", parse_maintainer},
    {"ONBUILD", parse_onbuild},
};

// Decides only which error a line before the first FROM gets: unknown keyword, or known keyword in
// the wrong place.
bool is_known_keyword(std::string_view keyword) {
  for (const auto& k : kKeywords) {
    if (k.name == keyword) {
      return true;
    }
  }
  return keyword == "FROM";
}

std::unexpected<BuildError> unknown_instruction(const Line& l) {
  // printable makes sure odd bytes in the keyword appear readable in the message.
  return fail(DockerfileParse{"unknown instruction: " + text::printable(l.keyword),
                              l.number});
}

// A misspelt keyword is an error: skipping it would build a different image
// from the one the file describes.
Result<void> convert(const Line& l, ReadState& state, Out& out) {
  // Matches the upper-cased keyword exactly against each table entry.
  for (const auto& keyword : kKeywords) {
    if (keyword.name == l.keyword) {
      return keyword.convert(l, state, out);
    }
  }
  return unknown_instruction(l);
}

Result<void> parse_onbuild(const Line& l, ReadState& state, Out& out) {
  ORVANE_TRY_VOID(no_options(l));
  if (l.arguments.empty()) {
    return fail(InvalidInstruction{"ONBUILD",
                                   "ONBUILD requires at least one argument"});
  }
  // Splits the trigger text into its own keyword, flags and arguments, just as the lexer does for
  // a whole line.
  const CommandParts parts = split_command(l.arguments);
  const std::string keyword = text::to_upper_ascii(parts.keyword);
  // Checked before converting, so the trigger is never itself an ONBUILD
  // and reading cannot recurse further.
  if (keyword == "ONBUILD") {
    return fail(InvalidInstruction{
        "ONBUILD", "Chaining ONBUILD via `ONBUILD ONBUILD` isn't allowed"});
  }
  // These two would start or relabel a stage, which a trigger run inside another build cannot do.
  if (keyword == "FROM" || keyword == "MAINTAINER") {
    return fail(InvalidInstruction{
        "ONBUILD", keyword + " isn't allowed as an ONBUILD trigger"});
  }
  // A trigger is kept as one line of text, which cannot carry a body.
  if ((keyword == "COPY" || keyword == "ADD") && !l.heredocs.empty()) {
    return fail(InvalidInstruction{
        "ONBUILD", "a " + keyword + " trigger cannot hold a here-document"});
  }
  // The here-documents are passed on, so a RUN trigger can still use them.
  const Line trigger{l.number, keyword, parts.flags, parts.arguments,
                     l.heredocs};
  Out triggers;
  // Converted into a separate list because one trigger can produce several instructions; "ONBUILD
  // ARG A B" yields two wrapped ARGs. The shared state means EXPOSE ranges in triggers spend the
  // same budget.
  ORVANE_TRY_VOID(convert(trigger, state, triggers));
  for (auto& instruction : triggers) {
    out.push_back(Instruction{OnbuildInstruction{
        std::make_shared<const Instruction>(std::move(instruction))}});
  }
  return {};
}

// index is the stage's position in the file, counting from 0.
Result<Stage> parse_from(const Line& l, std::size_t index) {
  ORVANE_TRY_ASSIGN(const auto options,
                    Options::parse("FROM", l.flags, {"platform"}));
  ORVANE_TRY_ASSIGN(auto platform, options.text("platform"));
  const auto words = text::split_unicode_whitespace(l.arguments);
  Stage stage;
  stage.index = index;
  stage.line = l.number;
  stage.platform = std::move(platform);
  // "AS" matches in any case. Any other word count, including none, fails below, so words[0]
  // always exists after this check.
  if (words.size() == 3 && text::to_lower_ascii(words[1]) == "as") {
    // A name built from global ARGs is checked once the build expands it.
    if (words[2].find('$') == std::string::npos &&
        !is_valid_stage_name(words[2])) {
      return fail(InvalidInstruction{
          "FROM", "Invalid name for build stage: '" + words[2] +
                      "', name can't start with a number or contain symbols"});
    }
    stage.name = words[2];
  } else if (words.size() != 1) {
    return fail(InvalidInstruction{
        "FROM", "FROM requires either one or three arguments"});
  }
  // "image:" or "image:@digest" names no tag; pulling "latest" instead would
  // build from an image the file does not name. A colon before a "/" is a
  // registry port.
  const std::string_view image = std::string_view(words[0]).substr(
      0, std::min(words[0].size(), words[0].find('@')));
  const std::size_t colon = image.rfind(':');
  if (colon != std::string_view::npos &&
      image.find('/', colon) == std::string_view::npos &&
      colon + 1 == image.size()) {
    return fail(DockerfileParse{
        "invalid reference format: empty tag in '" + words[0] + "'", l.number});
  }
  stage.base_image = ImageRef::parse(words[0]);
  return stage;
}

// Errors of the instruction converters name the line they come from.
BuildError at_line(BuildError error, std::size_t line) {
  if (const auto* invalid = error.get_if<InvalidInstruction>();
      invalid != nullptr && invalid->line == 0) {
    InvalidInstruction located = *invalid;
    located.line = line;
    return located;
  }
  return error;
}

bool same_stage_name(std::string_view a, std::string_view b) {
  // Compares names ignoring ASCII case, so "Build" and "build" count as the same stage name.
  return text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

}  // namespace

std::expected<std::vector<ExposeInstruction>, std::string> parse_expose_word(
    std::string_view word, std::size_t max_ports) {
  const std::size_t slash = word.find('/');
  const std::string_view port_text = word.substr(0, slash);
  ExposeProtocol protocol = ExposeProtocol::tcp;
  // A suffix of "udp" in any case selects UDP; otherwise the protocol is TCP.
  if (slash != std::string_view::npos &&
      text::to_lower_ascii(word.substr(slash + 1)) == "udp") {
    protocol = ExposeProtocol::udp;
  }
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  // The search starts at index 1, so a leading "-" is never taken as the range separator.
  const std::size_t dash = port_text.find('-', 1);
  if (dash == std::string_view::npos) {
    // A single port is trimmed before parsing; the two ends of a range are not.
    if (!text::parse_unsigned(text::trim_unicode(port_text), 65535, low)) {
      return std::unexpected("Invalid port number: " + std::string(port_text));
    }
    high = low;
  } else if (!text::parse_unsigned(port_text.substr(0, dash), 65535, low) ||
             !text::parse_unsigned(port_text.substr(dash + 1), 65535, high) ||
             low > high) {
    return std::unexpected("Invalid port range: " + std::string(port_text));
  } else if (static_cast<std::size_t>(high - low + 1) > max_ports) {
    return std::unexpected("Port ranges expose too many ports: " +
                           std::string(port_text));
  }
  std::vector<ExposeInstruction> out;
  out.reserve(static_cast<std::size_t>(high - low + 1));
  // The counter is 64-bit, so the loop ends normally when high is 65535.
  for (std::uint64_t port = low; port <= high; ++port) {
    out.push_back(
        ExposeInstruction{static_cast<std::uint16_t>(port), protocol, {}});
  }
  return out;
}

// Starts with an ASCII letter, then letters, digits, "-", "_" or ".": "build.v2" passes, "1st"
// fails.
bool is_valid_stage_name(std::string_view name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') ||
                        (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

Result<Dockerfile> Dockerfile::parse(std::string_view text,
                                     LineText line_text) {
  Lexer lexer(text);
  RawInstruction raw;
  ReadState state;
  Dockerfile dockerfile;
  std::optional<Stage> current;
  std::size_t last_line = 1;
  while (true) {
    // Lexer errors are returned as they are; no line number is added here.
    ORVANE_TRY_ASSIGN(const auto more, lexer.next(raw));
    if (!more) {
      break;
    }
    // Read on every instruction, so the escape character the lexer reports at this point is used.
    state.escape = lexer.escape();
    last_line = raw.line;
    const Line line{raw.line, text::to_upper_ascii(raw.parts.keyword),
                    raw.parts.flags, raw.parts.arguments, raw.heredocs};
    if (line.keyword == "FROM") {
      // Counts finished stages plus the open one. At the third FROM, one stage is stored and one
      // is open, giving index 2.
      auto stage =
          parse_from(line, dockerfile.stages.size() + (current ? 1 : 0));
      if (!stage) {
        return fail(at_line(std::move(stage).error(), line.number));
      }
      // The open stage is stored before the duplicate-name check, so the new name is compared with
      // every earlier stage.
      if (current) {
        dockerfile.stages.push_back(std::move(*current));
      }
      // "FROM 0" names an earlier stage by its index, as COPY --from does.
      if (const auto* registry =
              std::get_if<ImageRef::Registry>(&stage->base_image.value);
          registry != nullptr && !registry->tag && !registry->digest) {
        std::uint64_t earlier = 0;
        // Only a number smaller than this stage's index is turned into a stage reference; "FROM 5"
        // in stage 1 stays an image name.
        if (text::parse_unsigned(registry->image, SIZE_MAX, earlier) &&
            earlier < stage->index) {
          stage->base_image =
              ImageRef{ImageRef::Stage{std::to_string(earlier)}};
        }
      }
      // Stage names are matched without regard to case, so two that differ
      // only in case are the same name.
      if (stage->name && stage->name->find('$') == std::string::npos) {
        for (const auto& earlier : dockerfile.stages) {
          if (earlier.name && same_stage_name(*earlier.name, *stage->name)) {
            return fail(DockerfileParse{
                "duplicate stage name '" + *stage->name + "'", line.number});
          }
        }
      }
      current = std::move(*stage);
      // Most stages hold a few instructions; this saves the first regrowths.
      current->instructions.reserve(16);
      continue;
    }
    if (!current) {
      // Before the first FROM only ARG may stand (with comments and parser
      // directives): anything else would belong to no stage.
      if (line.keyword != "ARG") {
        if (!is_known_keyword(line.keyword)) {
          return unknown_instruction(line);
        }
        return fail(DockerfileParse{
            line.keyword +
                " before the first FROM: only ARG may come before FROM",
            line.number});
      }
      // Global ARGs go through the same reader as stage ARGs but are stored outside any stage.
      auto args = arg_list(line, state.escape);
      if (!args) {
        return fail(at_line(std::move(args).error(), line.number));
      }
      for (auto& arg : *args) {
        dockerfile.global_args.push_back(std::move(arg));
      }
      continue;
    }
    // One line can add several instructions (ARG, EXPOSE, ONBUILD), so the count before converting
    // marks where the new ones start.
    const std::size_t before = current->instructions.size();
    auto converted = convert(line, state, current->instructions);
    if (!converted) {
      return fail(at_line(std::move(converted).error(), line.number));
    }
    std::string original;
    // The kept text is rebuilt from the keyword as written, each flag and the arguments, joined by
    // single spaces, so it may differ from the file's exact spacing.
    if (line_text == LineText::kept) {
      original = raw.parts.keyword;
      for (const auto& flag : raw.parts.flags) {
        original += ' ' + flag;
      }
      if (!raw.parts.arguments.empty()) {
        original += ' ' + raw.parts.arguments;
      }
    }
    // Every instruction produced from this line gets the same line number and text.
    for (std::size_t i = before; i < current->instructions.size(); ++i) {
      current->instructions[i].line = line.number;
      current->instructions[i].original = original;
    }
  }
  // An empty file or one with only ARGs fails here, reporting the last line read (1 when there was
  // none).
  if (!current) {
    return fail(DockerfileParse{
        "no build stage: the Dockerfile needs a FROM instruction", last_line});
  }
  dockerfile.stages.push_back(std::move(*current));
  // Keeps the escape character in force at the end of the file.
  dockerfile.escape = state.escape;
  return dockerfile;
}

}  // namespace orvane_builder::dockerfile
