#pragma once

// The in-memory model of a multi-stage build: a Dockerfile of stages, each a
// base image plus its instructions. Produced by the Dockerfile reader and the
// KImagefile converter, consumed by the buildah translation and the build.
// All records are plain values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::dockerfile {

using Duration = std::chrono::nanoseconds;

struct ImageRef {
  struct Registry {
    std::string image;
    std::optional<std::string> tag;
    std::optional<std::string> digest;
    friend bool operator==(const Registry&, const Registry&) = default;
  };
  // An earlier stage, by name.
  struct Stage {
    std::string name;
    friend bool operator==(const Stage&, const Stage&) = default;
  };
  struct Scratch {
    friend bool operator==(const Scratch&, const Scratch&) = default;
  };

  std::variant<Registry, Stage, Scratch> value;

  // "scratch" (any case, surrounding blanks ignored), image[:tag] or
  // image@digest; a colon followed by a "/" belongs to a registry port.
  static ImageRef parse(std::string_view text);
  // scratch, the stage name, or image[:tag][@digest].
  std::string to_string() const;
  // Prefixes docker.io/ (and library/ for single-component names) unless the
  // first component names a registry; Stage and Scratch are unchanged.
  ImageRef qualify() const;

  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

struct ShellOrExec {
  struct Exec {
    std::vector<std::string> argv;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  struct Shell {
    std::string command;
    friend bool operator==(const Shell&, const Shell&) = default;
  };
  std::variant<Exec, Shell> form;

  static ShellOrExec exec(std::vector<std::string> argv) {
    return ShellOrExec{Exec{std::move(argv)}};
  }
  static ShellOrExec shell(std::string command) {
    return ShellOrExec{Shell{std::move(command)}};
  }
  friend bool operator==(const ShellOrExec&, const ShellOrExec&) = default;
};

enum class CacheSharing { locked, shared, private_ };
enum class RunNetwork { default_, none, host };
enum class RunSecurity { sandbox, insecure };
enum class ExposeProtocol { tcp, udp };

struct RunMount {
  struct Bind {
    std::string target;
    std::optional<std::string> source;
    std::optional<std::string> from;
    bool readonly = false;
    friend bool operator==(const Bind&, const Bind&) = default;
  };
  struct Cache {
    std::string target;
    std::optional<std::string> id;
    CacheSharing sharing = CacheSharing::locked;
    bool readonly = false;
    // The stage or image whose files the cache starts as, and the
    // directory in it; empty when not given.
    std::optional<std::string> from{};
    std::optional<std::string> source{};
    // The cache directory's mode and owner when buildah makes it.
    std::optional<std::uint32_t> mode{};
    std::optional<std::uint32_t> uid{};
    std::optional<std::uint32_t> gid{};
    friend bool operator==(const Cache&, const Cache&) = default;
  };
  struct Tmpfs {
    std::string target;
    std::optional<std::uint64_t> size;
    friend bool operator==(const Tmpfs&, const Tmpfs&) = default;
  };
  struct Secret {
    std::string target;  // may be empty
    std::string id;
    bool required = false;
    std::optional<std::uint32_t> mode{};  // of the file in the step; 0400 when unset
    std::optional<std::uint32_t> uid{};
    std::optional<std::uint32_t> gid{};
    friend bool operator==(const Secret&, const Secret&) = default;
  };
  struct Ssh {
    std::string target;  // may be empty
    std::optional<std::string> id;
    bool required = false;
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };

  std::variant<Bind, Cache, Tmpfs, Secret, Ssh> value;

