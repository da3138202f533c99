/*
 * Writes parsed instructions back as single Dockerfile lines. to_dockerfile_text dispatches on the
 * instruction's variant to one helper per kind. Each helper writes its flags in a fixed order,
 * each followed by a blank, and then its arguments. A plain form is kept unless an item holds
 * white space, quotes, backslashes or other text a bare word cannot carry; then the item is quoted
 * (word) or the list is written as JSON (paths, command_text). ONBUILD recurses on the instruction
 * it wraps.
 */
#include "builder/dockerfile/dockerfile_text.hpp"

#include <type_traits>

#include "builder/text.hpp"

namespace orvane_builder::dockerfile {
namespace {

// Non-ASCII white space counts too; a byte that does not decode is stepped over on its own and
// never counts.
bool has_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(s, i, cp);
    if (len != 0 && text::is_unicode_whitespace(cp)) {
      return true;
    }
    i += len == 0 ? 1 : len;
  }
  return false;
}

// Only CR and LF are checked; other Unicode line separators are not.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// A key or value of ENV, LABEL or ARG. `$` is left alone: the reference
// expands when the line is read again, as it would have the first time.
std::string word(std::string_view s, bool is_key) {
  // An empty text is quoted so that `""` still shows it. A key holding `=` is quoted because the
  // first `=` would otherwise split the pair there: key `a=b` is written `"a=b"`.
  const bool plain = !s.empty() && !has_whitespace(s) &&
                     s.find_first_of("\"'\\") == std::string_view::npos &&
                     (!is_key || s.find('=') == std::string_view::npos);
  if (plain) {
    return std::string(s);
  }
  std::string out = "\"";
  // Only `"` and `\` get a backslash inside the quotes, e.g. value `a b` becomes `"a b"`.
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// Paths of COPY and ADD: plain words when each is one, else the JSON form.
std::string paths(const std::vector<std::string>& sources,
                  const std::string& destination) {
  // The destination joins the sources, so one check and one output cover every path.
  std::vector<std::string> all = sources;
  all.push_back(destination);
  bool plain = true;
  for (const auto& p : all) {
    // A leading `[` would read as JSON and a leading `--` as a flag. That, an empty path, white
    // space, a quote or a backslash in any one path sends every path to the JSON form.
    if (p.empty() || has_whitespace(p) || p.starts_with('[') ||
        p.starts_with("--") || p.find_first_of("\"'\\") != std::string::npos) {
      plain = false;
    }
  }
  if (!plain) {
    return text::json_list(all);
  }
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += all[i];
  }
  return out;
}

std::string command_text(const ShellOrExec& command) {
  // An exec form is always written as a JSON list, whatever its items hold.
  if (const auto* exec = std::get_if<ShellOrExec::Exec>(&command.form)) {
    return text::json_list(exec->argv);
  }
  const auto& shell = std::get<ShellOrExec::Shell>(command.form).command;
  // A line break would end the Dockerfile line; the exec form of the same
  // shell call carries it.
  if (has_line_break(shell)) {
    return text::json_list({"/bin/sh", "-c", shell});
  }
  return shell;
}

std::string optional_flag(std::string_view name,
                          const std::optional<std::string>& value) {
  if (!value) {
    return "";
  }
  return "--" + std::string(name) + "=" + *value + " ";
}

std::string run_text(const RunInstruction& run) {
  std::string out = "RUN ";
  for (const auto& mount : run.mounts) {
    out += "--mount=" + mount.mount_spec();
    // Read again, a bind mount is read-only unless it says rw; mount_spec
    // leaves that out because buildah run mounts read-write by default.
    const auto* bind = std::get_if<RunMount::Bind>(&mount.value);
    if (bind != nullptr && !bind->readonly) {
      out += ",rw";
    }
    out += " ";
  }
  if (run.network) {
    // The name is picked by the network value's integer position, so this list must follow the
    // enum's order.
    static constexpr const char* kNetworks[] = {"default", "none", "host"};
    out += std::string("--network=") +
           kNetworks[static_cast<int>(*run.network)] + " ";
  }
  if (run.security) {
    // Any value other than insecure is written as sandbox.
    out += run.security == RunSecurity::insecure ? "--security=insecure "
                                                 : "--security=sandbox ";
  }
  return out + command_text(run.command);
}

// "<<NAME " per here-document; the bodies follow no single line.
std::string heredoc_words(const std::vector<HeredocSource>& heredocs) {
  std::string out;
  for (const auto& doc : heredocs) {
    // A quoted name marks a here-document whose body is not expanded, e.g. name EOF without
    // expansion gives `<<'EOF' `.
    out += (doc.expand ? "<<" : "<<'") + doc.name + (doc.expand ? " " : "' ");
  }
  return out;
}

std::string copy_text(const CopyInstruction& copy) {
  std::string out = "COPY ";
  // Every flag ends in a blank, so the paths can be appended directly.
  out += optional_flag("from", copy.from);
  out += optional_flag("chown", copy.chown);
  out += optional_flag("chmod", copy.chmod);
  if (copy.link) {
    out += "--link ";
  }
  for (const auto& pattern : copy.exclude) {
    out += "--exclude=" + pattern + " ";
  }
  return out + heredoc_words(copy.heredocs) +
         paths(copy.sources, copy.destination);
}

