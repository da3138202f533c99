#pragma once

// The records a KImagefile is read into. Plain owned values; absent keys are
// empty optionals, keys with defaults hold them. Reading checks types and
// keys only; parse_kimagefile (validate.hpp) also checks the build rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "builder/string_map.hpp"

namespace orvane_builder::kimage {

// A command: one shell line, or an argument vector.
struct KCommand {
  struct Shell {
    std::string command;
    friend bool operator==(const Shell&, const Shell&) = default;
  };
  struct Exec {
    std::vector<std::string> argv;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  std::variant<Shell, Exec> value;
  friend bool operator==(const KCommand&, const KCommand&) = default;
};

// The sources of a copy or add step.
struct KCopySources {
  struct Single {
    std::string path;
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct Multiple {
    std::vector<std::string> paths;
    friend bool operator==(const Multiple&, const Multiple&) = default;
  };
  std::variant<Single, Multiple> value;
  friend bool operator==(const KCopySources&, const KCopySources&) = default;
};

// One port of a list: a number, or a text meant as "port/protocol" (checked
// during conversion).
struct KPortSpec {
  struct Number {
    std::uint16_t port = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct WithProtocol {
    std::string spec;
    friend bool operator==(const WithProtocol&, const WithProtocol&) = default;
  };
  std::variant<Number, WithProtocol> value;
  friend bool operator==(const KPortSpec&, const KPortSpec&) = default;
};

struct KExpose {
  struct Single {
    std::uint16_t port = 0;
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct Multiple {
    std::vector<KPortSpec> ports;
    friend bool operator==(const Multiple&, const Multiple&) = default;
  };
  std::variant<Single, Multiple> value;
  friend bool operator==(const KExpose&, const KExpose&) = default;
};

// Where a nested build comes from: a directory, or the mapping form.
struct KBuildContext {
  struct Path {
    std::string path;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct Full {
    std::optional<std::string> workdir;  // also written `context`
    std::optional<std::string> file;
    StringMap args;
    friend bool operator==(const Full&, const Full&) = default;
  };
  std::variant<Path, Full> value;
  friend bool operator==(const KBuildContext&, const KBuildContext&) = default;
};

struct KCacheMount {
  std::string target;
  std::optional<std::string> id;
  std::optional<std::string> sharing;
  bool readonly = false;
  friend bool operator==(const KCacheMount&, const KCacheMount&) = default;
};

struct KHealthcheck {
  KCommand cmd;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::string> start_period;
  std::optional<std::uint32_t> retries;
  friend bool operator==(const KHealthcheck&, const KHealthcheck&) = default;
};

struct KWasmConfig {
  std::string target = "preview2";
  bool optimize = false;
  std::optional<std::string> language;
  std::optional<std::string> wit;
  std::optional<std::string> output;
  friend bool operator==(const KWasmConfig&, const KWasmConfig&) = default;
};

struct KStep {
  // Instruction types: exactly one is expected (validate_step).
  std::optional<KCommand> run;
  std::optional<KCopySources> copy;
  std::optional<KCopySources> add;
  std::optional<StringMap> env;  // an empty mapping is present
  std::optional<std::string> workdir;
  std::optional<std::string> user;
  // Options.
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<std::string> owner;
  std::optional<std::string> chmod;
  std::vector<KCacheMount> cache;
  friend bool operator==(const KStep&, const KStep&) = default;
};

struct KStage {
  std::optional<std::string> base;
  std::optional<KBuildContext> build;
  std::optional<std::string> platform;
  StringMap args;
  StringMap env;
  std::optional<std::string> workdir;
  std::vector<KStep> steps;
  StringMap labels;
  std::optional<KExpose> expose;
  std::optional<std::string> user;
  std::optional<KCommand> entrypoint;
  std::optional<KCommand> cmd;
  std::vector<std::string> volumes;
  std::optional<KHealthcheck> healthcheck;
  std::optional<std::string> stopsignal;
  friend bool operator==(const KStage&, const KStage&) = default;
};

// Stages in file order, by name.
using KStages = std::vector<std::pair<std::string, KStage>>;

struct KImage {
  std::optional<std::string> version;
  std::optional<std::string> runtime;
  std::optional<std::string> base;
  std::optional<KBuildContext> build;
  std::vector<KStep> steps;
  std::optional<std::string> platform;
  std::optional<KStages> stages;
  std::optional<KWasmConfig> wasm;
  StringMap env;
  std::optional<std::string> workdir;
  std::optional<KExpose> expose;
  std::optional<KCommand> cmd;
  std::optional<KCommand> entrypoint;
  std::optional<std::string> user;
  StringMap labels;
  std::vector<std::string> volumes;
  std::optional<KHealthcheck> healthcheck;
  std::optional<std::string> stopsignal;
  StringMap args;
  friend bool operator==(const KImage&, const KImage&) = default;
};

// Reads KImagefile text into a KImage, checking keys and types only. The
// error is the reader's message ("steps[0]: unknown field `rn`, ... at line
// 3 column 5").
std::expected<KImage, std::string> read_kimage(std::string_view text);

}  // namespace orvane_builder::kimage
