#pragma once

// The small option grammars of the build command: --secret, --ssh,
// --build-context and --output. Each reads one option value and says what
// is wrong with it in a message fit for a usage error; none touches a file.

#include <expected>
#include <string>
#include <string_view>

#include "builder/error.hpp"

namespace orvane_builder::image_build {

// --secret id=ID[,src=PATH|,env=VAR][,type=file|env]; a bare id reads the
// environment variable of that name.
struct SecretOption {
  enum class Kind { file, env };
  std::string id;
  Kind kind = Kind::env;
  std::string source;  // the file, or the variable's name
  friend bool operator==(const SecretOption&, const SecretOption&) = default;
};
std::expected<SecretOption, std::string> parse_secret_option(
    std::string_view spec);

// The secret's value: the whole file (at most kMaxSecretSize bytes, a
// regular file), or the variable. Fails naming the id, never the value.
inline constexpr std::size_t kMaxSecretSize = 512 * 1024;
Result<std::string> read_secret(const SecretOption& option);

// --ssh default|ID[=SOCKET]; without a socket, SSH_AUTH_SOCK is meant.
struct SshOption {
  std::string id;
  std::string socket;  // empty: the agent of SSH_AUTH_SOCK
  friend bool operator==(const SshOption&, const SshOption&) = default;
};
std::expected<SshOption, std::string> parse_ssh_option(std::string_view spec);

// --build-context NAME=PATH|docker-image://REF
struct BuildContextOption {
  enum class Kind { path, image };
  std::string name;
  Kind kind = Kind::path;
  std::string value;  // the directory, or the image reference
  friend bool operator==(const BuildContextOption&,
                         const BuildContextOption&) = default;
};
std::expected<BuildContextOption, std::string> parse_build_context_option(
    std::string_view spec);

// --output type=local,dest=DIR | type=tar,dest=FILE|- [,overwrite=true];
// a value without "=" is a local destination, "-" a tar on standard output.
struct OutputOption {
  enum class Kind { local, tar };
  Kind kind = Kind::local;
  std::string dest;  // "-" for a tar: standard output
  bool overwrite = false;
  friend bool operator==(const OutputOption&, const OutputOption&) = default;
};
std::expected<OutputOption, std::string> parse_output_option(
    std::string_view spec);

}  // namespace orvane_builder::image_build
