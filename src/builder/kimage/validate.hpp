#pragma once

// Reading and checking a KImagefile: the single entry point through which
// KImagefile text becomes a KImage.

#include <cstddef>
#include <optional>
#include <string_view>

#include "builder/error.hpp"
#include "builder/kimage/schema.hpp"

namespace orvane_builder::kimage {

// Reads `text` and checks the version, the mode and every step. Fails with
// KImagefileParse (the reader's message) or KImagefileValidation (the first
// rule broken).
Result<KImage> parse_kimagefile(std::string_view text);

// Checks one step: exactly one instruction type, and options that fit it.
// `index` counts from 0; `stage` names the stage the step belongs to.
Result<void> validate_step(
    const KStep& step, std::size_t index,
    std::optional<std::string_view> stage = std::nullopt);

}  // namespace orvane_builder::kimage
