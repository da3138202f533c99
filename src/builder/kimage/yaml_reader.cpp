#include "builder/kimage/yaml_reader.hpp"

#include <algorithm>
#include <exception>
#include <sstream>

#include "builder/debug_format.hpp"

namespace orvane_builder::kimage {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
constexpr std::size_t kMaxQuotedScalar = 60;

std::string position_suffix(const YAML::Mark& mark) {
  if (mark.line < 0 || mark.column < 0) {
    return "";
  }
  return " at line " + std::to_string(mark.line + 1) + " column " +
         std::to_string(mark.column + 1);
}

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// --- Nesting pre-scan ------------------------------------------------------
//
// yaml-cpp builds its tree recursively, one level of recursion per nested
// collection. This scan computes an upper bound of that nesting without
// recursion: open block collections are tracked by their indentation
// (columns strictly increase, so the stack stays small for sane files),
// flow collections by their brackets. Quoted scalars, block scalars and
// comments are skipped so that brackets inside them do not count. It may
// overestimate for odd but valid text, never by enough to matter at the
// limit used.

struct ScanHit {
  std::size_t line = 0;
  std::size_t column = 0;
};

std::optional<ScanHit> find_deep_nesting(std::string_view text,
                                         std::size_t limit) {
  std::vector<std::size_t> indents;  // columns of open block collections
  std::size_t flow = 0;
  char quote = 0;                                  // inside '...' or "..."
  std::optional<std::size_t> block_scalar_parent;  // lines deeper belong to it
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') {
      ++indent;
    }
    const bool blank = indent == line.size() || line[indent] == '#';
    if (block_scalar_parent) {
      if (indent == line.size() || indent > *block_scalar_parent) {
        continue;
      }
      block_scalar_parent.reset();
    }
    const auto too_deep = [&](std::size_t column) -> std::optional<ScanHit> {
      if (indents.size() + flow > limit) {
        return ScanHit{line_no, column + 1};
      }
      return std::nullopt;
    };
    std::size_t i = 0;
    bool node_start = quote == 0;
    if (quote == 0 && flow == 0) {
      if (blank) {
        continue;
      }
      while (!indents.empty() && indents.back() > indent) {
        indents.pop_back();
      }
      if (indents.empty() || indents.back() < indent) {
        indents.push_back(indent);
      }
      if (auto hit = too_deep(indent)) {
        return hit;
      }
      i = indent;
    }
    while (i < line.size()) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : ' ';
      if (quote != 0) {
        if (quote == '"' && c == '\\') {
          i += 2;
          continue;
        }
        if (c == quote) {
          if (quote == '\'' && next == '\'') {
            i += 2;
            continue;
          }
          quote = 0;
          node_start = false;
        }
        ++i;
        continue;
      }
      if (is_blank(c)) {
        ++i;
        continue;
      }
      if (c == '#' && (i == 0 || is_blank(line[i - 1]))) {
        break;
      }
      if (node_start) {
        if (c == '"' || c == '\'') {
          quote = c;
          ++i;
          continue;
        }
        if (c == '[' || c == '{') {
          ++flow;
          if (auto hit = too_deep(i)) {
            return hit;
          }
          ++i;
          continue;
        }
        if (flow == 0 && (c == '|' || c == '>')) {
          block_scalar_parent = indent;
          break;
        }
        if (flow == 0 && (c == '-' || c == '?' || c == ':') && is_blank(next)) {
          // A compact collection: the next node on this line is one deeper.
          ++i;
          while (i < line.size() && is_blank(line[i])) {
            ++i;
          }
          if (i < line.size() && line[i] != '#') {
            indents.push_back(i);
            if (auto hit = too_deep(i)) {
              return hit;
            }
          }
          continue;
        }
        if (c == '&' || c == '!') {
          while (i < line.size() && !is_blank(line[i])) {
            ++i;
          }
          continue;
        }
        node_start = false;
      }
      if (flow > 0) {
        if (c == '[' || c == '{') {
          ++flow;
          if (auto hit = too_deep(i)) {
            return hit;
          }
          node_start = true;
        } else if (c == ']' || c == '}') {
          --flow;
        } else if (c == ',' || ((c == ':' || c == '?') &&
                                (is_blank(next) || next == ',' || next == '[' ||
                                 next == '{' || next == ']' || next == '}'))) {
          node_start = true;
        }
        ++i;
        continue;
      }
      if (c == ':' && is_blank(next)) {
        node_start = true;
      }
      ++i;
    }
  }
  return std::nullopt;
}

// --- Scalars ---------------------------------------------------------------

bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

bool is_bool_literal(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" ||
         s == "False" || s == "FALSE";
}

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  return s;
}

bool is_int_literal(std::string_view s) {
  s = strip_sign(s);
  if (s.starts_with("0x")) {
    return all_of(s.substr(2), is_hex);
  }
  if (s.starts_with("0o")) {
    return all_of(s.substr(2), is_oct);
  }
  if (s.starts_with("0b")) {
    return all_of(s.substr(2), is_bin);
  }
  return all_of(s, is_dec);
}

