/*
 * Typed readers turn YamlNodes into strings, booleans, bounded integers, lists and maps, and a
 * record walker checks mapping keys against a RecordSpec. Readers call visit() to charge the alias
 * budget, then check kind and, in strict mode, scalar type, failing with type_error messages that
 * carry the node's path. Maps keep file order through a side index from key to position, so a
 * repeated key overwrites its earlier value in place. read_record resolves aliases, rejects
 * unknown and duplicate fields while walking, and checks required fields only after the walk.
 */
#include "builder/kimage/yaml_reader.hpp"

#include "builder/kimage/yaml_scalar.hpp"

namespace orvane_builder::kimage {
namespace {

// Gives "`run`, `env`" in declaration order, for the unknown-field message.
std::string join_fields(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) {
      out += ", ";
    }
    out += "`" + std::string(field.name) + "`";
  }
  return out;
}

}  // namespace

ReadResult<std::string> read_text(const YamlNode& node) {
  ORVANE_TRY_VOID(node.visit());
  switch (node.kind()) {
    case YamlNode::Kind::empty:
    case YamlNode::Kind::null:
      // Under read_untagged, absence is not text, so the next form can be tried. Otherwise null
      // reads as its literal (`~`, `null`) and empty reads as "".
      if (node.strict()) {
        return std::unexpected(node.type_error("a string"));
      }
      return node.text();
    case YamlNode::Kind::scalar:
      // In strict mode, plain `12` or `true` fails here rather than reading as text.
      if (node.strict() && node.scalar_type() != YamlNode::ScalarType::string) {
        return std::unexpected(node.type_error("a string"));
      }
      return node.text();
    case YamlNode::Kind::sequence:
    case YamlNode::Kind::mapping:
      break;
  }
  return std::unexpected(node.type_error("a string"));
}

ReadResult<std::optional<std::string>> read_optional_text(
    const YamlNode& node) {
  // read_text is not called for absent values, so the visit is charged here.
  if (node.is_absent()) {
    ORVANE_TRY_VOID(node.visit());
    return std::optional<std::string>();
  }
  ORVANE_TRY_ASSIGN(auto text, read_text(node));
  return std::optional<std::string>(std::move(text));
}

ReadResult<bool> read_bool(const YamlNode& node) {
  ORVANE_TRY_VOID(node.visit());
  if (node.kind() == YamlNode::Kind::scalar &&
      node.scalar_type() == YamlNode::ScalarType::boolean) {
    const std::string value = node.text();
    // The first letter decides, `t` or `T` meaning true; the literal is non-empty because it
    // matched as a boolean.
    return value[0] == 't' || value[0] == 'T';
  }
  return std::unexpected(node.type_error("a boolean"));
}

ReadResult<std::optional<bool>> read_optional_bool(const YamlNode& node) {
  if (node.is_absent()) {
    return std::optional<bool>();
  }
  ORVANE_TRY_ASSIGN(auto value, read_bool(node));
  return std::optional<bool>(value);
}

ReadResult<std::uint64_t> read_unsigned(const YamlNode& node, std::uint64_t max,
                                        std::string_view expected) {
  ORVANE_TRY_VOID(node.visit());
  if (node.kind() != YamlNode::Kind::scalar ||
      node.scalar_type() != YamlNode::ScalarType::integer) {
    return std::unexpected(node.type_error(expected));
  }
  const std::string literal = node.text();
  const IntValue value = int_value(literal);
  // Refused: no magnitude, any value above `max`, or a negative sign on a nonzero value (`-0`
  // reads as 0). With max 65535, `65536` is refused.
  if (!value.magnitude || *value.magnitude > max ||
      (value.negative && *value.magnitude != 0)) {
    return std::unexpected(node.error("invalid value: integer `" + literal +
                                      "`, expected " + std::string(expected)));
  }
  return *value.magnitude;
}

ReadResult<std::vector<std::string>> read_text_list(const YamlNode& node) {
  return read_list<std::string>(node, read_text);
}

