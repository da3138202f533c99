/*
 * Reads the --name=value options of an instruction and the --mount specification of RUN.
 * Options::parse first rejects any flag whose name is not in the known list, then keeps only a
 * pointer to the caller's flag vector, so that vector must outlive the Options. text, texts and
 * boolean rescan it on each lookup. parse_mount splits a mount specification as one CSV record,
 * reads its key=value fields into MountFields, then checks which fields each type allows and
 * builds the RunMount with that type's defaults. parse_size turns sizes with optional binary unit
 * suffixes into bytes.
 */
#include "builder/dockerfile/options.hpp"

#include <cstdint>

#include "builder/text.hpp"

namespace orvane_builder::dockerfile {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The boolean spellings Docker accepts in mount fields.
std::optional<bool> parse_bool(std::string_view s) {
  // Only these twelve spellings are accepted, each case-sensitive; Options::boolean does not use
  // this and takes only true or false in any case.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

Options::Entry Options::split(std::string_view flag) {
  // The "--" prefix is optional. The name is everything before the first '=' and the value
  // everything after it. "--chmod=755" gives {"chmod", "755"}, "--x=" gives an empty but present
  // value, and "--link" gives no value. Both views point into `flag`.
  if (flag.starts_with("--")) {
    flag.remove_prefix(2);
  }
  const std::size_t eq = flag.find('=');
  if (eq == std::string_view::npos) {
    return Entry{flag, std::nullopt};
  }
  return Entry{flag.substr(0, eq), flag.substr(eq + 1)};
}

Result<Options> Options::parse(std::string_view keyword,
                               const std::vector<std::string>& flags,
                               std::initializer_list<std::string_view> known) {
  // Every flag is checked before the Options is built, and the error names the first unknown one.
  // Repeated flags are allowed here; the getters decide which occurrence counts.
  for (const auto& flag : flags) {
    const Entry entry = split(flag);
    bool is_known = false;
    for (const auto k : known) {
      is_known = is_known || k == entry.name;
    }
    if (!is_known) {
      return fail(
          InvalidInstruction{std::string(keyword),
                             "Unknown option: --" + std::string(entry.name)});
    }
  }
  Options options;
  options.keyword_ = keyword;
  options.flags_ = &flags;
  return options;
}

// The first occurrence wins, e.g. "--from=a --from=b" gives "a". The loop still visits every
// occurrence, so a later valueless "--from" fails anyway. Absent options give an empty optional,
// not an error.
Result<std::optional<std::string>> Options::text(std::string_view name) const {
  std::optional<std::string> first;
  for (const auto& flag : *flags_) {
    const Entry entry = split(flag);
    if (entry.name != name) {
      continue;
    }
    if (!entry.value) {
      return fail(InvalidInstruction{
          std::string(keyword_),
          "Missing value for option --" + std::string(name)});
    }
    if (!first) {
      first = std::string(*entry.value);
    }
  }
  return first;
}

// Every occurrence in flag order; an empty vector when the option is absent.
Result<std::vector<std::string>> Options::texts(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& flag : *flags_) {
    const Entry entry = split(flag);
    if (entry.name != name) {
      continue;
    }
    if (!entry.value) {
      return fail(InvalidInstruction{
          std::string(keyword_),
          "Missing value for option --" + std::string(name)});
    }
    values.emplace_back(*entry.value);
  }
  return values;
}

// A bare "--link" reads as true. A value must be true or false in any case. The first occurrence
// wins but every occurrence is validated, and an absent option is false.
Result<bool> Options::boolean(std::string_view name) const {
  std::optional<bool> first;
  for (const auto& flag : *flags_) {
    const Entry entry = split(flag);
    if (entry.name != name) {
      continue;
    }
    bool value = true;
    if (entry.value) {
      const std::string lower = text::to_lower_ascii(*entry.value);
      if (lower != "true" && lower != "false") {
        return fail(invalid(name, *entry.value, "expected true or false"));
      }
      value = lower == "true";
    }
    if (!first) {
      first = value;
    }
  }
  return first.value_or(false);
}

// Example: name "chmod", value "x", detail "bad" gives "Invalid value for option --chmod: 'x'
// (bad)"; an empty detail drops the parenthesized part.
InvalidInstruction Options::invalid(std::string_view name,
                                    std::string_view value,
                                    std::string_view detail) const {
  std::string reason = "Invalid value for option --" + std::string(name) +
                       ": '" + std::string(value) + "'";
  if (!detail.empty()) {
    reason += " (" + std::string(detail) + ")";
  }
  return InvalidInstruction{std::string(keyword_), std::move(reason)};
}

// The grammar is digits, an optional fraction, one optional space, an optional unit letter from k,
// m, g, t, p in any case, then an optional 'i' and an optional 'b'. Each unit is a power of 1024,
// e.g. "1.5m" gives 1.5 * 1048576 = 1572864 and "10 KiB" gives 10240. Fractional bytes are
// truncated by the final cast, so "1.5" gives 1.
std::optional<std::uint64_t> parse_size(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
  }
  // A value with no leading digit, such as "" or ".5", is rejected.
  if (i == 0) {
    return std::nullopt;
  }
  long double number = 0;
  for (std::size_t k = 0; k < i; ++k) {
    number = number * 10 + static_cast<long double>(s[k] - '0');
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    long double scale = 1;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) {
      scale /= 10;
      number += static_cast<long double>(s[i] - '0') * scale;
      ++i;
    }
    // A point with no digits after it, as in "1.", is rejected.
    if (i == start) {
      return std::nullopt;
    }
  }
  if (i < s.size() && s[i] == ' ') {
    ++i;
  }
  long double multiplier = 1;
  if (i < s.size()) {
    static constexpr std::string_view kUnits = "kmgtp";
    // An unknown letter is not consumed, so it fails the end check below unless it is an 'i' or
    // 'b'.
    const char lower = text::to_lower_ascii(s.substr(i, 1)).front();
    const std::size_t power = kUnits.find(lower);
    if (power != std::string_view::npos) {
      for (std::size_t p = 0; p <= power; ++p) {
        multiplier *= 1024;
      }
      ++i;
    }
  }
  if (i < s.size() && (s[i] == 'i' || s[i] == 'I')) {
    ++i;
  }
  if (i < s.size() && (s[i] == 'b' || s[i] == 'B')) {
    ++i;
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  const long double bytes = number * multiplier;
  // Sizes of 2^63 bytes or more are rejected.
  if (bytes >= 9223372036854775808.0L) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(bytes);
}

