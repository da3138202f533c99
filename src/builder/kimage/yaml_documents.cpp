/*
 * Decides whether YAML text holds exactly one document, before it is read. It feeds the text to
 * yaml-cpp's event parser with a handler that keeps only the position of each document start. It
 * asks for at most three documents. It turns a parser that makes no progress, zero documents, or
 * more than one document into a ReadError.
 */
#include "builder/kimage/yaml_documents.hpp"

#include <sstream>
#include <vector>

#include "builder/debug_format.hpp"

namespace orvane_builder::kimage {
namespace {

// Records where documents start; ignores everything else.
struct DocumentStarts : YAML::EventHandler {
  // One mark for each document start, in the order the parser reports them.
  std::vector<YAML::Mark> marks;
  void OnDocumentStart(const YAML::Mark& mark) override {
    marks.push_back(mark);
  }
  // yaml-cpp's EventHandler declares these handlers as pure virtual, so each one needs an empty
  // body even though it is not used.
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

}  // namespace

ReadResult<void> expect_one_document(const std::string& source) {
  // yaml-cpp never consumes a stray "," at the start of a document and
  // reports endless empty documents at the same place, so at most three are
  // asked for.
  std::istringstream in(source);
  YAML::Parser parser(in);
  DocumentStarts starts;
  for (int i = 0; i < 3 && parser.HandleNextDocument(starts); ++i) {
    const auto& marks = starts.marks;
    // Two starts at the same position mean the parser made no progress. The character at that
    // offset is the one it could not consume, and it is reported with its position.
    if (marks.size() >= 2 && marks.back().pos == marks[marks.size() - 2].pos) {
      const char c = source[static_cast<std::size_t>(marks.back().pos)];
      return std::unexpected(ReadError{"unexpected character " +
                                           debug_quote(std::string(1, c)) +
                                           position_suffix(marks.back()),
                                       true});
    }
  }
  // No start mark means the parser found no document at all.
  if (starts.marks.empty()) {
    return std::unexpected(ReadError{"EOF while parsing a value", true});
  }
  // Because the loop asks for up to three documents, a second one is always seen here when it
  // exists.
  if (starts.marks.size() > 1) {
    return std::unexpected(
        ReadError{"deserializing from YAML containing more than one "
                  "document is not supported",
                  true});
  }
  return {};
}

}  // namespace orvane_builder::kimage