  // The text after --mount=, e.g. type=cache,target=/root/.npm,id=npm.
  std::string mount_spec() const;
  friend bool operator==(const RunMount&, const RunMount&) = default;
};

struct RunInstruction {
  ShellOrExec command;
  std::vector<RunMount> mounts;
  std::optional<RunNetwork> network;
  std::optional<RunSecurity> security;
  friend bool operator==(const RunInstruction&, const RunInstruction&) = default;
};

// A COPY/ADD source written in the Dockerfile (`COPY <<EOF /etc/app.conf`):
// the file `name` (the delimiter) holding the body.
struct HeredocSource {
  std::string name;
  std::string content;  // leading tabs already gone for <<-
  bool expand = true;   // variables expand unless the delimiter was quoted
  friend bool operator==(const HeredocSource&, const HeredocSource&) = default;
};

struct CopyInstruction {
  std::vector<std::string> sources;
  std::string destination;
  std::optional<std::string> from;
  std::optional<std::string> chown;
  std::optional<std::string> chmod;
  bool link = false;
  std::vector<std::string> exclude;
  std::vector<HeredocSource> heredocs{};  // copied beside `sources`
  friend bool operator==(const CopyInstruction&, const CopyInstruction&) = default;
};

struct AddInstruction {
  std::vector<std::string> sources;
  std::string destination;
  std::optional<std::string> chown;
  std::optional<std::string> chmod;
  bool link = false;
  std::optional<std::string> checksum;
  bool keep_git_dir = false;
  std::vector<HeredocSource> heredocs{};  // copied beside `sources`
  friend bool operator==(const AddInstruction&, const AddInstruction&) = default;
};

struct EnvInstruction {
  StringMap vars;
  friend bool operator==(const EnvInstruction&, const EnvInstruction&) = default;
};

struct ExposeInstruction {
  std::uint16_t port = 0;
  ExposeProtocol protocol = ExposeProtocol::tcp;
  // A port written with variables ("${PORT}/udp"), kept as written for the
  // build to expand and read with parse_expose_word; port and protocol are
  // then unused. Empty for a plain port.
  std::string text{};
  friend bool operator==(const ExposeInstruction&, const ExposeInstruction&) = default;
};

struct ArgInstruction {
  std::string name;
  std::optional<std::string> default_value;  // `default` in the model
  friend bool operator==(const ArgInstruction&, const ArgInstruction&) = default;
};

struct HealthcheckInstruction {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Check {
    ShellOrExec command;
    std::optional<Duration> interval;
    std::optional<Duration> timeout;
    std::optional<Duration> start_period;
    std::optional<Duration> start_interval;
    std::optional<std::uint32_t> retries;
    friend bool operator==(const Check&, const Check&) = default;
  };
  std::variant<None, Check> value;
  friend bool operator==(const HealthcheckInstruction&,
                         const HealthcheckInstruction&) = default;
};

// Payload wrappers for the variants whose payload is a plain value, so that
// every variant of Instruction has its own type.
struct WorkdirInstruction {
  std::string path;
  friend bool operator==(const WorkdirInstruction&, const WorkdirInstruction&) = default;
};
struct LabelInstruction {
  StringMap labels;
  // Written as MAINTAINER: the image's author, also kept as the
  // "maintainer" label.
  std::optional<std::string> author{};
  friend bool operator==(const LabelInstruction&, const LabelInstruction&) = default;
};
struct UserInstruction {
  std::string user;
  friend bool operator==(const UserInstruction&, const UserInstruction&) = default;
};
struct EntrypointInstruction {
  ShellOrExec command;
  friend bool operator==(const EntrypointInstruction&,
                         const EntrypointInstruction&) = default;
};
struct CmdInstruction {
  ShellOrExec command;
  friend bool operator==(const CmdInstruction&, const CmdInstruction&) = default;
};
struct VolumeInstruction {
  std::vector<std::string> paths;
  friend bool operator==(const VolumeInstruction&, const VolumeInstruction&) = default;
};
struct ShellInstruction {
  std::vector<std::string> argv;
  friend bool operator==(const ShellInstruction&, const ShellInstruction&) = default;
};
struct StopsignalInstruction {
  std::string signal;
  friend bool operator==(const StopsignalInstruction&,
                         const StopsignalInstruction&) = default;
};

struct Instruction;

// The nested instruction is immutable once built, so copies share it.
struct OnbuildInstruction {
  std::shared_ptr<const Instruction> instruction;
  friend bool operator==(const OnbuildInstruction& a, const OnbuildInstruction& b);
};

struct Instruction {
  // Alternatives in the order of the model: Run, Copy, Add, Env, Workdir,
  // Expose, Label, User, Entrypoint, Cmd, Volume, Shell, Arg, Stopsignal,
  // Healthcheck, Onbuild.
  using Value =
      std::variant<RunInstruction, CopyInstruction, AddInstruction,
                   EnvInstruction, WorkdirInstruction, ExposeInstruction,
                   LabelInstruction, UserInstruction, EntrypointInstruction,
                   CmdInstruction, VolumeInstruction, ShellInstruction,
                   ArgInstruction, StopsignalInstruction,
                   HealthcheckInstruction, OnbuildInstruction>;
  Value value;
  // The 1-based line it was written on; 0 when it comes from elsewhere (a
  // KImagefile). Not part of what the instruction does, so equality and
  // the cache key leave it out.
  std::size_t line = 0;
  // The line as written, continuations joined (keyword, options, then the
  // arguments), for the image history; empty when it comes from elsewhere.
  // Left out of equality and the cache key too.
  std::string original{};

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // The structural text shown in progress displays, e.g. Workdir("/app").
  std::string debug_text() const;
  // 16 lowercase hex digits: SipHash-1-3 (zero keys) of the content.
  std::string cache_key() const;
  // The keyword this instruction was written with, e.g. "RUN".
  std::string_view keyword() const;

