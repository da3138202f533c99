/*
 * Appends an entry holding the stage's chain before this key, then extends that colon-joined chain
 * by the key.
 */
#include "builder/build/cache_chain.hpp"

namespace orvane_builder::build {

void CacheChain::record(std::size_t stage, std::size_t index,
                        const std::string& key) {
  entries_.push_back(Entry{stage, index, key, chain_});
  if (!chain_.empty()) {
    chain_ += ':';
  }
  chain_ += key;
}

}  // namespace orvane_builder::build