std::string add_text(const AddInstruction& add) {
  std::string out = "ADD ";
  out += optional_flag("chown", add.chown);
  out += optional_flag("chmod", add.chmod);
  if (add.link) {
    out += "--link ";
  }
  out += optional_flag("checksum", add.checksum);
  if (add.keep_git_dir) {
    out += "--keep-git-dir=true ";
  }
  return out + paths(add.sources, add.destination);
}

std::string pairs_text(std::string_view keyword, const StringMap& map) {
  std::string out(keyword);
  for (const auto& [key, value] : map) {
    // E.g. {A: 1, "B C": "x y"} gives `ENV A=1 "B C"="x y"`, in the map's iteration order.
    out += ' ' + word(key, true) + '=' + word(value, false);
  }
  return out;
}

std::string healthcheck_text(const HealthcheckInstruction& healthcheck) {
  const auto* check =
      std::get_if<HealthcheckInstruction::Check>(&healthcheck.value);
  // A value that is not a Check means the image's health check is turned off.
  if (check == nullptr) {
    return "HEALTHCHECK NONE";
  }
  std::string out = "HEALTHCHECK ";
  const auto duration_flag = [&](std::string_view name,
                                 const std::optional<Duration>& d) {
    if (d) {
      out += "--" + std::string(name) + "=" + duration_text(*d) + " ";
    }
  };
  duration_flag("interval", check->interval);
  duration_flag("timeout", check->timeout);
  duration_flag("start-period", check->start_period);
  duration_flag("start-interval", check->start_interval);
  if (check->retries) {
    out += "--retries=" + std::to_string(*check->retries) + " ";
  }
  return out + "CMD " + command_text(check->command);
}

}  // namespace

std::string duration_text(Duration duration) {
  const auto ns = duration.count();
  // The largest unit that divides exactly wins. E.g. 1 500 000 000 ns is not whole seconds but is
  // whole milliseconds, giving 1500ms, while 250 ns gives 250ns. Zero divides evenly and gives 0s.
  if (ns % 1'000'000'000 == 0) {
    return std::to_string(ns / 1'000'000'000) + "s";
  }
  if (ns % 1'000'000 == 0) {
    return std::to_string(ns / 1'000'000) + "ms";
  }
  if (ns % 1'000 == 0) {
    return std::to_string(ns / 1'000) + "us";
  }
  return std::to_string(ns) + "ns";
}

std::string to_dockerfile_text(const Instruction& instruction) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RunInstruction>) {
          return run_text(v);
        } else if constexpr (std::is_same_v<T, CopyInstruction>) {
          return copy_text(v);
        } else if constexpr (std::is_same_v<T, AddInstruction>) {
          return add_text(v);
        } else if constexpr (std::is_same_v<T, EnvInstruction>) {
          return pairs_text("ENV", v.vars);
        } else if constexpr (std::is_same_v<T, WorkdirInstruction>) {
          return "WORKDIR " + v.path;
        } else if constexpr (std::is_same_v<T, ExposeInstruction>) {
          // A port kept as its own text is written as it was; otherwise the number gets a
          // protocol, e.g. 8080/tcp.
          if (!v.text.empty()) {
            return "EXPOSE " + v.text;
          }
          return "EXPOSE " + std::to_string(v.port) +
                 (v.protocol == ExposeProtocol::udp ? "/udp" : "/tcp");
        } else if constexpr (std::is_same_v<T, LabelInstruction>) {
          // A label written for an author goes back as MAINTAINER rather than LABEL.
          if (v.author) {
            return "MAINTAINER " + *v.author;
          }
          return pairs_text("LABEL", v.labels);
        } else if constexpr (std::is_same_v<T, UserInstruction>) {
          return "USER " + v.user;
        } else if constexpr (std::is_same_v<T, EntrypointInstruction>) {
          return "ENTRYPOINT " + command_text(v.command);
        } else if constexpr (std::is_same_v<T, CmdInstruction>) {
          return "CMD " + command_text(v.command);
        } else if constexpr (std::is_same_v<T, VolumeInstruction>) {
          return "VOLUME " + text::json_list(v.paths);
        } else if constexpr (std::is_same_v<T, ShellInstruction>) {
          return "SHELL " + text::json_list(v.argv);
        } else if constexpr (std::is_same_v<T, ArgInstruction>) {
          std::string out = "ARG " + v.name;
          if (v.default_value) {
            out += '=' + word(*v.default_value, false);
          }
          return out;
        } else if constexpr (std::is_same_v<T, StopsignalInstruction>) {
          return "STOPSIGNAL " + v.signal;
        } else if constexpr (std::is_same_v<T, HealthcheckInstruction>) {
          return healthcheck_text(v);
        } else {
          // Any instruction kind not matched above stops compilation here until it gets its own
          // branch.
          static_assert(std::is_same_v<T, OnbuildInstruction>);
          if (!v.instruction) {
            // An ONBUILD with no wrapped instruction is written as the bare keyword.
            return "ONBUILD";
          }
          return "ONBUILD " + to_dockerfile_text(*v.instruction);
        }
      },
      instruction.value);
}

}  // namespace orvane_builder::dockerfile
