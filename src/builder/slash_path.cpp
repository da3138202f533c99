/*
 * Splits and normalises "/"-separated paths purely as text, without consulting any file system;
 * clean_path builds on path_elements.
 */
#include "builder/slash_path.hpp"

#include <vector>

namespace orvane_builder {

std::vector<std::string> path_elements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The "<=" lets the element after the last "/" be taken. Empty elements from "//" or from a
  // leading or trailing "/" are skipped, so "a//b/" gives a and b.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      out.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

std::string clean_path(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (auto& part : path_elements(path)) {
    if (part == ".") {
      // nothing
    } else if (part == "..") {
      // Example: "../a/../../b" gives "../../b", because a is removed but a ".." never cancels an
      // earlier "..". In a rooted path a ".." at the top is dropped, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(std::move(part));
      }
    } else {
      parts.push_back(std::move(part));
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  // A rooted path with no elements left stays "/".
  return out.empty() ? "." : out;
}

}  // namespace orvane_builder