  friend bool operator==(const Instruction& a, const Instruction& b) {
    return a.value == b.value;
  }
};

struct Stage {
  std::size_t index = 0;
  std::optional<std::string> name;
  ImageRef base_image;
  std::optional<std::string> platform;
  std::vector<Instruction> instructions;
  // The line of its FROM; 0 when it comes from elsewhere (a KImagefile).
  std::size_t line = 0;
  // What displays call the base when base_image is not how the user knows
  // it: a KImagefile's nested build is built on by its image ID.
  std::optional<std::string> shown_base{};

  // The name, else the index in decimal.
  std::string identifier() const;
  // By exact name, or by an unsigned decimal index ("+0", "02" allowed).
  bool matches(std::string_view text) const;

  friend bool operator==(const Stage&, const Stage&) = default;
};

// One EXPOSE word without variables: "80", "80/udp", "9000-9002/tcp" (a
// protocol other than udp means tcp), one instruction per port. Fails with
// the reason, e.g. "Invalid port number: abc". `max_ports` bounds ranges.
std::expected<std::vector<ExposeInstruction>, std::string> parse_expose_word(
    std::string_view word, std::size_t max_ports = 2 * 65536);

// A letter, then letters, digits, "-", "_" and ".".
bool is_valid_stage_name(std::string_view name);

// The texts of ENV, LABEL and ARG are unquoted; in them a `$` or an escape
// character that the file made literal is preceded by the escape character.
// Other texts (WORKDIR, USER, COPY paths, …) are as written. The build
// expands variables in both with Dockerfile semantics.
struct Dockerfile {
  std::vector<ArgInstruction> global_args;
  std::vector<Stage> stages;
  char escape = '\\';  // the file's escape character (# escape=)

  // Whether each instruction keeps its line as written (`original`), which
  // only a build's image history needs.
  enum class LineText { kept, dropped };

  // Reads Dockerfile text; fails with DockerfileParse or InvalidInstruction.
  static Result<Dockerfile> parse(std::string_view text,
                                  LineText line_text = LineText::kept);

  friend bool operator==(const Dockerfile&, const Dockerfile&) = default;
};

}  // namespace orvane_builder::dockerfile
