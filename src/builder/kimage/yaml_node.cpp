/*
 * Wraps yaml-cpp so that loading never throws and every node can report errors with its key path
 * and position. load() pre-scans the nesting, checks that the text is a single document, parses
 * it, turns each exception into a fatal ReadError, and sets a visit budget. The document owns a
 * shared Context. Nodes keep a raw pointer to it, so the root and every node reached through
 * each_element or each_pair share the source text, the visit counter and the budget. The readers
 * call visit() on nodes, and that call is what enforces the budget.
 */
#include "builder/kimage/yaml_node.hpp"

#include <exception>

#include "builder/debug_format.hpp"
#include "builder/error.hpp"
#include "builder/kimage/yaml_documents.hpp"
#include "builder/kimage/yaml_nesting.hpp"
#include "builder/kimage/yaml_scalar.hpp"

namespace orvane_builder::kimage {
namespace {

// Limit in bytes for string scalars quoted by describe(); longer ones are cut.
constexpr std::size_t kMaxQuotedScalar = 60;

// Escapes line feed, carriage return and NUL, so an error message stays on one printable line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string position_suffix(const YAML::Mark& mark) {
  // A negative line or column gives an empty suffix; marks are 0-based, hence the +1.
  if (mark.line < 0 || mark.column < 0) {
    return "";
  }
  return " at line " + std::to_string(mark.line + 1) + " column " +
         std::to_string(mark.column + 1);
}

// --- YamlDocument ----------------------------------------------------------

ReadResult<YamlDocument> YamlDocument::load(std::string_view text) {
  const std::string limit_message =
      "recursion limit exceeded: collections nested deeper than " +
      std::to_string(kMaxNesting) + " levels";
  // Runs before parsing so that yaml-cpp's recursion never meets deeper text; NestingHit positions
  // are already 1-based.
  if (const auto hit = find_deep_nesting(text, kMaxNesting)) {
    return std::unexpected(
        ReadError{limit_message + " at line " + std::to_string(hit->line) +
                      " column " + std::to_string(hit->column),
                  true});
  }
  auto context = std::make_shared<detail::Context>();
  // The source is kept because null_literal() later looks at the text at a node's offset.
  context->source = std::string(text);
  YAML::Node root;
  // The single place where yaml-cpp may throw.
  try {
    // The document count also goes through yaml-cpp, so it sits inside the try as well.
    ORVANE_TRY_VOID(expect_one_document(context->source));
    root = YAML::Load(context->source);
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(
        ReadError{limit_message + position_suffix(e.mark), true});
  } catch (const YAML::Exception& e) {
    // yaml-cpp quotes the offending character raw, NUL and line feed too.
    return std::unexpected(
        ReadError{one_line(e.msg) + position_suffix(e.mark), true});
  } catch (const std::exception& e) {
    return std::unexpected(
        ReadError{std::string("cannot read YAML: ") + e.what(), true});
  }
  // Every node takes at least about one character of text, so a walk that
  // visits more nodes than this is expanding aliases (a "billion laughs").
  context->budget = 2 * static_cast<std::uint64_t>(text.size()) + 1024;
  return YamlDocument(std::move(context), std::move(root));
}

YamlNode YamlDocument::root() const {
  // An empty path means errors on the root carry no `path: ` prefix.
  return YamlNode(context_.get(), root_, "", false);
}

// --- YamlNode --------------------------------------------------------------

YamlNode::Kind YamlNode::kind() const {
  switch (node_.Type()) {
    case YAML::NodeType::Null:
      // yaml-cpp gives Null both to a missing value and to `~`/`null`; the source text at the node
      // tells them apart. A scalar tagged `!!null` counts as null too.
      return null_literal() ? Kind::null : Kind::empty;
    case YAML::NodeType::Scalar:
      return node_.Tag() == std::string(kCoreTag) + "null" ? Kind::null
                                                           : Kind::scalar;
    case YAML::NodeType::Sequence:
      return Kind::sequence;
    case YAML::NodeType::Map:
      return Kind::mapping;
    case YAML::NodeType::Undefined:
      break;
  }
  return Kind::empty;
}

YamlNode::ScalarType YamlNode::scalar_type() const {
  const std::string& tag = node_.Tag();
  const std::string& value = node_.Scalar();
  // Plain scalars carry the tag "?". Quoted ones do not, so they read as strings unless explicitly
  // tagged. The checks run in order: bool, then int, then float; `!!float 12` reads as floating.
  const bool plain = tag == "?";
  if (plain || tag == std::string(kCoreTag) + "bool") {
    if (is_bool_literal(value)) {
      return ScalarType::boolean;
    }
  }
  if (plain || tag == std::string(kCoreTag) + "int") {
    if (is_int_literal(value)) {
      return ScalarType::integer;
    }
  }
  if (plain || tag == std::string(kCoreTag) + "float") {
    if (is_int_literal(value) || is_float_literal(value)) {
      return ScalarType::floating;
    }
  }
  return ScalarType::string;
}

std::string YamlNode::text() const {
  switch (kind()) {
    case Kind::scalar:
      return node_.Scalar();
    case Kind::null:
      if (node_.Type() == YAML::NodeType::Null) {
        // Kind is null only when null_literal() found a literal, so the dereference has a value.
        // yaml-cpp keeps no text for a Null node.
        return std::string(*null_literal());
      }
      return node_.Scalar();
    default:
      return "";
  }
}

YamlNode YamlNode::as_strict() const {
  YamlNode copy = *this;
  copy.strict_ = true;
  return copy;
}

std::optional<std::string_view> YamlNode::null_literal() const {
  return null_literal_at(context_->source, node_.Mark().pos, is_key_);
}

ReadError YamlNode::error(std::string_view message) const {
  std::string out = path_.empty() ? std::string(message)
                                  : path_ + ": " + std::string(message);
  // mark_ is set by each_pair for empty values and otherwise falls back to the node's own mark.
  return ReadError{out + position_suffix(mark_.value_or(node_.Mark())), false};
}

std::string YamlNode::describe() const {
  switch (kind()) {
    case Kind::empty:
    case Kind::null:
      return "null";
    case Kind::sequence:
      return "sequence";
    case Kind::mapping:
      return "map";
    case Kind::scalar:
      break;
  }
  std::string value = node_.Scalar();
  switch (scalar_type()) {
    case ScalarType::boolean:
      return "boolean `" + value + "`";
    case ScalarType::integer:
      return "integer `" + value + "`";
    case ScalarType::floating:
      return "floating point `" + value + "`";
    case ScalarType::string:
      break;
  }
  if (value.size() > kMaxQuotedScalar) {
    std::size_t cut = kMaxQuotedScalar;
    // Backs up while the byte at `cut` is a UTF-8 continuation byte (10xxxxxx), so the cut lands
    // on the start of a sequence; `value[cut]` is in range because size exceeds `cut`.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
      --cut;  // keep whole UTF-8 sequences
    }
    value = value.substr(0, cut) + "…";
  }
  return "string " + debug_quote(value);
}