namespace {

// The fields of a --mount value, split as one CSV record.
std::expected<std::vector<std::string>, std::string> split_csv(
    std::string_view s) {
  // Quoted fields use "..." with a doubled quote standing for one quote, and a quote inside an
  // unquoted field is an error. Example: type=bind,"src=a,b",target=/x gives three fields, the
  // middle one src=a,b.
  if (s.empty()) {
    return std::unexpected("empty mount specification");
  }
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) {
          return std::unexpected("missing \" in quoted field");
        }
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      // After a closing quote only a comma or the end may follow, so "a"b is rejected.
      if (i < s.size() && s[i] != ',') {
        return std::unexpected("extraneous \" in quoted field");
      }
    } else {
      const std::size_t comma = s.find(',', i);
      const std::size_t end =
          comma == std::string_view::npos ? s.size() : comma;
      field = std::string(s.substr(i, end - i));
      if (field.find('"') != std::string::npos) {
        return std::unexpected("bare \" in non-quoted field");
      }
      i = end;
    }
    fields.push_back(std::move(field));
    if (i >= s.size()) {
      break;
    }
    ++i;  // the comma; a trailing one leaves an empty last field
    // A trailing comma adds an empty field, which read_mount_fields then rejects as not a
    // key=value pair.
    if (i == s.size()) {
      fields.emplace_back();
      break;
    }
  }
  return fields;
}

