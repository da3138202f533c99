/*
 * Maps each instruction variant to buildah commands. RUN, COPY and ADD each become one run, copy
 * or add command, HEALTHCHECK one config that carries all four timings, and ARG nothing. The other
 * setting instructions become config commands, one per value. Each value is shaped for the way
 * buildah parses its option: JSON arrays for entrypoint and cmd, shell words for shell and
 * healthcheck, CSV fields for volume and onbuild, doubled dollars for env. volume_config
 * separately builds the config that adds volumes or takes them out at a commit.
 */
#include "builder/image_build/translate.hpp"

#include <type_traits>

#include "builder/dockerfile/dockerfile_text.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

using namespace dockerfile;
using buildah::BuildahCommand;
using buildah::json_escape;

std::string quote(std::string_view text) {
  // The result is one JSON string literal, so list can join such items into an array.
  return '"' + json_escape(text) + '"';
}

// Builds JSON array text: {"a", "b c"} gives ["a", "b c"], and an empty vector gives [].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

// buildah splits the values of --shell and --healthcheck into words the way
// a shell would (quotes honoured, nothing expanded) and stops at an unquoted
// `;`, `|`, `&`, `<` or `>`. Single quotes keep every character literally.
std::string shell_word(std::string_view word) {
  // An empty word starts as not plain, so it goes through shell_quote rather than vanishing from
  // the joined text.
  bool plain = !word.empty();
  for (const char c : word) {
    // The safe set holds no quote, space, dollar or separator that buildah stops at, so such a
    // word can go bare; one bad character, as in "a b", quotes the whole word.
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  return plain ? std::string(word) : text::shell_quote(word);
}

// Joins words with single spaces: {"/bin/sh", "-c"} gives /bin/sh -c.
std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += shell_word(words[i]);
  }
  return out;
}

// --volume and --onbuild take comma-separated lists (CSV): a value holding a
// comma, a quote or a line break must be one quoted field to stay whole.
std::string csv_field(std::string_view value) {
  // Only commas, quotes, CR and LF force quoting; "/data" passes through unchanged.
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "\"";
  for (const char c : value) {
    // Inner quotes are doubled as CSV requires: a"b,c becomes "a""b,c".
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

// The characters after which buildah would read a `$` as the start of a reference.
bool expands_after_dollar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("_{*#$@!?-").find(c) != std::string_view::npos;
}

// buildah expands $NAME and ${NAME} in --env values against the image's
// variables (an unknown one becomes its bare name). Values arrive here
// final, so every `$` it would read as a reference is doubled: "$$" comes
// out as a single "$".
std::string env_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Each character is copied, and a `$` followed by one of those characters gets a second `$`:
    // "a$HOME$" becomes "a$$HOME$", and the final `$` stays single because nothing follows it.
    out += value[i];
    if (value[i] == '$' && i + 1 < value.size() &&
        expands_after_dollar(value[i + 1])) {
      out += '$';
    }
  }
  return out;
}

// Any byte below 0x20 counts, tab and newline included; the cast keeps the bytes of multibyte
// UTF-8, 0x80 and up, from counting.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return true;
    }
  }
  return false;
}

// Every config command built here has the form config <option> <value> <container>.
BuildahCommand config(std::string option, std::string value,
                      std::string_view container) {
  return BuildahCommand("config")
      .arg(std::move(option))
      .arg(std::move(value))
      .arg(std::string(container));
}

std::vector<BuildahCommand> run_commands(std::string_view container,
                                         const RunInstruction& run) {
  // Only none and host are named; any other setting adds no --network in this translation.
  BuildahCommand cmd("run");
  if (run.network == RunNetwork::none) {
    cmd.arg("--network").arg("none");
  } else if (run.network == RunNetwork::host) {
    cmd.arg("--network").arg("host");
  }
  for (const auto& mount : run.mounts) {
    cmd.arg("--mount=" + mount.mount_spec());
  }
  // The `--` ends buildah's own options, so command words that begin with a dash reach the
  // container unchanged.
  cmd.arg(std::string(container)).arg("--");
  if (const auto* shell = std::get_if<ShellOrExec::Shell>(&run.command.form)) {
    // The shell form always runs through /bin/sh -c here; no SHELL instruction is consulted.
    cmd.arg("/bin/sh").arg("-c").arg(shell->command);
  } else {
    for (const auto& word :
         std::get<ShellOrExec::Exec>(run.command.form).argv) {
      cmd.arg(word);
    }
  }
  return {std::move(cmd)};
}