ReadResult<StringMap> read_text_map(const YamlNode& node) {
  ORVANE_TRY_VOID(node.visit());
  switch (node.kind()) {
    // Only an empty value gives an empty map; an explicit null is Kind::null and falls through to
    // the type error.
    case YamlNode::Kind::empty:
      return StringMap();
    case YamlNode::Kind::mapping:
      break;
    default:
      return std::unexpected(node.type_error("a map"));
  }
  std::vector<StringMap::Entry> entries;
  std::unordered_map<std::string, std::size_t> index;
  const auto each = [&](const YamlNode& key,
                        const YamlNode& value) -> ReadResult<void> {
    // Keys are read with read_text, so in strict mode a numeric key fails.
    ORVANE_TRY_ASSIGN(auto name, read_text(key));
    ORVANE_TRY_ASSIGN(auto text, read_text(value));
    // emplace inserts only new keys: `a: 1, b: 2, a: 3` gives [(a, 3), (b, 2)].
    const auto [it, inserted] = index.emplace(name, entries.size());
    if (inserted) {
      entries.emplace_back(std::move(name), std::move(text));
    } else {
      entries[it->second].second = std::move(text);
    }
    return {};
  };
  ORVANE_TRY_VOID(node.each_pair(each));
  return StringMap::from_entries(std::move(entries));
}

ReadResult<std::optional<StringMap>> read_optional_text_map(
    const YamlNode& node) {
  if (node.is_absent()) {
    return std::optional<StringMap>();
  }
  ORVANE_TRY_ASSIGN(auto map, read_text_map(node));
  return std::optional<StringMap>(std::move(map));
}

namespace detail {

ReadResult<void> walk_ordered_map(
    const YamlNode& node,
    const std::function<ReadResult<void>(std::string key,
                                         const YamlNode& value)>& f) {
  if (auto v = node.visit(); !v) {
    return v;
  }
  switch (node.kind()) {
    // An empty value walks nothing and calls `f` zero times.
    case YamlNode::Kind::empty:
      return {};
    case YamlNode::Kind::mapping:
      break;
    default:
      return std::unexpected(node.type_error("a map"));
  }
  return node.each_pair(
      [&](const YamlNode& key, const YamlNode& value) -> ReadResult<void> {
        ORVANE_TRY_ASSIGN(auto name, read_text(key));
        return f(std::move(name), value);
      });
}

}  // namespace detail

ReadResult<void> read_record(
    const YamlNode& node, const RecordSpec& spec,
    const std::function<ReadResult<void>(std::string_view field,
                                         const YamlNode& value)>& on_field) {
  if (auto v = node.visit(); !v) {
    return v;
  }
  // For example "struct KStep", used in the type errors below.
  const std::string expected = "struct " + std::string(spec.name);
  switch (node.kind()) {
    case YamlNode::Kind::empty:
    case YamlNode::Kind::mapping:
      break;
    default:
      return std::unexpected(node.type_error(expected));
  }
  // Indexed like spec.fields; marks fields already given.
  std::vector<bool> seen(spec.fields.size(), false);
  auto walked = node.each_pair([&](const YamlNode& key,
                                   const YamlNode& value) -> ReadResult<void> {
    if (auto v = key.visit(); !v) {
      return v;
    }
    // Scalar and null keys are accepted; a null key's name is its literal, such as `~`.
    if (key.kind() == YamlNode::Kind::sequence ||
        key.kind() == YamlNode::Kind::mapping) {
      return std::unexpected(key.type_error("a field name"));
    }
    const std::string name = key.text();
    std::string_view field = name;
    // No break here: if several aliases match, the last one wins. The name resolves to the
    // declared field, so giving an alias and its field together fails as a duplicate.
    for (const auto& [alias, target] : spec.aliases) {
      if (alias == name) {
        field = target;
      }
    }
    const auto found =
        std::find_if(spec.fields.begin(), spec.fields.end(),
                     [&](const Field& f) { return f.name == field; });
    if (found == spec.fields.end()) {
      // The key is skipped and its value is never visited or read.
      if (spec.ignore_unknown) {
        return {};
      }
      return std::unexpected(key.error("unknown field `" + name +
                                       "`, expected one of " +
                                       join_fields(spec.fields)));
    }
    const auto index = static_cast<std::size_t>(found - spec.fields.begin());
    if (seen[index]) {
      return std::unexpected(key.error("duplicate field `" + name + "`"));
    }
    seen[index] = true;
    // on_field gets the spec's declared name, not the spelling written in the file.
    return on_field(found->name, value);
  });
  if (!walked) {
    return walked;
  }
  // Checked only after the walk, so errors about keys that are present come first. A required name
  // missing from `fields` is never reported.
  for (const auto required : spec.required) {
    const auto found =
        std::find_if(spec.fields.begin(), spec.fields.end(),
                     [&](const Field& f) { return f.name == required; });
    if (found != spec.fields.end() &&
        !seen[static_cast<std::size_t>(found - spec.fields.begin())]) {
      // The error points at the mapping itself, since the field has no node.
      return std::unexpected(
          node.error("missing field `" + std::string(required) + "`"));
    }
  }
  return {};
}

}  // namespace orvane_builder::kimage