std::string base_name(std::string_view path) {
  // Trailing slashes are removed, keeping a lone "/", then the part after the last slash is taken:
  // "/run/secrets/token/" gives "token", and "/" stays "/".
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

struct MountFields {
  // The type is "bind" when no type field is given. The optionals tell a field never given from
  // one set to its default, which lets parse_mount reject fields that were given at all.
  std::string type = "bind";
  std::optional<std::string> target;
  std::optional<std::string> source;
  std::optional<std::string> from;
  std::optional<std::string> id;
  std::optional<bool> readonly;
  std::optional<bool> required;
  std::optional<CacheSharing> sharing;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

// A number in `base` that fits 32 bits (and `limit`), nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text, int base,
                                       std::uint64_t limit) {
  // At most 12 digits keeps the uint64 arithmetic from overflowing in base 8 or 10 before the
  // limit check.
  if (text.empty() || text.size() > 12) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    // Any character that is not a decimal digit, a sign included, maps to 99 and fails for every
    // base; in base 8, '8' and '9' fail as well.
    const int digit = c >= '0' && c <= '9' ? c - '0' : 99;
    if (digit >= base) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) +
            static_cast<std::uint64_t>(digit);
  }
  // Example: mode "0755" in base 8 gives 493. The uid and gid limit 0xfffffffe leaves out
  // 4294967295.
  if (value > limit) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<MountFields, std::string> read_mount_fields(
    std::string_view spec) {
  ORVANE_TRY_ASSIGN(auto fields, split_csv(spec));
  MountFields m;
  for (const auto& field : fields) {
    // Keys are lower-cased but values are not, and a later field with the same key overwrites an
    // earlier one.
    const std::size_t eq = field.find('=');
    const std::string key =
        text::to_lower_ascii(std::string_view(field).substr(0, eq));
    if (eq == std::string::npos) {
      // Fields without '=' are flags; because the key was lower-cased, "Z" also reaches the z
      // branch.
      if (key == "readonly" || key == "ro") {
        m.readonly = true;
      } else if (key == "readwrite" || key == "rw") {
        m.readonly = false;
      } else if (key == "required") {
        m.required = true;
      } else if (key == "z") {
        // SELinux relabelling (z and Z): nothing to do where it is off.
      } else {
        return std::unexpected("invalid field '" + field +
                               "' must be a key=value pair");
      }
      continue;
    }
    const std::string value = field.substr(eq + 1);
    const auto bool_value = [&]() -> std::expected<bool, std::string> {
      if (const auto b = parse_bool(value)) {
        return *b;
      }
      return std::unexpected("invalid value for " + key + ": " + value);
    };
    if (key == "type") {
      const std::string type = text::to_lower_ascii(value);
      if (type != "bind" && type != "cache" && type != "tmpfs" &&
          type != "secret" && type != "ssh") {
        return std::unexpected("unsupported mount type '" + value + "'");
      }
      m.type = type;
    } else if (key == "target" || key == "dst" || key == "destination") {
      m.target = value;
    } else if (key == "source" || key == "src") {
      m.source = value;
    } else if (key == "from") {
      m.from = value;
    } else if (key == "id") {
      m.id = value;
    } else if (key == "readonly" || key == "ro" || key == "readwrite" ||
               key == "rw") {
      ORVANE_TRY_ASSIGN(const auto b, bool_value());
      // For readwrite and rw the value is inverted, so rw=true sets readonly to false.
      m.readonly = (key == "readonly" || key == "ro") ? b : !b;
    } else if (key == "required") {
      ORVANE_TRY_ASSIGN(const auto b, bool_value());
      m.required = b;
    } else if (key == "sharing") {
      const std::string sharing = text::to_lower_ascii(value);
      if (sharing == "locked") {
        m.sharing = CacheSharing::locked;
      } else if (sharing == "shared") {
        m.sharing = CacheSharing::shared;
      } else if (sharing == "private") {
        m.sharing = CacheSharing::private_;
      } else {
        return std::unexpected("unsupported sharing value '" + value + "'");
      }
    } else if (key == "size" || key == "tmpfs-size") {
      m.size = parse_size(value);
      if (!m.size) {
        return std::unexpected("invalid value for " + key + ": " + value);
      }
    } else if (key == "mode") {
      m.mode = parse_u32(value, 8, 07777);
      if (!m.mode) {
        return std::unexpected("invalid value for mode: " + value);
      }
    } else if (key == "uid" || key == "gid") {
      // uid and gid share one parser; the result goes into whichever member the key names.
      const auto id = parse_u32(value, 10, 0xfffffffeU);
      if (!id) {
        return std::unexpected("invalid value for " + key + ": " + value);
      }
      (key == "uid" ? m.uid : m.gid) = id;
    } else if (key == "env") {
      // env is rejected by name, with its own message instead of the generic unexpected-key one.
      return std::unexpected("mount option '" + key + "' is not supported");
    } else {
      return std::unexpected("unexpected key '" + key + "' in '" + field + "'");
    }
  }
  return m;
}

}  // namespace

