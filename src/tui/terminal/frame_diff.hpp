#pragma once

// The bytes that turn a terminal showing one frame into one showing the
// next: cursor moves, SGR colour sequences and glyphs for the changed cells
// only.

#include <string>

#include "tui/buffer.hpp"

namespace orvane_tui {

// The SGR sequence that selects exactly the colours and modifiers of `cell`
// (starting from a reset), e.g. ESC[0;1;33m.
std::string sgr_sequence(const Cell& cell);

// Commands to change the screen from `previous` to `next` (same area):
// every cell that differs is written, in row order, after a cursor move
// when the cursor is not already there and an SGR sequence when the style
// changes. Placeholders are covered by their wide glyph. Ends with ESC[0m
// when anything was written; empty when nothing changed.
std::string render_changes(const Buffer& previous, const Buffer& next);

}  // namespace orvane_tui
