#pragma once

// One parsed YAML document and its nodes, over yaml-cpp. yaml-cpp parses
// the text after a nesting pre-scan (yaml_nesting), since it recurses, and
// after the documents are counted (yaml_documents); nodes carry their key
// path, so that errors read
//
//   stages.builder.steps[0]: unknown field `rn`, expected one of `run`, ... at
//   line 4 column 7
//
// Nothing here throws: every yaml-cpp call that can is caught in load().
// Documents and nodes are used by one thread at a time.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_builder::kimage {

struct ReadError {
  std::string message;  // complete: key path, problem, position
  // Limits (alias expansion) are reported as they are, never replaced by the
  // message of a failed alternative.
  bool fatal = false;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// " at line L column C" for a yaml-cpp mark; "" when it has no position.
std::string position_suffix(const YAML::Mark& mark);

// Deeper nesting of collections than this is refused before yaml-cpp sees
// the text; no schema of ours comes near it.
inline constexpr std::size_t kMaxNesting = 128;

namespace detail {
struct Context {
  std::string source;
  std::uint64_t visited = 0;
  std::uint64_t budget = 0;
};
}  // namespace detail

class YamlNode;

// One parsed YAML document.
class YamlDocument {
 public:
  // Fails for text without a document ("EOF while parsing a value"), more
  // than one document, too deep nesting and syntax errors.
  static ReadResult<YamlDocument> load(std::string_view text);

  // The top node. The document must outlive it.
  YamlNode root() const;

 private:
  YamlDocument(std::shared_ptr<detail::Context> context, YAML::Node root)
      : context_(std::move(context)), root_(std::move(root)) {}

  std::shared_ptr<detail::Context> context_;
  YAML::Node root_;
};

// A node with its key path. Copies are cheap.
class YamlNode {
 public:
  enum class Kind { empty, null, scalar, sequence, mapping };
  // What a scalar reads as when written plainly: "true" is a boolean, "12" an
  // integer, "1.5" a float; quoted scalars are always strings.
  enum class ScalarType { boolean, integer, floating, string };

  Kind kind() const;
  // Empty (nothing written) or an explicit null (~, null).
  bool is_absent() const {
    const Kind k = kind();
    return k == Kind::empty || k == Kind::null;
  }
  ScalarType scalar_type() const;  // for Kind::scalar
  // The scalar's text as written; "~"/"null" for an explicit null, "" when
  // empty. Empty for collections.
  std::string text() const;

  // Inside an alternative, scalars are only text when they do not read as a
  // number, a boolean or null.
  bool strict() const { return strict_; }
  YamlNode as_strict() const;

  // An error about this node: "path: message at line L column C".
  ReadError error(std::string_view message) const;
  // "invalid type: <what this node is>, expected <expected>".
  ReadError type_error(std::string_view expected) const;
  // Counts this node against the alias-expansion budget.
  ReadResult<void> visit() const;

  // Calls `f(element)` for every element of a sequence, in order.
  ReadResult<void> each_element(
      const std::function<ReadResult<void>(const YamlNode&)>& f) const;
  // Calls `f(key, value)` for every pair of a mapping, in order, repeated
  // keys included. The key node has this node's path; the value has the
  // path extended by the key's text.
  ReadResult<void> each_pair(
      const std::function<ReadResult<void>(const YamlNode& key,
                                           const YamlNode& value)>& f) const;

 private:
  friend class YamlDocument;
  YamlNode(detail::Context* context, YAML::Node node, std::string path,
           bool strict)
      : context_(context),
        node_(std::move(node)),
        path_(std::move(path)),
        strict_(strict) {}

  std::string describe() const;
  std::optional<std::string_view> null_literal() const;

  detail::Context* context_;
  YAML::Node node_;
  std::string path_;
  bool strict_ = false;
  bool is_key_ = false;
  // yaml-cpp marks an empty value at the next token; errors about an empty
  // mapping value point at its key instead.
  std::optional<YAML::Mark> mark_;
};

}  // namespace orvane_builder::kimage