bool is_float_literal(std::string_view s) {
  const std::string_view body = strip_sign(s);
  for (const std::string_view special : {".inf", ".Inf", ".INF"}) {
    if (body == special) {
      return true;
    }
  }
  for (const std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) {
      return true;
    }
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_dec(body[i])) {
    ++i;
    ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      ++i;
    }
    if (i == body.size() || !all_of(body.substr(i), is_dec)) {
      return false;
    }
    return true;
  }
  return i == body.size();
}

// The value of an integer literal, when it fits 64 bits.
struct IntValue {
  bool negative = false;
  std::optional<std::uint64_t> magnitude;  // nullopt on overflow
};

IntValue int_value(std::string_view s) {
  IntValue out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const unsigned digit = is_dec(c)
                               ? static_cast<unsigned>(c - '0')
                               : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (value > (UINT64_MAX - digit) / base) {
      return out;
    }
    value = value * base + digit;
  }
  out.magnitude = value;
  return out;
}

// An explicit null literal at `pos` of the source (after an anchor or a tag),
// unless it is a mapping key: an empty value is marked at the next token,
// which may be a key spelt "null".
std::optional<std::string_view> null_literal_at(std::string_view source,
                                                int pos, bool is_key) {
  if (pos < 0 || static_cast<std::size_t>(pos) >= source.size()) {
    return std::nullopt;
  }
  std::string_view rest = source.substr(static_cast<std::size_t>(pos));
  while (!rest.empty() && (rest[0] == '&' || rest[0] == '!')) {
    std::size_t n = 0;
    while (n < rest.size() && !is_blank(rest[n]) && rest[n] != '\n' &&
           rest[n] != '\r') {
      ++n;
    }
    rest.remove_prefix(n);
    while (!rest.empty() && is_blank(rest[0])) {
      rest.remove_prefix(1);
    }
  }
  for (const std::string_view literal : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(literal)) {
      continue;
    }
    std::string_view after = rest.substr(literal.size());
    if (!after.empty() && std::string_view(" \t\r\n,]}#:").find(after[0]) ==
                              std::string_view::npos) {
      continue;
    }
    while (!after.empty() && is_blank(after[0])) {
      after.remove_prefix(1);
    }
    if (!is_key && after.starts_with(':') &&
        (after.size() == 1 || std::string_view(" \t\r\n").find(after[1]) !=
                                  std::string_view::npos)) {
      return std::nullopt;
    }
    return literal;
  }
  return std::nullopt;
}

