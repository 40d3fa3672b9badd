/*
 * Trims Unicode white space from UTF-8 text by decoding one code point at a time from either end,
 * returning views into the input without copying. Trimming stops at the first code point that is
 * not white space or at the first malformed sequence, so invalid bytes are kept as content.
 */
#include "infra/db/text.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrova::db {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at `pos`; `length` is 0 for a malformed sequence, which is
// never white space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(pos);
  // The lead byte classes are ASCII, 110xxxxx, 1110xxxx and 11110xxx. Anything else, a lone
  // continuation byte included, gives 0.
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  length = 0;
  if (need == 0 || pos + need > text.size()) return 0;
  if (need == 1) {
    length = 1;
    return lead;
  }
  // The mask keeps the lead's payload bits. For U+3000 (E3 80 80) the lead gives 3, then 0xC0,
  // then 0x3000.
  char32_t c = lead & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  length = need;
  return c;
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view text, std::size_t end) {
  // Steps back over at most three continuation bytes and never below 0, so end must be positive.
  std::size_t pos = end - 1;
  while (pos > 0 && end - pos < 4 && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    char32_t c = decode_at(text, begin, length);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  return text.substr(begin);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t pos = start_before(text, end);
    std::size_t length = 0;
    char32_t c = decode_at(text, pos, length);
    // The pos + length != end test stops trimming at a tail whose bytes do not decode to one code
    // point ending exactly at end.
    if (length == 0 || pos + length != end || !is_white_space(c)) break;
    end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace kestrova::db