std::vector<BuildahCommand> copy_commands(std::string_view container,
                                          const CopyInstruction& copy) {
  BuildahCommand cmd("copy");
  if (copy.from) {
    cmd.arg("--from").arg(*copy.from);
  }
  if (copy.chown) {
    cmd.arg("--chown").arg(*copy.chown);
  }
  if (copy.chmod) {
    cmd.arg("--chmod").arg(*copy.chmod);
  }
  // The container comes after all the options and before the sources, and the destination is
  // always the last argument.
  cmd.arg(std::string(container));
  for (const auto& source : copy.sources) {
    cmd.arg(source);
  }
  cmd.arg(copy.destination);
  return {std::move(cmd)};
}

std::vector<BuildahCommand> add_commands(std::string_view container,
                                         const AddInstruction& add) {
  BuildahCommand cmd("add");
  if (add.chown) {
    cmd.arg("--chown").arg(*add.chown);
  }
  if (add.chmod) {
    cmd.arg("--chmod").arg(*add.chmod);
  }
  cmd.arg(std::string(container));
  for (const auto& source : add.sources) {
    cmd.arg(source);
  }
  cmd.arg(add.destination);
  return {std::move(cmd)};
}

// The shell form becomes ["/bin/sh", "-c", command], so the stored entrypoint always has exec
// form.
std::string entrypoint_value(const ShellOrExec& command) {
  if (const auto* shell = std::get_if<ShellOrExec::Shell>(&command.form)) {
    return list({"/bin/sh", "-c", shell->command});
  }
  return list(std::get<ShellOrExec::Exec>(command.form).argv);
}

std::string cmd_value(const ShellOrExec& command) {
  if (const auto* shell = std::get_if<ShellOrExec::Shell>(&command.form)) {
    // buildah reads this form with shell-like rules that turn the escapes
    // \n, \r and \t into letters; such commands go as the JSON array that
    // means the same.
    if (has_control_character(shell->command)) {
      return list({"/bin/sh", "-c", shell->command});
    }
    // Without control characters, "echo hi" gives /bin/sh -c "echo hi".
    return "/bin/sh -c " + quote(shell->command);
  }
  return list(std::get<ShellOrExec::Exec>(command.form).argv);
}

std::vector<BuildahCommand> healthcheck_commands(
    std::string_view container, const HealthcheckInstruction& healthcheck) {
  BuildahCommand cmd("config");
  const auto* check =
      std::get_if<HealthcheckInstruction::Check>(&healthcheck.value);
  // A null check is HEALTHCHECK NONE; every timing below is then sent as zero, which clears the
  // earlier ones.
  if (check == nullptr) {
    cmd.arg("--healthcheck").arg("NONE");
  } else if (const auto* shell =
                 std::get_if<ShellOrExec::Shell>(&check->command.form)) {
    // The whole command becomes one word, so buildah's splitting keeps it in one piece after
    // CMD-SHELL.
    cmd.arg("--healthcheck").arg("CMD-SHELL " + shell_word(shell->command));
  } else {
    const auto& argv = std::get<ShellOrExec::Exec>(check->command.form).argv;
    // An empty exec array gives a bare CMD.
    cmd.arg("--healthcheck")
        .arg(argv.empty() ? "CMD" : "CMD " + shell_words(argv));
  }
  // buildah keeps earlier timings and fills in its own defaults for those
  // not given; zero means "unset" in the image, as a Dockerfile leaves it.
  const auto duration = [](const std::optional<Duration>& d) {
    return d ? duration_text(*d) : std::string("0s");
  };
  std::optional<Duration> none;
  cmd.arg("--healthcheck-interval")
      .arg(duration(check ? check->interval : none));
  cmd.arg("--healthcheck-timeout").arg(duration(check ? check->timeout : none));
  cmd.arg("--healthcheck-start-period")
      .arg(duration(check ? check->start_period : none));
  cmd.arg("--healthcheck-retries")
      .arg(check && check->retries ? std::to_string(*check->retries) : "0");
  cmd.arg(std::string(container));
  return {std::move(cmd)};
}

}  // namespace

