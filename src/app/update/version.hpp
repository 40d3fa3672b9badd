// Version texts as the version gate reads them: the numbers before any pre-release or build
// part, compared position by position, and the message shown while a version is blocked.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::update {

// The text before the first "-" or "+", split at every "."; a piece that is empty, holds
// anything but ASCII digits or exceeds 64 bits reads as 0. Never empty.
[[nodiscard]] std::vector<std::uint64_t> parse_version_numbers(std::string_view text);

// Compares the numbers of both texts; a missing position counts as 0.
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// "当前版本低于最低支持版本 <minimum>，请先完成更新后再继续使用。", or the fixed text for an
// unknown minimum.
[[nodiscard]] std::string format_min_version_message(std::optional<std::string_view> minimum);

}  // namespace kestrova::update
