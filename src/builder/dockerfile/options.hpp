#pragma once

// The --name=value options written after a Dockerfile keyword, and readers
// for the value syntaxes they use: booleans, durations, sizes and RUN
// --mount specifications.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/dockerfile/instruction.hpp"
#include "builder/error.hpp"

namespace orvane_builder::dockerfile {

class Options {
 public:
  // Reads `flags` ("--name" or "--name=value" words) of the instruction
  // `keyword`. Fails with InvalidInstruction naming the instruction and the
  // option when an option is not among `known`. Keeps pointers to `keyword`
  // and `flags`, which must outlive it.
  static Result<Options> parse(std::string_view keyword,
                               const std::vector<std::string>& flags,
                               std::initializer_list<std::string_view> known);

  bool empty() const { return flags_->empty(); }

  // The first value of `name`, or nothing when it is absent. Fails when it
  // is written without "=".
  Result<std::optional<std::string>> text(std::string_view name) const;
  // Every value of `name`, in order.
  Result<std::vector<std::string>> texts(std::string_view name) const;
  // Absent: false; "--name": true; "--name=true|false" in any case.
  // Every occurrence must be well-formed; the first one decides.
  Result<bool> boolean(std::string_view name) const;

  // InvalidInstruction "Invalid value for option --name: 'value'" plus
  // `detail` when given.
  InvalidInstruction invalid(std::string_view name, std::string_view value,
                             std::string_view detail = {}) const;

 private:
  struct Entry {
    std::string_view name;
    std::optional<std::string_view> value;  // absent without "="
  };
  static Entry split(std::string_view flag);

  std::string_view keyword_;
  const std::vector<std::string>* flags_ = nullptr;
};

// A size in bytes such as "64m", "1.5g", "512kb" or "1024" (multiples of
// 1024). Nothing for a malformed or out-of-range text.
std::optional<std::uint64_t> parse_size(std::string_view text);

// One --mount value: comma-separated key=value fields, quoted as CSV.
// Fails with a message saying what is wrong.
std::expected<RunMount, std::string> parse_mount(std::string_view spec);

}  // namespace orvane_builder::dockerfile
