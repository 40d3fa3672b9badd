// Text helpers: Unicode white-space trimming, strict UTF-8 decoding and checking, and lossy
// UTF-8 repair. Trimming removes characters of the Unicode White_Space property, so a value
// padded with full-width or no-break spaces still counts as blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::text {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // in bytes
};

// One well-formed UTF-8 sequence starting at `pos` (no overlong forms, no surrogates, nothing
// above U+10FFFF), or none.
[[nodiscard]] std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Removes Unicode White_Space at the start only, with the same stop rule as trim().
[[nodiscard]] std::string_view trim_leading(std::string_view text);

// Removes Unicode White_Space at both ends. A byte that does not start a valid UTF-8 sequence
// stops the trimming on that side, so the result is always a sub-range of the input.
[[nodiscard]] std::string_view trim(std::string_view text);

// Empty after trimming.
[[nodiscard]] bool is_blank(std::string_view text);

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos when the
// whole text is well-formed (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view bytes);

// The text between double quotes with the quote, the backslash, line feed, carriage return and
// tab escaped, as debug forms and log fields show a text.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The text itself when it is well-formed UTF-8, else its lossy repair. Every text that leaves
// the program, in a reply to the page or in a log line, passes through here first.
[[nodiscard]] std::string valid_utf8(std::string text);

// The bytes of a text, as a cipher or a hash reads them.
[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace kestrova::text