// Each branch either returns its own vector or fills out; the static_assert stops compilation for
// any variant not handled above except OnbuildInstruction.
std::vector<BuildahCommand> translate(std::string_view container,
                                      const Instruction& instruction) {
  return std::visit(
      [&](const auto& v) -> std::vector<BuildahCommand> {
        using T = std::decay_t<decltype(v)>;
        std::vector<BuildahCommand> out;
        if constexpr (std::is_same_v<T, RunInstruction>) {
          return run_commands(container, v);
        } else if constexpr (std::is_same_v<T, CopyInstruction>) {
          return copy_commands(container, v);
        } else if constexpr (std::is_same_v<T, AddInstruction>) {
          return add_commands(container, v);
        } else if constexpr (std::is_same_v<T, EnvInstruction>) {
          for (const auto& [name, value] : v.vars) {
            // Only values are escaped, not names; each variable becomes its own config command, in
            // the order v.vars yields them.
            out.push_back(
                config("--env", name + "=" + env_value(value), container));
          }
        } else if constexpr (std::is_same_v<T, WorkdirInstruction>) {
          out.push_back(config("--workingdir", v.path, container));
        } else if constexpr (std::is_same_v<T, ExposeInstruction>) {
          // Port 8080 with udp gives 8080/udp; any other protocol gives /tcp.
          out.push_back(
              config("--port",
                     std::to_string(v.port) +
                         (v.protocol == ExposeProtocol::udp ? "/udp" : "/tcp"),
                     container));
        } else if constexpr (std::is_same_v<T, LabelInstruction>) {
          for (const auto& [key, value] : v.labels) {
            out.push_back(config("--label", key + "=" + value, container));
          }
          if (v.author) {
            out.push_back(config("--author", *v.author, container));
          }
        } else if constexpr (std::is_same_v<T, UserInstruction>) {
          out.push_back(config("--user", v.user, container));
        } else if constexpr (std::is_same_v<T, EntrypointInstruction>) {
          out.push_back(
              config("--entrypoint", entrypoint_value(v.command), container));
        } else if constexpr (std::is_same_v<T, CmdInstruction>) {
          out.push_back(config("--cmd", cmd_value(v.command), container));
        } else if constexpr (std::is_same_v<T, VolumeInstruction>) {
          for (const auto& path : v.paths) {
            out.push_back(config("--volume", csv_field(path), container));
          }
        } else if constexpr (std::is_same_v<T, ShellInstruction>) {
          out.push_back(config("--shell", shell_words(v.argv), container));
        } else if constexpr (std::is_same_v<T, ArgInstruction>) {
          // Build arguments change no image setting.
        } else if constexpr (std::is_same_v<T, StopsignalInstruction>) {
          out.push_back(config("--stop-signal", v.signal, container));
        } else if constexpr (std::is_same_v<T, HealthcheckInstruction>) {
          return healthcheck_commands(container, v);
        } else {
          static_assert(std::is_same_v<T, OnbuildInstruction>);
          // An ONBUILD with no inner instruction produces no command; otherwise the inner
          // instruction is written back as Dockerfile text and sent as one CSV field.
          if (v.instruction) {
            out.push_back(config("--onbuild",
                                 csv_field(to_dockerfile_text(*v.instruction)),
                                 container));
          }
        }
        return out;
      },
      instruction.value);
}

// Unlike translate, all the paths go into a single config command.
BuildahCommand volume_config(std::string_view container,
                             const std::vector<std::string>& paths,
                             bool remove) {
  BuildahCommand command("config");
  for (const auto& path : paths) {
    // buildah takes a trailing "-" as the removal of that volume.
    command.arg("--volume").arg(csv_field(remove ? path + "-" : path));
  }
  command.arg(std::string(container));
  return command;
}

}  // namespace orvane_builder::image_build
