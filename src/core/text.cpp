/*
 * Decodes and checks UTF-8 strictly, trims Unicode white space and repairs ill-formed text, all
 * through one decoder, decode_at, that accepts only well-formed sequences. Trimming stops at a
 * byte that does not decode, and first_invalid_utf8 reports where such a byte is. utf8_lossy puts
 * one U+FFFD for each ill-formed stretch, as long as ill_formed_length measures it.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace kestrova::text {
namespace {

// One well-formed UTF-8 sequence starting at `pos` (Unicode table 3-7), or none.
std::optional<Utf8Char> decode_at(std::string_view s, std::size_t pos) {
  // Callers must keep pos below s.size(), because byte(pos) is read unchecked; decode_utf8_at and
  // every loop here ensure it.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // Leads C0 and C1 could only start overlong two-byte forms, so they fall to the refusing branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    // Narrowing the second byte's range is what refuses overlong forms after E0 and F0, surrogates
    // after ED and code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (pos + length > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    // Example: C3 A9 gives cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, with length 2.
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Char{cp, length};
}

// Length of the maximal prefix of an ill-formed sequence at `pos`, so that the replacement
// follows the usual one-U+FFFD-per-maximal-subpart practice.
std::size_t ill_formed_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  std::size_t length = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Example: E2 82 at the end gives 2, so both bytes share one U+FFFD; E0 80 gives 1, as 80 is
  // below E0's lower bound. The result is never 0, so utf8_lossy always advances.
  std::size_t taken = 1;
  while (taken < length && pos + taken < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[pos + taken]);
    const std::uint8_t min = taken == 1 ? lo : 0x80;
    const std::uint8_t max = taken == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return decode_at(text, pos);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_leading(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode_at(s, begin);
    // A byte that does not decode ends the trim, so no byte of an ill-formed sequence is ever
    // dropped.
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  return s.substr(begin);
}

std::string_view trim(std::string_view s) {
  s = trim_leading(s);
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    // Example: "a" then E3 80 80 (U+3000) has end 4, and start steps back from 3 to 1. The decode
    // spans 1 to 4 and is white space, so end becomes 1.
    const auto d = decode_at(s, start);
    if (!d || start + d->length != end || !is_white_space(d->code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII, most of most texts, is passed over eight bytes at a time.
    std::uint64_t eight = 0;
    if (pos + sizeof eight <= s.size()) {
      std::memcpy(&eight, s.data() + pos, sizeof eight);
      // The mask keeps each byte's top bit, so zero means eight ASCII bytes, and memcpy makes the
      // unaligned load defined. A tail shorter than eight bytes goes through decode_at.
      if ((eight & 0x8080808080808080U) == 0) {
        pos += sizeof eight;
        continue;
      }
    }
    const auto d = decode_at(s, pos);
    if (!d) return pos;
    pos += d->length;
  }
  return std::string_view::npos;
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other control bytes and non-ASCII bytes are copied unchanged.
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (const auto d = decode_at(s, pos)) {
      out.append(s.substr(pos, d->length));
      pos += d->length;
    } else {
      // The three UTF-8 bytes of U+FFFD.
      out.append("\xEF\xBF\xBD");
      pos += ill_formed_length(s, pos);
    }
  }
  return out;
}

std::string valid_utf8(std::string text) {
  // A well-formed text comes back as the moved parameter, with no second copy built.
  if (first_invalid_utf8(text) == std::string_view::npos) return text;
  return utf8_lossy(text);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // Example: 0x3A gives '3' then 'a'.
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

}  // namespace kestrova::text
