// Interim stand-in for the command translation until the buildah driver
// lands; removed at that merge.
#include <string>

#include "builder/buildah/command.hpp"
#include "builder/debug_format.hpp"

namespace orvane_builder::buildah {
namespace {

namespace df = dockerfile;

// Produces one JSON string literal: the text JSON-escaped and wrapped in double quotes. list joins
// such literals into a JSON array, so a and b give ["a", "b"].
std::string quote(std::string_view t) { return "\"" + json_escape(t) + "\""; }

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += (i ? ", " : "") + quote(v[i]);
  }
  return out + "]";
}

// duration_cast truncates to whole seconds, so 1500 ms becomes "1s".
std::string seconds(df::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

// Only backslash, double quote, newline, carriage return and tab are escaped; every other byte is
// copied as it is.
std::string json_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// An argument is quoted only when it holds a blank or a double quote, and inner quotes get a
// backslash; every argument is printed as stored.
std::string BuildahCommand::to_command_string() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    if (a.find_first_of(" \"") != std::string::npos) {
      out += '"';
      for (const char c : a) {
        if (c == '"') {
          out += '\\';
        }
        out += c;
      }
      out += '"';
    } else {
      out += a;
    }
  }
  return out;
}

// Environment entries follow the map's iteration order as quoted key: value pairs; the closing "}
// }" ends both the env map and the struct.
std::string BuildahCommand::debug_text() const {
  std::string env_text = "{";
  bool first = true;
  for (const auto& [k, v] : env) {
    env_text += (first ? "" : ", ") + debug_quote(k) + ": " + debug_quote(v);
    first = false;
  }
  return "BuildahCommand { program: " + debug_quote(program) + ", args: " +
         debug_list(args) + ", env: " + env_text + "} }";
}

BuildahCommand BuildahCommand::rm(std::string container) {
  return BuildahCommand("rm").arg(std::move(container));
}

BuildahCommand BuildahCommand::commit(std::string container, std::string image,
                                      std::optional<std::string> format, bool squash) {
  BuildahCommand c("commit");
  if (format) {
    c.arg("--format").arg(*format);
  }
  if (squash) {
    c.arg("--squash");
  }
  // std::move(c) selects the rvalue arg overload, so the chain hands the finished command back by
  // move.
  return std::move(c).arg(std::move(container)).arg(std::move(image));
}

BuildahCommand BuildahCommand::tag(std::string image, std::string new_name) {
  return BuildahCommand("tag").arg(std::move(image)).arg(std::move(new_name));
}

