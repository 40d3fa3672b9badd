// Version texts as every update path reads them: the numbers before any pre-release or build
// part, compared position by position. The version gate and the updater share this one
// reading, so a release that the gate asks for is one the updater takes.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrova::version {

// The text before the first "-" or "+", split at every "."; a piece that is empty, holds
// anything but ASCII digits or exceeds 64 bits reads as 0. Never empty.
[[nodiscard]] std::vector<std::uint64_t> parse_version_numbers(std::string_view text);

// Whether the text before the first "-" or "+" is one or more pieces of ASCII digits that each
// fit 64 bits, split at single dots: a version that names its numbers. A release must name them;
// the comparison above reads any text.
[[nodiscard]] bool names_version_numbers(std::string_view text);

// Compares the numbers of both texts over the longer list; a missing position counts as 0.
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace kestrova::version