ReadError YamlNode::type_error(std::string_view expected) const {
  return error("invalid type: " + describe() + ", expected " +
               std::string(expected));
}

ReadResult<void> YamlNode::visit() const {
  // One counter serves the whole document, so an aliased node is charged again on each visit. The
  // error is fatal, so read_untagged reports it rather than trying another form.
  if (++context_->visited > context_->budget) {
    ReadError e = error(
        "alias expansion limit exceeded: the document expands to more than " +
        std::to_string(context_->budget) + " nodes");
    e.fatal = true;
    return std::unexpected(std::move(e));
  }
  return {};
}

ReadResult<void> YamlNode::each_element(
    const std::function<ReadResult<void>(const YamlNode&)>& f) const {
  std::size_t index = 0;
  for (auto it = node_.begin(); it != node_.end(); ++it, ++index) {
    // Path "steps" gives elements "steps[0]", "steps[1]", and so on; strictness is inherited.
    const YamlNode element(context_, *it,
                           path_ + "[" + std::to_string(index) + "]", strict_);
    if (auto r = f(element); !r) {
      return r;
    }
  }
  return {};
}

ReadResult<void> YamlNode::each_pair(
    const std::function<ReadResult<void>(const YamlNode&, const YamlNode&)>& f)
    const {
  for (auto it = node_.begin(); it != node_.end(); ++it) {
    YamlNode key(context_, it->first, path_, strict_);
    key.is_key_ = true;
    // The key keeps the parent path, so key errors name the mapping; the value's path appends the
    // key text, as in "stages" plus "builder" giving "stages.builder".
    const std::string name = key.text();
    YamlNode value(context_, it->second,
                   path_.empty() ? name : path_ + "." + name, strict_);
    if (value.kind() == Kind::empty) {
      value.mark_ = key.node_.Mark();
    }
    if (auto r = f(key, value); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace orvane_builder::kimage
