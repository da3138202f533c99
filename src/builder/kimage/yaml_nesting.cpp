/*
 * Scans YAML text line by line for the first place where open collections go deeper than `limit`,
 * without recursing. Block depth is a stack of indentation columns that is popped when a line
 * dedents, and flow depth is a count of open brackets. The open quote, the flow count and the
 * indent of a pending block scalar carry over from one line to the next, so quoted scalars and
 * flow collections can span lines. The result is the 1-based line and column of the first
 * collection past the limit.
 */
#include "builder/kimage/yaml_nesting.hpp"

#include <vector>

#include "builder/kimage/yaml_scalar.hpp"

namespace orvane_builder::kimage {

std::optional<NestingHit> find_deep_nesting(std::string_view text,
                                            std::size_t limit) {
  // Only a column greater than the top is pushed, so columns strictly increase from bottom to top.
  std::vector<std::size_t> indents;  // columns of open block collections
  std::size_t flow = 0;
  char quote = 0;                                  // inside '...' or "..."
  std::optional<std::size_t> block_scalar_parent;  // lines deeper belong to it
  std::size_t line_no = 0;
  std::size_t start = 0;
  // `<=` also runs the loop once for empty text and for the empty line after a trailing newline;
  // both are blank.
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
    // Only spaces count as indentation; a line that is all spaces, or a comment after them, is
    // blank.
    const bool blank = indent == line.size() || line[indent] == '#';
    // Lines of a block scalar are skipped while they are blank or indented deeper than the line
    // that opened it; the first line at or left of that indent ends it and is scanned normally.
    if (block_scalar_parent) {
      if (indent == line.size() || indent > *block_scalar_parent) {
        continue;
      }
      block_scalar_parent.reset();
    }
    // Depth is block entries plus open brackets; with limit 128, the 129th open collection is
    // reported.
    const auto too_deep = [&](std::size_t column) -> std::optional<NestingHit> {
      if (indents.size() + flow > limit) {
        return NestingHit{line_no, column + 1};
      }
      return std::nullopt;
    };
    std::size_t i = 0;
    // A quote still open from the previous line means this line starts inside a scalar, not at a
    // node.
    bool node_start = quote == 0;
    // Inside a multi-line flow collection, indentation means nothing, so the stack is left
    // untouched.
    if (quote == 0 && flow == 0) {
      if (blank) {
        continue;
      }
      // Stack [0, 2, 4] and indent 2: pops 4 and pushes nothing; indent 3 instead pops 4 and
      // pushes 3.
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
        // A backslash escape is skipped whole, so `\"` does not close the string.
        if (quote == '"' && c == '\\') {
          i += 2;
          continue;
        }
        if (c == quote) {
          // In single quotes, `''` is an escaped quote and does not close the string.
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
      if (is_yaml_blank(c)) {
        ++i;
        continue;
      }
      if (c == '#' && (i == 0 || is_yaml_blank(line[i - 1]))) {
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
        // The line's indent is recorded, so the following deeper lines are skipped as scalar
        // content.
        if (flow == 0 && (c == '|' || c == '>')) {
          block_scalar_parent = indent;
          break;
        }
        // For `- - x`, columns 2 and 4 are pushed, one per nested entry.
        if (flow == 0 && (c == '-' || c == '?' || c == ':') &&
            is_yaml_blank(next)) {
          // A compact collection: the next node on this line is one deeper.
          ++i;
          while (i < line.size() && is_yaml_blank(line[i])) {
            ++i;
          }
          // With nothing after the indicator, the nested node comes on a later line and is pushed
          // there by its indent.
          if (i < line.size() && line[i] != '#') {
            indents.push_back(i);
            if (auto hit = too_deep(i)) {
              return hit;
            }
          }
          continue;
        }
        // Anchors and tags come before a node, so `node_start` stays true after them.
        if (c == '&' || c == '!') {
          while (i < line.size() && !is_yaml_blank(line[i])) {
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
        } else if (c == ',' ||
                   ((c == ':' || c == '?') &&
                    (is_yaml_blank(next) || next == ',' || next == '[' ||
                     next == '{' || next == ']' || next == '}'))) {
          node_start = true;
        }
        ++i;
        continue;
      }
      // A block mapping value after `key: ` may itself open a quote or bracket.
      if (c == ':' && is_yaml_blank(next)) {
        node_start = true;
      }
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace orvane_builder::kimage
