// Text helpers shared by the settings, vault and identity code: Unicode white-space trimming,
// strict UTF-8 checking and lossy UTF-8 repair.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::text {

// Removes Unicode White_Space at both ends. A byte that does not start a valid UTF-8 sequence
// stops the trimming on that side, so the result is always a sub-range of the input.
[[nodiscard]] std::string_view trim(std::string_view text);

// Empty after trimming.
[[nodiscard]] bool is_blank(std::string_view text);

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos when the
// whole text is well-formed (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view bytes);

// Every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrova::text