std::expected<RunMount, std::string> parse_mount(std::string_view spec) {
  // first_of returns the first error in list order, so when several fields are wrong, the order of
  // each list decides which one is reported.
  ORVANE_TRY_ASSIGN(auto read, read_mount_fields(spec));
  const MountFields& m = read;
  // Fields that mean nothing for this type, or that the model cannot carry.
  const auto reject = [&](bool present, std::string_view name) {
    return present ? std::optional<std::string>("'" + std::string(name) +
                                                "' is not supported for " +
                                                m.type + " mounts")
                   : std::nullopt;
  };
  const auto first_of =
      [](std::initializer_list<std::optional<std::string>> errors)
      -> std::optional<std::string> {
    for (const auto& e : errors) {
      if (e) {
        return e;
      }
    }
    return std::nullopt;
  };
  const auto need_target = [&]() -> std::optional<std::string> {
    if (!m.target || m.target->empty()) {
      return "a " + m.type + " mount needs a target";
    }
    return std::nullopt;
  };

  // Only a secret's file and a cache directory have an owner and a mode.
  if (m.type != "secret" && m.type != "cache") {
    // Checked before the per-type checks, so for a bind mount a stray mode is reported before a
    // stray id.
    if (auto e = first_of({reject(m.mode.has_value(), "mode"),
                           reject(m.uid.has_value(), "uid"),
                           reject(m.gid.has_value(), "gid")})) {
      return std::unexpected(*e);
    }
  }
  if (m.type == "bind") {
    if (auto e = first_of({reject(m.id.has_value(), "id"),
                           reject(m.sharing.has_value(), "sharing"),
                           reject(m.size.has_value(), "size"),
                           reject(m.required.has_value(), "required")})) {
      return std::unexpected(*e);
    }
    // Bind mounts are read-only unless asked otherwise, as in Docker. With
    // no target the build mounts at the working directory.
    return RunMount{RunMount::Bind{m.target.value_or(""), m.source, m.from,
                                   m.readonly.value_or(true)}};
  }
  if (m.type == "cache") {
    // A cache mount may name a source only together with from, and it needs a target. Sharing
    // defaults to locked and readonly to false.
    if (auto e = first_of({reject(m.source.has_value() && !m.from, "source"),
                           reject(m.size.has_value(), "size"),
                           reject(m.required.has_value(), "required"),
                           need_target()})) {
      return std::unexpected(*e);
    }
    return RunMount{RunMount::Cache{*m.target, m.id,
                                    m.sharing.value_or(CacheSharing::locked),
                                    m.readonly.value_or(false), m.from,
                                    m.source, m.mode, m.uid, m.gid}};
  }
  if (m.type == "tmpfs") {
    if (auto e = first_of({reject(m.from.has_value(), "from"),
                           reject(m.source.has_value(), "source"),
                           reject(m.id.has_value(), "id"),
                           reject(m.sharing.has_value(), "sharing"),
                           reject(m.required.has_value(), "required"),
                           reject(m.readonly.value_or(false), "readonly"),
                           need_target()})) {
      return std::unexpected(*e);
    }
    return RunMount{RunMount::Tmpfs{*m.target, m.size}};
  }
  // Secrets and SSH agents are always mounted read-only.
  if (auto e = first_of({reject(m.from.has_value(), "from"),
                         reject(m.sharing.has_value(), "sharing"),
                         reject(m.size.has_value(), "size"),
                         reject(!m.readonly.value_or(true), "readwrite")})) {
    return std::unexpected(*e);
  }
  const std::string target = m.target.value_or("");
  if (m.type == "ssh") {
    if (auto e = reject(m.source.has_value(), "source")) {
      return std::unexpected(*e);
    }
    // An ssh mount may have an empty target, and required defaults to false.
    return RunMount{RunMount::Ssh{target, m.id, m.required.value_or(false)}};
  }
  // A secret's id comes from id or else from source, and the two are exclusive.
  if (m.source && m.id) {
    return std::unexpected("both source and id can't be set");
  }
  std::string id = m.id ? *m.id : m.source.value_or("");
  if (id.empty()) {
    if (target.empty()) {
      return std::unexpected(
          "a secret mount needs an id, a source or a target");
    }
    // With neither given, the id is the base name of the target, e.g. target=/run/secrets/token
    // gives id "token".
    id = base_name(target);
  }
  return RunMount{RunMount::Secret{target, id, m.required.value_or(false),
                                   m.mode, m.uid, m.gid}};
}

}  // namespace orvane_builder::dockerfile
