/*
 * Renders each Instruction in two ways: as a structural text for progress displays, and as a
 * 64-bit SipHash-1-3 cache key printed in hex. debug_text visits the instruction's variant with
 * DebugText, whose overloads combine shared helpers for optionals, maps, durations, commands and
 * mounts. cache_key visits with KeyFeeder, which writes a self-delimiting byte stream into a
 * SipHasher13 and then finishes it. Both paths share mount_text and the enum-name helpers, so a
 * RUN key depends on the display text of its mounts. ONBUILD recurses once into the nested
 * instruction's own debug_text or cache_key.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/debug_format.hpp"
#include "builder/dockerfile/instruction.hpp"
#include "builder/dockerfile/siphash.hpp"

namespace orvane_builder::dockerfile {
namespace {

// ---- Structural text ---------------------------------------------------

std::string opt_text(const std::optional<std::string>& value) {
  // An absent value prints as None, a present one as Some("…") quoted by debug_quote, e.g.
  // Some("builder").
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Nothing for the usual COPY/ADD, so their texts stay as they were.
std::string heredocs_debug(const std::vector<HeredocSource>& heredocs) {
  if (heredocs.empty()) {
    return "";
  }
  std::string out = ", heredocs: [";
  for (std::size_t i = 0; i < heredocs.size(); ++i) {
    // The first heredoc gets no separator; each one prints its name, content and expand flag in
    // declaration order.
    out += (i == 0 ? "" : ", ") + std::string("HeredocSource { name: ") +
           debug_quote(heredocs[i].name) +
           ", content: " + debug_quote(heredocs[i].content) +
           ", expand: " + bool_text(heredocs[i].expand) + " }";
  }
  return out + "]";
}

std::string map_text(const StringMap& map) {
  std::string out = "{";
  bool first = true;
  // Walks the map in its own iteration order, unlike KeyFeeder::map, which uses sorted(); the
  // displayed order therefore follows StringMap's iteration.
  for (const auto& [key, value] : map) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += debug_quote(key) + ": " + debug_quote(value);
  }
  return out + "}";
}

// `whole` then, when `fraction` (in units of `fraction_unit`) is not zero,
// a point and its digits without trailing zeros: 1.5s, 250ms, 3µs.
std::string decimal_text(std::uint64_t whole, std::uint64_t fraction,
                         std::uint64_t fraction_unit, const char* suffix) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    // Emits one digit per decimal place, from fraction_unit/10 down to 1, then strips trailing
    // zeros. Example: whole 1, fraction 500'000'000, unit 1'000'000'000 gives "500000000", then
    // "5", then "1.5s"; a fraction of 5'000'000 keeps its leading zeros as "1.005s".
    for (std::uint64_t unit = fraction_unit / 10; unit > 0; unit /= 10) {
      digits += static_cast<char>('0' + (fraction / unit) % 10);
    }
    while (!digits.empty() && digits.back() == '0') {
      digits.pop_back();
    }
    out += "." + digits;
  }
  return out + suffix;
}

std::string duration_debug(Duration d) {
  std::string sign;
  std::uint64_t ns = 0;
  if (d.count() < 0) {
    sign = "-";
    // Takes the magnitude through unsigned wraparound, which also works for the most negative
    // count, where negating the signed value would overflow.
    ns = 0 - static_cast<std::uint64_t>(d.count());
  } else {
    ns = static_cast<std::uint64_t>(d.count());
  }
  constexpr std::uint64_t kSecond = 1'000'000'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kMicro = 1'000;
  // Picks the largest unit the value reaches: 1'500'000'000 ns gives "1.5s", 250'000'000 gives
  // "250ms", 3'000 gives 3 in microseconds, 999 gives "999ns" and zero gives "0ns".
  if (ns >= kSecond) {
    return sign + decimal_text(ns / kSecond, ns % kSecond, kSecond, "s");
  }
  if (ns >= kMilli) {
    return sign + decimal_text(ns / kMilli, ns % kMilli, kMilli, "ms");
  }
  if (ns >= kMicro) {
    return sign + decimal_text(ns / kMicro, ns % kMicro, kMicro, "\xC2\xB5s");
  }
  return sign + std::to_string(ns) + "ns";
}

std::string opt_duration_debug(const std::optional<Duration>& d) {
  return d ? "Some(" + duration_debug(*d) + ")" : "None";
}

std::string command_debug(const ShellOrExec& command) {
  // Any form that is not Exec is Shell, the only other alternative.
  if (const auto* exec = std::get_if<ShellOrExec::Exec>(&command.form)) {
    return "Exec(" + debug_list(exec->argv) + ")";
  }
  return "Shell(" +
         debug_quote(std::get<ShellOrExec::Shell>(command.form).command) + ")";
}

// Every enumerator has a case; the trailing return only covers values outside the enumerators.
// These names appear in both the display text and the cache key.
const char* sharing_text(CacheSharing s) {
  switch (s) {
    case CacheSharing::locked:
      return "Locked";
    case CacheSharing::shared:
      return "Shared";
    case CacheSharing::private_:
      return "Private";
  }
  return "Locked";
}

const char* network_text(RunNetwork n) {
  switch (n) {
    case RunNetwork::default_:
      return "Default";
    case RunNetwork::none:
      return "None";
    case RunNetwork::host:
      return "Host";
  }
  return "Default";
}

// Any value other than insecure shows as Sandbox.
const char* security_text(RunSecurity s) {
  return s == RunSecurity::insecure ? "Insecure" : "Sandbox";
}

const char* protocol_text(ExposeProtocol p) {
  return p == ExposeProtocol::udp ? "Udp" : "Tcp";
}

// Only what was asked for, so that texts (and keys) of secret mounts without
// these fields stay as they were.
// The mode and owner of a secret's file or a cache directory, when set.
template <typename Mount>
std::string owner_text(const Mount& m) {
  // Fields are printed in decimal by to_string, so a mode of 0400 appears as "mode: 256". This
  // works for both Cache and Secret, which share the mode, uid and gid members.
  std::string out;
  if (m.mode) {
    out += ", mode: " + std::to_string(*m.mode);
  }
  if (m.uid) {
    out += ", uid: " + std::to_string(*m.uid);
  }
  if (m.gid) {
    out += ", gid: " + std::to_string(*m.gid);
  }
  return out;
}

// Fields follow declaration order. This text is also hashed into RUN's cache key, so rewording or
// reordering anything here changes every RUN key that has mounts.
std::string mount_text(const RunMount& mount) {
  if (const auto* m = std::get_if<RunMount::Bind>(&mount.value)) {
    return "Bind { target: " + debug_quote(m->target) +
           ", source: " + opt_text(m->source) + ", from: " + opt_text(m->from) +
           ", readonly: " + bool_text(m->readonly) + " }";
  }
  if (const auto* m = std::get_if<RunMount::Cache>(&mount.value)) {
    return "Cache { target: " + debug_quote(m->target) +
           ", id: " + opt_text(m->id) +
           ", sharing: " + sharing_text(m->sharing) +
           ", readonly: " + bool_text(m->readonly) +
           ", from: " + opt_text(m->from) + ", source: " + opt_text(m->source) +
           owner_text(*m) + " }";
  }
  if (const auto* m = std::get_if<RunMount::Tmpfs>(&mount.value)) {
    // The size prints as a plain decimal number inside Some, or as None.
    return "Tmpfs { target: " + debug_quote(m->target) + ", size: " +
           (m->size ? "Some(" + std::to_string(*m->size) + ")" : "None") + " }";
  }
  if (const auto* m = std::get_if<RunMount::Secret>(&mount.value)) {
    return "Secret { target: " + debug_quote(m->target) +
           ", id: " + debug_quote(m->id) +
           ", required: " + bool_text(m->required) + owner_text(*m) +
           " }";
  }
  // Every other alternative has been handled, so this one is Ssh.
  const auto& m = std::get<RunMount::Ssh>(mount.value);
  return "Ssh { target: " + debug_quote(m.target) + ", id: " + opt_text(m.id) +
         ", required: " + bool_text(m.required) + " }";
}

std::string healthcheck_debug(const HealthcheckInstruction& h) {
  // HEALTHCHECK NONE prints just None; a check prints every field, with each absent duration or
  // retries count shown as None.
  const auto* check = std::get_if<HealthcheckInstruction::Check>(&h.value);
  if (check == nullptr) {
    return "None";
  }
  return "Check { command: " + command_debug(check->command) +
         ", interval: " + opt_duration_debug(check->interval) +
         ", timeout: " + opt_duration_debug(check->timeout) +
         ", start_period: " + opt_duration_debug(check->start_period) +
         ", start_interval: " + opt_duration_debug(check->start_interval) +
         ", retries: " +
         (check->retries ? "Some(" + std::to_string(*check->retries) + ")"
                         : "None") +
         " }";
}

struct DebugText {
  std::string operator()(const RunInstruction& r) const {
    // Mounts are joined with ", " inside brackets; a RUN without mounts shows "[]".
    std::string mounts = "[";
    for (std::size_t i = 0; i < r.mounts.size(); ++i) {
      mounts += (i > 0 ? ", " : "") + mount_text(r.mounts[i]);
    }
    mounts += "]";
    return "Run(RunInstruction { command: " + command_debug(r.command) +
           ", mounts: " + mounts + ", network: " +
           (r.network ? std::string("Some(") + network_text(*r.network) + ")"
                      : "None") +
           ", security: " +
           (r.security ? std::string("Some(") + security_text(*r.security) + ")"
                       : "None") +
           " })";
  }
  std::string operator()(const CopyInstruction& c) const {
    return "Copy(CopyInstruction { sources: " + debug_list(c.sources) +
           ", destination: " + debug_quote(c.destination) +
           ", from: " + opt_text(c.from) + ", chown: " + opt_text(c.chown) +
           ", chmod: " + opt_text(c.chmod) + ", link: " + bool_text(c.link) +
           ", exclude: " + debug_list(c.exclude) +
           heredocs_debug(c.heredocs) + " })";
  }
  std::string operator()(const AddInstruction& a) const {
    return "Add(AddInstruction { sources: " + debug_list(a.sources) +
           ", destination: " + debug_quote(a.destination) +
           ", chown: " + opt_text(a.chown) + ", chmod: " + opt_text(a.chmod) +
           ", link: " + bool_text(a.link) +
           ", checksum: " + opt_text(a.checksum) +
           ", keep_git_dir: " + bool_text(a.keep_git_dir) +
           heredocs_debug(a.heredocs) + " })";
  }
  std::string operator()(const EnvInstruction& e) const {
    return "Env(EnvInstruction { vars: " + map_text(e.vars) + " })";
  }
  std::string operator()(const WorkdirInstruction& w) const {
    return "Workdir(" + debug_quote(w.path) + ")";
  }
  std::string operator()(const ExposeInstruction& e) const {
    // A port written with variables shows only its text, because port and protocol are unused in
    // that case.
    if (!e.text.empty()) {
      return "Expose(" + debug_quote(e.text) + ")";
    }
    return "Expose(ExposeInstruction { port: " + std::to_string(e.port) +
           ", protocol: " + protocol_text(e.protocol) + " })";
  }
  std::string operator()(const LabelInstruction& l) const {
    // A MAINTAINER prints only its author; the labels it also carries are not shown.
    if (l.author) {
      return "Maintainer(" + debug_quote(*l.author) + ")";
    }
    return "Label(" + map_text(l.labels) + ")";
  }
  std::string operator()(const UserInstruction& u) const {
    return "User(" + debug_quote(u.user) + ")";
  }
  std::string operator()(const EntrypointInstruction& e) const {
    return "Entrypoint(" + command_debug(e.command) + ")";
  }
  std::string operator()(const CmdInstruction& c) const {
    return "Cmd(" + command_debug(c.command) + ")";
  }
  std::string operator()(const VolumeInstruction& v) const {
    return "Volume(" + debug_list(v.paths) + ")";
  }
  std::string operator()(const ShellInstruction& s) const {
    return "Shell(" + debug_list(s.argv) + ")";
  }
  std::string operator()(const ArgInstruction& a) const {
    return "Arg(ArgInstruction { name: " + debug_quote(a.name) +
           ", default: " + opt_text(a.default_value) + " })";
  }
  std::string operator()(const StopsignalInstruction& s) const {
    return "Stopsignal(" + debug_quote(s.signal) + ")";
  }
  std::string operator()(const HealthcheckInstruction& h) const {
    return "Healthcheck(" + healthcheck_debug(h) + ")";
  }
  std::string operator()(const OnbuildInstruction& o) const {
    // The reader never nests ONBUILD, so this recursion is one level deep.
    return "Onbuild(" + (o.instruction ? o.instruction->debug_text() : "None") +
           ")";
  }
};

// ---- Cache key -----------------------------------------------------------
//
// The key is SipHash-1-3 with both key words zero over one byte stream:
//   text      its UTF-8 bytes, then one 0xFF byte (0xFF never occurs in
//             UTF-8, so a text can never run into the next item)
//   list      its length as 8 bytes little-endian, then each item
//   optional  one byte, 0 when absent or 1 when present, then the value
//   bool      one byte, 0 or 1
//   port      2 bytes little-endian; retries 4 bytes little-endian
//   duration  whole seconds as 8 bytes little-endian, then the remaining
//             nanoseconds as 4 bytes little-endian
//   map       for each key in ascending byte order: the key, then its value
// The items of each instruction are listed in `KeyFeeder`. Changing any of
// this changes every key, which only costs cache hits.

class KeyFeeder {
 public:
  void text(std::string_view s) {
    hasher_.write(s);
    const unsigned char end = 0xFF;
    hasher_.write(&end, 1);
  }
  void u8(std::uint8_t v) { hasher_.write(&v, 1); }
  void u16(std::uint16_t v) { little_endian(v, 2); }
  void u32(std::uint32_t v) { little_endian(v, 4); }
  void u64(std::uint64_t v) { little_endian(v, 8); }
  void boolean(bool v) { u8(v ? 1 : 0); }

  // Putting the length first keeps a list from hashing the same as a shorter list followed by the
  // next text item.
  void list(const std::vector<std::string>& items) {
    u64(items.size());
    for (const auto& item : items) {
      text(item);
    }
  }
  // Nothing when there are none, so that other keys stay as they were.
  void heredocs(const std::vector<HeredocSource>& docs) {
    if (docs.empty()) {
      return;
    }
    // Each heredoc contributes its name, its content and its expand flag, so changing any of them
    // changes the key.
    u64(docs.size());
    for (const auto& doc : docs) {
      text(doc.name);
      text(doc.content);
      boolean(doc.expand);
    }
  }
  void opt(const std::optional<std::string>& v) {
    boolean(v.has_value());
    if (v) {
      text(*v);
    }
  }
  // A presence byte comes first; then 1.5s is split into 1 whole second and 500'000'000 remaining
  // nanoseconds.
  void duration(const std::optional<Duration>& d) {
    boolean(d.has_value());
    if (d) {
      const auto ns = d->count();
      u64(static_cast<std::uint64_t>(ns / 1'000'000'000));
      u32(static_cast<std::uint32_t>(ns % 1'000'000'000));
    }
  }
  void map(const StringMap& m) {
    // Iterating sorted() makes the key independent of the order in which the map holds its
    // entries. Maps carry no length prefix; the 0xFF terminators separate the texts.
    for (const auto& [key, value] : m.sorted()) {
      text(key);
      text(value);
    }
  }
  // The form tag keeps Exec ["ls"] and Shell "ls" from producing the same bytes.
  void command(const ShellOrExec& c) {
    if (const auto* exec = std::get_if<ShellOrExec::Exec>(&c.form)) {
      text("exec");
      list(exec->argv);
    } else {
      text("shell");
      text(std::get<ShellOrExec::Shell>(c.form).command);
    }
  }

  // Each mount is hashed through its display text from mount_text. Network and security are
  // written only when present, as their display names.
  void operator()(const RunInstruction& r) {
    text("RUN");
    command(r.command);
    for (const auto& mount : r.mounts) {
      text(mount_text(mount));
    }
    if (r.network) {
      text(network_text(*r.network));
    }
    if (r.security) {
      text(security_text(*r.security));
    }
  }
  void operator()(const CopyInstruction& c) {
    text("COPY");
    list(c.sources);
    text(c.destination);
    opt(c.from);
    opt(c.chown);
    opt(c.chmod);
    boolean(c.link);
    list(c.exclude);
    heredocs(c.heredocs);
  }
  void operator()(const AddInstruction& a) {
    text("ADD");
    list(a.sources);
    text(a.destination);
    opt(a.chown);
    opt(a.chmod);
    boolean(a.link);
    opt(a.checksum);
    boolean(a.keep_git_dir);
    heredocs(a.heredocs);
  }
  void operator()(const EnvInstruction& e) {
    text("ENV");
    map(e.vars);
  }
  void operator()(const WorkdirInstruction& w) {
    text("WORKDIR");
    text(w.path);
  }
  // A variable port hashes its written text; a plain port hashes 2 bytes plus the protocol name.
  void operator()(const ExposeInstruction& e) {
    text("EXPOSE");
    if (!e.text.empty()) {
      text(e.text);
      return;
    }
    u16(e.port);
    text(protocol_text(e.protocol));
  }
  // A MAINTAINER is keyed by the author alone, matching its display text; its labels are not fed.
  void operator()(const LabelInstruction& l) {
    if (l.author) {
      text("MAINTAINER");
      text(*l.author);
      return;
    }
    text("LABEL");
    map(l.labels);
  }
  void operator()(const UserInstruction& u) {
    text("USER");
    text(u.user);
  }
  void operator()(const EntrypointInstruction& e) {
    text("ENTRYPOINT");
    command(e.command);
  }
  void operator()(const CmdInstruction& c) {
    text("CMD");
    command(c.command);
  }
  void operator()(const VolumeInstruction& v) {
    text("VOLUME");
    list(v.paths);
  }
  void operator()(const ShellInstruction& s) {
    text("SHELL");
    list(s.argv);
  }
  void operator()(const ArgInstruction& a) {
    text("ARG");
    text(a.name);
    opt(a.default_value);
  }
  void operator()(const StopsignalInstruction& s) {
    text("STOPSIGNAL");
    text(s.signal);
  }
  // NONE and a check start with different tags, so a check whose fields are all absent still
  // hashes differently from NONE.
  void operator()(const HealthcheckInstruction& h) {
    text("HEALTHCHECK");
    const auto* check = std::get_if<HealthcheckInstruction::Check>(&h.value);
    if (check == nullptr) {
      text("none");
      return;
    }
    text("check");
    command(check->command);
    duration(check->interval);
    duration(check->timeout);
    duration(check->start_period);
    duration(check->start_interval);
    boolean(check->retries.has_value());
    if (check->retries) {
      u32(*check->retries);
    }
  }
  // The nested instruction contributes its own 16-digit key as text; a missing one contributes an
  // empty text.
  void operator()(const OnbuildInstruction& o) {
    text("ONBUILD");
    text(o.instruction ? o.instruction->cache_key() : "");
  }

  std::uint64_t finish() const { return hasher_.finish(); }

 private:
  // Writes the lowest byte first, so u16(8080), which is 0x1F90, writes 0x90 and then 0x1F.
  void little_endian(std::uint64_t v, int bytes) {
    unsigned char buffer[8];
    for (int i = 0; i < bytes; ++i) {
      buffer[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    hasher_.write(buffer, static_cast<std::size_t>(bytes));
  }

  // Hashing state accumulates across every write of one visit, and finish reads the result at the
  // end.
  SipHasher13 hasher_;
};

}  // namespace

// Only the variant is rendered; line and original are not part of the text.
std::string Instruction::debug_text() const {
  return std::visit(DebugText{}, value);
}

// Each call uses a fresh feeder; std::visit passes the feeder by reference, so the writes made by
// the visit are what finish hashes.
std::string Instruction::cache_key() const {
  KeyFeeder feeder;
  std::visit(feeder, value);
  const std::uint64_t key = feeder.finish();
  // Zero-padded to 16 lowercase hex digits, e.g. 0xab becomes "00000000000000ab".
  return fmt::format("{:016x}", key);
}

}  // namespace orvane_builder::dockerfile
