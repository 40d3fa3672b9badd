// Small text helpers of the storage layer: trimming by the Unicode White_Space property, so a
// value padded with full-width or no-break spaces still counts as blank.
#pragma once

#include <string_view>

namespace kestrova::db {

// The text without white space (Unicode White_Space, UTF-8 encoded) at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_leading_white_space(std::string_view text);
[[nodiscard]] bool is_blank(std::string_view text);

}  // namespace kestrova::db