// Records where documents start; ignores everything else.
struct DocumentStarts : YAML::EventHandler {
  std::vector<YAML::Mark> marks;
  void OnDocumentStart(const YAML::Mark& mark) override {
    marks.push_back(mark);
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::string join_fields(const std::vector<std::string_view>& fields) {
  std::string out;
  for (const auto field : fields) {
    if (!out.empty()) {
      out += ", ";
    }
    out += "`" + std::string(field) + "`";
  }
  return out;
}

}  // namespace

// --- YamlDocument ----------------------------------------------------------

ReadResult<YamlDocument> YamlDocument::load(std::string_view text) {
  const std::string limit_message =
      "recursion limit exceeded: collections nested deeper than " +
      std::to_string(kMaxNesting) + " levels";
  if (const auto hit = find_deep_nesting(text, kMaxNesting)) {
    return std::unexpected(
        ReadError{limit_message + " at line " + std::to_string(hit->line) +
                      " column " + std::to_string(hit->column),
                  true});
  }
  auto context = std::make_shared<detail::Context>();
  context->source = std::string(text);
  YAML::Node root;
  // The single place where yaml-cpp may throw.
  try {
    // Count the documents first, with events only. yaml-cpp never consumes
    // a stray "," at the start of a document and reports endless empty
    // documents at the same place, so at most three are asked for.
    std::istringstream in(context->source);
    YAML::Parser parser(in);
    DocumentStarts starts;
    for (int i = 0; i < 3 && parser.HandleNextDocument(starts); ++i) {
      const auto& marks = starts.marks;
      if (marks.size() >= 2 &&
          marks.back().pos == marks[marks.size() - 2].pos) {
        const char c =
            context->source[static_cast<std::size_t>(marks.back().pos)];
        return std::unexpected(ReadError{"unexpected character " +
                                             debug_quote(std::string(1, c)) +
                                             position_suffix(marks.back()),
                                         true});
      }
    }
    if (starts.marks.empty()) {
      return std::unexpected(ReadError{"EOF while parsing a value", true});
    }
    if (starts.marks.size() > 1) {
      return std::unexpected(
          ReadError{"deserializing from YAML containing more than one "
                    "document is not supported",
                    true});
    }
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
  return YamlNode(context_.get(), root_, "", false);
}

// --- YamlNode --------------------------------------------------------------

YamlNode::Kind YamlNode::kind() const {
  switch (node_.Type()) {
    case YAML::NodeType::Null:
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

// --- Fillers ---------------------------------------------------------------

ReadResult<std::string> read_text(const YamlNode& node) {
  if (auto v = node.visit(); !v) {
    return std::unexpected(std::move(v).error());
  }
  switch (node.kind()) {
    case YamlNode::Kind::empty:
    case YamlNode::Kind::null:
      if (node.strict()) {
        return std::unexpected(node.type_error("a string"));
      }
      return node.text();
    case YamlNode::Kind::scalar:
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
  if (node.is_absent()) {
    if (auto v = node.visit(); !v) {
      return std::unexpected(std::move(v).error());
    }
    return std::optional<std::string>();
  }
  auto text = read_text(node);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  return std::optional<std::string>(std::move(*text));
}

ReadResult<bool> read_bool(const YamlNode& node) {
  if (auto v = node.visit(); !v) {
    return std::unexpected(std::move(v).error());
  }
  if (node.kind() == YamlNode::Kind::scalar &&
      node.scalar_type() == YamlNode::ScalarType::boolean) {
    const std::string value = node.text();
    return value[0] == 't' || value[0] == 'T';
  }
  return std::unexpected(node.type_error("a boolean"));
}

ReadResult<std::optional<bool>> read_optional_bool(const YamlNode& node) {
  if (node.is_absent()) {
    return std::optional<bool>();
  }
  auto value = read_bool(node);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return std::optional<bool>(*value);
}

ReadResult<std::uint64_t> read_unsigned(const YamlNode& node, std::uint64_t max,
                                        std::string_view expected) {
  if (auto v = node.visit(); !v) {
    return std::unexpected(std::move(v).error());
  }
  if (node.kind() != YamlNode::Kind::scalar ||
      node.scalar_type() != YamlNode::ScalarType::integer) {
    return std::unexpected(node.type_error(expected));
  }
  const std::string literal = node.text();
  const IntValue value = int_value(literal);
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
  if (auto v = node.visit(); !v) {
    return std::unexpected(std::move(v).error());
  }
  switch (node.kind()) {
    case YamlNode::Kind::empty:
      return StringMap();
    case YamlNode::Kind::mapping:
      break;
    default:
      return std::unexpected(node.type_error("a map"));
  }
  std::vector<StringMap::Entry> entries;
  std::unordered_map<std::string, std::size_t> index;
  auto walked = node.each_pair(
      [&](const YamlNode& key, const YamlNode& value) -> ReadResult<void> {
        auto name = read_text(key);
        if (!name) {
          return std::unexpected(std::move(name).error());
        }
        auto text = read_text(value);
        if (!text) {
          return std::unexpected(std::move(text).error());
        }
        const auto [it, inserted] = index.emplace(*name, entries.size());
        if (inserted) {
          entries.emplace_back(std::move(*name), std::move(*text));
        } else {
          entries[it->second].second = std::move(*text);
        }
        return {};
      });
  if (!walked) {
    return std::unexpected(std::move(walked).error());
  }
  return StringMap::from_entries(std::move(entries));
}

ReadResult<std::optional<StringMap>> read_optional_text_map(
    const YamlNode& node) {
  if (node.is_absent()) {
    return std::optional<StringMap>();
  }
  auto map = read_text_map(node);
  if (!map) {
    return std::unexpected(std::move(map).error());
  }
  return std::optional<StringMap>(std::move(*map));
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
    case YamlNode::Kind::empty:
      return {};
    case YamlNode::Kind::mapping:
      break;
    default:
      return std::unexpected(node.type_error("a map"));
  }
  return node.each_pair(
      [&](const YamlNode& key, const YamlNode& value) -> ReadResult<void> {
        auto name = read_text(key);
        if (!name) {
          return std::unexpected(std::move(name).error());
        }
        return f(std::move(*name), value);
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
  const std::string expected = "struct " + std::string(spec.name);
  switch (node.kind()) {
    case YamlNode::Kind::empty:
    case YamlNode::Kind::mapping:
      break;
    default:
      return std::unexpected(node.type_error(expected));
  }
  std::vector<bool> seen(spec.fields.size(), false);
  auto walked = node.each_pair([&](const YamlNode& key,
                                   const YamlNode& value) -> ReadResult<void> {
    if (auto v = key.visit(); !v) {
      return v;
    }
    if (key.kind() == YamlNode::Kind::sequence ||
        key.kind() == YamlNode::Kind::mapping) {
      return std::unexpected(key.type_error("a field name"));
    }
    const std::string name = key.text();
    std::string_view field = name;
    for (const auto& [alias, target] : spec.aliases) {
      if (alias == name) {
        field = target;
      }
    }
    const auto found = std::find(spec.fields.begin(), spec.fields.end(), field);
    if (found == spec.fields.end()) {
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
    return on_field(*found, value);
  });
  if (!walked) {
    return walked;
  }
  for (const auto required : spec.required) {
    const auto found =
        std::find(spec.fields.begin(), spec.fields.end(), required);
    if (found != spec.fields.end() &&
        !seen[static_cast<std::size_t>(found - spec.fields.begin())]) {
      return std::unexpected(
          node.error("missing field `" + std::string(required) + "`"));
    }
  }
  return {};
}

}  // namespace orvane_builder::kimage
