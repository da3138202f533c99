/*
 * Parses the values of --secret, --ssh, --build-context and --output into option structs,
 * returning a message that names the option instead of throwing, and reads a parsed secret's value
 * from a file or the environment. The comma-separated specs share split_fields, and every id and
 * name is checked by check_name. read_secret takes an already parsed SecretOption and fails once
 * the bytes read exceed kMaxSecretSize.
 */
#include "builder/image_build/input_options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;

// key=value fields separated by commas; a field without "=" has no value.
std::expected<Fields, std::string> split_fields(std::string_view spec,
                                                std::string_view option) {
  // Each comma ends a field, so a leading, trailing or doubled comma gives an empty field and an
  // error: "id=a,,src=b" fails, "id=a" gives one pair. Repeated keys are all kept in order, so
  // callers that assign per key keep the last one.
  Fields out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = spec.find(',', start);
    const std::string_view field = spec.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start);
    if (field.empty()) {
      return std::unexpected(std::string(option) + ": empty field in '" +
                             std::string(spec) + "'");
    }
    // Splits at the first '=', so a value may contain '=': "src=a=b" gives key "src" and value
    // "a=b". "=x" gives an empty key, which the callers reject as unknown.
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(field), std::nullopt);
    } else {
      out.emplace_back(std::string(field.substr(0, eq)),
                       std::string(field.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) {
      return out;
    }
    start = comma + 1;
  }
}

