#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::dockerfile {

// Placeholders until the text forms land.
std::string Instruction::debug_text() const { return std::string(keyword()); }
std::string Instruction::cache_key() const { return "0000000000000000"; }

}  // namespace orvane_builder::dockerfile