// Translates one instruction into zero or more buildah commands aimed at the container; an
// instruction kind not matched below yields an empty vector.
std::vector<BuildahCommand> BuildahCommand::from_instruction(
    std::string_view container_view, const df::Instruction& instruction) {
  const std::string c(container_view);
  std::vector<BuildahCommand> out;
  // Each option becomes its own buildah config OPTION VALUE CONTAINER command, so an ENV with two
  // variables yields two commands.
  auto config = [&](std::string option, std::string value) {
    out.push_back(BuildahCommand("config").arg(std::move(option)).arg(std::move(value)).arg(c));
  };
  if (const auto* run = instruction.get_if<df::RunInstruction>()) {
    BuildahCommand cmd("run");
    // Each mount becomes one --mount=SPEC argument, placed before the container.
    for (const auto& m : run->mounts) {
      cmd.arg("--mount=" + m.mount_spec());
    }
    // Everything after "--" is the command to run, not buildah options; the shell form runs
    // /bin/sh -c with the whole command as one argument.
    cmd.arg(c).arg("--");
    if (const auto* s = std::get_if<df::ShellOrExec::Shell>(&run->command.form)) {
      cmd.arg("/bin/sh").arg("-c").arg(s->command);
    } else {
      // The exec form passes each argv element as its own argument, with no shell.
      for (const auto& a : std::get<df::ShellOrExec::Exec>(run->command.form).argv) {
        cmd.arg(a);
      }
    }
    out.push_back(std::move(cmd));
  } else if (const auto* copy = instruction.get_if<df::CopyInstruction>()) {
    // Options come in the order --from, --chown, --chmod, then the container, every source and the
    // destination last; ADD below follows the same order without --from.
    BuildahCommand cmd("copy");
    if (copy->from) cmd.arg("--from").arg(*copy->from);
    if (copy->chown) cmd.arg("--chown").arg(*copy->chown);
    if (copy->chmod) cmd.arg("--chmod").arg(*copy->chmod);
    cmd.arg(c);
    for (const auto& s : copy->sources) cmd.arg(s);
    cmd.arg(copy->destination);
    out.push_back(std::move(cmd));
  } else if (const auto* add = instruction.get_if<df::AddInstruction>()) {
    BuildahCommand cmd("add");
    if (add->chown) cmd.arg("--chown").arg(*add->chown);
    if (add->chmod) cmd.arg("--chmod").arg(*add->chmod);
    cmd.arg(c);
    for (const auto& s : add->sources) cmd.arg(s);
    cmd.arg(add->destination);
    out.push_back(std::move(cmd));
  } else if (const auto* env = instruction.get_if<df::EnvInstruction>()) {
    for (const auto& [k, v] : env->vars) config("--env", k + "=" + v);
  } else if (const auto* wd = instruction.get_if<df::WorkdirInstruction>()) {
    config("--workingdir", wd->path);
  } else if (const auto* ex = instruction.get_if<df::ExposeInstruction>()) {
    // Example: port 8080 with UDP gives --port 8080/udp; any other protocol value gives /tcp.
    config("--port", std::to_string(ex->port) +
                         (ex->protocol == df::ExposeProtocol::udp ? "/udp" : "/tcp"));
  } else if (const auto* label = instruction.get_if<df::LabelInstruction>()) {
    for (const auto& [k, v] : label->labels) config("--label", k + "=" + v);
  } else if (const auto* user = instruction.get_if<df::UserInstruction>()) {
    config("--user", user->user);
  } else if (const auto* ep = instruction.get_if<df::EntrypointInstruction>()) {
    if (const auto* s = std::get_if<df::ShellOrExec::Shell>(&ep->command.form)) {
      // A shell-form entrypoint is stored as the JSON array ["/bin/sh", "-c", command].
      config("--entrypoint", list({"/bin/sh", "-c", s->command}));
    } else {
      config("--entrypoint", list(std::get<df::ShellOrExec::Exec>(ep->command.form).argv));
    }
  } else if (const auto* cmd = instruction.get_if<df::CmdInstruction>()) {
    if (const auto* s = std::get_if<df::ShellOrExec::Shell>(&cmd->command.form)) {
      // A shell-form CMD is one string: /bin/sh -c followed by the command as a JSON literal, so
      // echo hi gives /bin/sh -c "echo hi".
      config("--cmd", "/bin/sh -c " + quote(s->command));
    } else {
      config("--cmd", list(std::get<df::ShellOrExec::Exec>(cmd->command.form).argv));
    }
  } else if (const auto* vol = instruction.get_if<df::VolumeInstruction>()) {
    for (const auto& p : vol->paths) config("--volume", p);
  } else if (const auto* sh = instruction.get_if<df::ShellInstruction>()) {
    // The shell's argv is passed as a JSON array.
    config("--shell", list(sh->argv));
  } else if (const auto* sig = instruction.get_if<df::StopsignalInstruction>()) {
    config("--stop-signal", sig->signal);
  } else if (const auto* hc = instruction.get_if<df::HealthcheckInstruction>()) {
    // NONE goes through the config helper; a real check is built by hand because it carries
    // several options in a single config call.
    if (std::holds_alternative<df::HealthcheckInstruction::None>(hc->value)) {
      config("--healthcheck", "NONE");
    } else {
      const auto& check = std::get<df::HealthcheckInstruction::Check>(hc->value);
      BuildahCommand h("config");
      h.arg("--healthcheck");
      // The shell form gives "CMD command"; the exec form gives CMD followed by a JSON array, such
      // as CMD ["curl", "-f"].
      if (const auto* s = std::get_if<df::ShellOrExec::Shell>(&check.command.form)) {
        h.arg("CMD " + s->command);
      } else {
        std::string v = "CMD [";
        const auto& argv = std::get<df::ShellOrExec::Exec>(check.command.form).argv;
        for (std::size_t i = 0; i < argv.size(); ++i) v += (i ? ", " : "") + quote(argv[i]);
        h.arg(v + "]");
      }
      // Only the durations and retries that are set are passed; each duration goes through
      // seconds(), so 30 s gives "30s".
      if (check.interval) h.arg("--healthcheck-interval").arg(seconds(*check.interval));
      if (check.timeout) h.arg("--healthcheck-timeout").arg(seconds(*check.timeout));
      if (check.start_period) h.arg("--healthcheck-start-period").arg(seconds(*check.start_period));
      if (check.retries) h.arg("--healthcheck-retries").arg(std::to_string(*check.retries));
      // The container comes last, after every healthcheck option.
      h.arg(c);
      out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace orvane_builder::buildah