// Flags bytes below 0x20 and DEL. Bytes of 0x80 and above pass here; check_name tests UTF-8 on its
// own.
bool has_control(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// Ids and names become file names and appear in messages.
std::optional<std::string> check_name(std::string_view option,
                                      std::string_view what,
                                      std::string_view name) {
  if (name.empty()) {
    return std::string(option) + ": " + std::string(what) + " is empty";
  }
  // A valid name has 1 to 255 bytes, no control byte, slash or space, is not "." or "..", and is
  // valid UTF-8. nullopt means the name passed.
  if (name.size() > 255 || has_control(name) ||
      name.find_first_of("/ ") != std::string_view::npos || name == "." ||
      name == ".." || !text::is_valid_utf8(name)) {
    return std::string(option) + ": invalid " + std::string(what) + " '" +
           std::string(name) + "'";
  }
  return std::nullopt;
}

// Compares case-insensitively: "TRUE" and "1" give true, "False" and "0" give false, and anything
// else, such as "yes", gives nullopt.
std::optional<bool> parse_true_false(std::string_view value) {
  const std::string lower = text::to_lower_ascii(value);
  if (lower == "true" || lower == "1") {
    return true;
  }
  if (lower == "false" || lower == "0") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SecretOption, std::string> parse_secret_option(
    std::string_view spec) {
  constexpr std::string_view kOption = "--secret";
  auto fields = split_fields(spec, kOption);
  if (!fields) {
    return std::unexpected(fields.error());
  }
  std::optional<std::string> id;
  std::optional<std::string> src;
  std::optional<std::string> env;
  std::optional<std::string> type;
  for (auto& [key, value] : *fields) {
    // Every field must carry a value, so "id=a,src" fails on "src".
    if (!value) {
      return std::unexpected(std::string(kOption) + ": field '" + key +
                             "' must be key=value");
    }
    if (key == "id") {
      id = std::move(value);
    } else if (key == "src" || key == "source") {
      src = std::move(value);
    } else if (key == "env") {
      env = std::move(value);
    } else if (key == "type") {
      type = std::move(value);
    } else {
      return std::unexpected(std::string(kOption) + ": unknown key '" + key +
                             "'");
    }
  }
  if (!id) {
    return std::unexpected(std::string(kOption) + ": id=ID is missing");
  }
  if (auto bad = check_name(kOption, "id", *id)) {
    return std::unexpected(*bad);
  }
  // Checked before the type, so src together with env fails whatever type says.
  if (src && env) {
    return std::unexpected(std::string(kOption) +
                           ": give src or env, not both");
  }
  SecretOption out;
  out.id = *id;
  if (type && *type != "file" && *type != "env") {
    return std::unexpected(std::string(kOption) + ": unknown type '" + *type +
                           "' (file or env)");
  }
  // An explicit type decides; without one, a present src means a file secret. "id=k,src=/p" is a
  // file secret, "id=tok" an env secret.
  const bool file = type ? *type == "file" : src.has_value();
  if (file) {
    if (env) {
      return std::unexpected(std::string(kOption) +
                             ": a file secret takes src, not env");
    }
    if (!src || src->empty()) {
      return std::unexpected(std::string(kOption) + ": secret '" + *id +
                             "' needs src=PATH");
    }
    out.kind = SecretOption::Kind::file;
    out.source = *src;
    return out;
  }
  if (src) {
    return std::unexpected(std::string(kOption) +
                           ": an env secret takes env, not src");
  }
  out.kind = SecretOption::Kind::env;
  // The variable name defaults to the id, so "id=TOKEN" reads $TOKEN.
  out.source = env ? *env : *id;
  if (out.source.empty() || out.source.find('=') != std::string::npos ||
      has_control(out.source)) {
    return std::unexpected(std::string(kOption) +
                           ": invalid environment variable name for secret '" +
                           *id + "'");
  }
  return out;
}

Result<std::string> read_secret(const SecretOption& option) {
  if (option.kind == SecretOption::Kind::env) {
    // An unset variable fails; a variable set to an empty value gives an empty secret.
    const char* value = std::getenv(option.source.c_str());
    if (value == nullptr) {
      return fail(InvalidInstruction{
          "--secret", "secret '" + option.id + "': environment variable " +
                          option.source + " is not set"});
    }
    return std::string(value);
  }
  const auto failed = [&](int error) {
    return fail(ContextRead{"secret '" + option.id + "' (" + option.source +
                                ")",
                            OsError::from_errno(error)});
  };
  // O_NONBLOCK keeps the open of a FIFO or device from waiting, and fstat then runs on the same
  // descriptor, so the file that passes the regular-file check is the one read.
  const int fd = ::open(option.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY |
                                                    O_NONBLOCK);
  if (fd < 0) {
    return failed(errno);
  }
  struct stat st {};
  std::string out;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretSize) {
    error = EFBIG;
  } else {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried instead of being reported as a failure.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) {
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > kMaxSecretSize) {
        error = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  // The descriptor was closed above on every path, so a failure returns with no descriptor left
  // open.
  if (error != 0) {
    return failed(error);
  }
  return out;
}

std::expected<SshOption, std::string> parse_ssh_option(std::string_view spec) {
  constexpr std::string_view kOption = "--ssh";
  SshOption out;
  // Without '=', the whole spec is the id and the socket stays unset: "default" gives id
  // "default". "=x" gives an empty id, which check_name rejects.
  const std::size_t eq = spec.find('=');
  out.id = std::string(spec.substr(0, eq));
  if (auto bad = check_name(kOption, "id", out.id)) {
    return std::unexpected(*bad);
  }
  // Commas are rejected in the id in addition to check_name's rules.
  if (out.id.find(',') != std::string::npos) {
    return std::unexpected(std::string(kOption) + ": invalid id '" + out.id +
                           "'");
  }
  if (eq != std::string_view::npos) {
    out.socket = std::string(spec.substr(eq + 1));
    if (out.socket.empty() || has_control(out.socket)) {
      return std::unexpected(std::string(kOption) + ": '" + out.id +
                             "' needs a socket path after '='");
    }
    if (out.socket.find(',') != std::string::npos) {
      // Docker takes key files here; only an agent's socket works.
      return std::unexpected(std::string(kOption) +
                             ": give one agent socket per id");
    }
  }
  return out;
}

std::expected<BuildContextOption, std::string> parse_build_context_option(
    std::string_view spec) {
  constexpr std::string_view kOption = "--build-context";
  // Splits at the first '=', so "lib=a=b" names the directory "a=b".
  const std::size_t eq = spec.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(std::string(kOption) +
                           ": expected NAME=PATH or NAME=docker-image://REF");
  }
  BuildContextOption out;
  out.name = std::string(spec.substr(0, eq));
  if (auto bad = check_name(kOption, "name", out.name)) {
    return std::unexpected(*bad);
  }
  // Commas, colons and '@' are rejected in the name in addition to check_name's rules.
  if (out.name.find_first_of(",:@") != std::string::npos) {
    return std::unexpected(std::string(kOption) + ": invalid name '" +
                           out.name + "'");
  }
  const std::string_view value = spec.substr(eq + 1);
  constexpr std::string_view kImage = "docker-image://";
  if (value.starts_with(kImage)) {
    out.kind = BuildContextOption::Kind::image;
    out.value = std::string(value.substr(kImage.size()));
    if (out.value.empty() || has_control(out.value) ||
        out.value.find_first_of(" \t") != std::string::npos) {
      return std::unexpected(std::string(kOption) + ": '" + out.name +
                             "' needs an image reference");
    }
    return out;
  }
  // Any other URL scheme is rejected. Everything left, such as "src=../lib", is a path, stored
  // without checking that it exists.
  if (value.find("://") != std::string_view::npos) {
    return std::unexpected(std::string(kOption) + ": '" + out.name +
                           "': only directories and docker-image:// "
                           "references are supported");
  }
  if (value.empty() || has_control(value)) {
    return std::unexpected(std::string(kOption) + ": '" + out.name +
                           "' needs a directory");
  }
  out.kind = BuildContextOption::Kind::path;
  out.value = std::string(value);
  return out;
}

std::expected<OutputOption, std::string> parse_output_option(
    std::string_view spec) {
  constexpr std::string_view kOption = "--output";
  OutputOption out;
  // A bare "-" is a tar output whose destination is "-".
  if (spec == "-") {
    out.kind = OutputOption::Kind::tar;
    out.dest = "-";
    return out;
  }
  // A spec with neither '=' nor ',' is taken whole as the destination, and the kind keeps
  // OutputOption's default.
  if (spec.find('=') == std::string_view::npos &&
      spec.find(',') == std::string_view::npos) {
    if (spec.empty() || has_control(spec)) {
      return std::unexpected(std::string(kOption) + ": a destination is needed");
    }
    out.dest = std::string(spec);
    return out;
  }
  auto fields = split_fields(spec, kOption);
  if (!fields) {
    return std::unexpected(fields.error());
  }
  std::optional<std::string> type;
  std::optional<std::string> dest;
  for (auto& [key, value] : *fields) {
    if (!value) {
      return std::unexpected(std::string(kOption) + ": field '" + key +
                             "' must be key=value");
    }
    if (key == "type") {
      type = std::move(value);
    } else if (key == "dest") {
      dest = std::move(value);
    } else if (key == "overwrite") {
      const auto b = parse_true_false(*value);
      if (!b) {
        return std::unexpected(std::string(kOption) +
                               ": overwrite must be true or false");
      }
      out.overwrite = *b;
    } else {
      return std::unexpected(std::string(kOption) + ": unknown key '" + key +
                             "'");
    }
  }
  // type=tar selects tar; a missing type or type=local selects local. "type=tar,dest=out.tar"
  // gives a tar to out.tar.
  if (type && *type == "tar") {
    out.kind = OutputOption::Kind::tar;
  } else if (!type || *type == "local") {
    out.kind = OutputOption::Kind::local;
  } else {
    return std::unexpected(std::string(kOption) + ": unsupported type '" +
                           *type + "' (local or tar)");
  }
  if (!dest || dest->empty() || has_control(*dest)) {
    return std::unexpected(std::string(kOption) + ": dest=PATH is missing");
  }
  // "-" is accepted as a destination only for tar, so "type=local,dest=-" fails.
  if (*dest == "-" && out.kind == OutputOption::Kind::local) {
    return std::unexpected(std::string(kOption) +
                           ": a local output needs a directory, not '-'");
  }
  out.dest = *dest;
  return out;
}

}  // namespace orvane_builder::image_build
