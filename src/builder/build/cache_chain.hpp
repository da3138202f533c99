#pragma once

// The cache keys of a build's completed instructions, each with the chain of
// the keys before it in its stage. Recorded for layer reuse; nothing looks
// entries up yet.

#include <cstddef>
#include <string>
#include <vector>

namespace orvane_builder::build {

class CacheChain {
 public:
  struct Entry {
    std::size_t stage = 0;
    std::size_t index = 0;
    std::string key;    // Instruction::cache_key
    std::string chain;  // the stage's earlier keys joined with ":"
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Starts the chain of a new stage.
  void start_stage() { chain_.clear(); }
  // Records `key` for a completed instruction and extends the chain by it.
  void record(std::size_t stage, std::size_t index, const std::string& key);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string chain_;
  std::vector<Entry> entries_;
};

}  // namespace orvane_builder::build
