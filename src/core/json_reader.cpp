#include "core/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace kestrova::json_reader {
namespace {

using Json = nlohmann::json;
using Byte = unsigned char;

// The first byte at or after `p` that a string cannot simply pass over: a quote, a backslash,
// a control character or the start of a multi-byte character. Sixteen bytes at a time where
// the machine can, since a payload is mostly one long base64 text.
const Byte* skip_plain(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, 0x80 and above fall below 0x20 with the control characters.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

// The bracket that opens the first container past MAX_DEPTH, skipping strings as the reader
// reads them (a well-formed text up to that bracket is read the same way by both).
std::optional<std::size_t> first_too_deep(std::string_view text) {
  const auto* begin = reinterpret_cast<const Byte*>(text.data());
  const auto* end = begin + text.size();
  std::size_t depth = 0;
  for (const Byte* p = begin; p < end; ++p) {
    switch (*p) {
      case '[':
      case '{':
        if (++depth > MAX_DEPTH) return static_cast<std::size_t>(p - begin);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '"':
        for (++p; (p = skip_plain(p, end)) < end && *p != '"'; ++p) {
          if (*p == '\\' && ++p == end) return std::nullopt;
        }
        if (p >= end) return std::nullopt;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// The reader's own error at the byte `offset`, placed as the reader places its errors.
Json::parse_error too_deep_error(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  nlohmann::detail::position_t position;
  position.chars_read_total = offset + 1;
  position.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  position.chars_read_current_line = offset + 1 - line_start;
  return Json::parse_error::create(101, position,
                                   "syntax error while parsing value - nested deeper than " +
                                       std::to_string(MAX_DEPTH) + " levels",
                                   nullptr);
}

bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

std::optional<std::uint32_t> hex4(const Byte*& p, const Byte* end) {
  if (end - p < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    const Byte c = *p;
    const int digit = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// One character of two to four bytes, as the reader accepts them (well-formed UTF-8 only).
bool utf8_sequence(const Byte*& p, const Byte* end) {
  const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  const auto decoded = text::decode_utf8_at(rest, 0);
  if (!decoded) return false;
  p += decoded->length;
  return true;
}

// A string from its opening quote; `p` ends past the closing one.
bool string(const Byte*& p, const Byte* end) {
  ++p;
  for (;;) {
    p = skip_plain(p, end);
    if (p == end || *p < 0x20) return false;
    if (*p == '"') {
      ++p;
      return true;
    }
    if (*p >= 0x80) {
      if (!utf8_sequence(p, end)) return false;
      continue;
    }
    // A backslash.
    if (++p == end) return false;
    const Byte escaped = *p++;
    if (std::strchr("\"\\/bfnrt", escaped) != nullptr && escaped != '\0') continue;
    if (escaped != 'u') return false;
    const auto unit = hex4(p, end);
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      p += 2;
      const auto second = hex4(p, end);
      if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
    }
  }
}

// A number of the grammar's form. One with an exponent, or with more digits before its point
// than a double holds, is left to the reader, which refuses those that overflow.
bool number(const Byte*& p, const Byte* end) {
  if (*p == '-') ++p;
  const Byte* digits = p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    while (p < end && is_digit(*p)) ++p;
  } else {
    return false;
  }
  if (p - digits > 300) return false;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  return p == end || (*p != 'e' && *p != 'E');
}

bool literal(const Byte*& p, const Byte* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
  p += word.size();
  return true;
}

void skip_space(const Byte*& p, const Byte* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

// A member's name and its colon.
bool member_name(const Byte*& p, const Byte* end) {
  if (p == end || *p != '"' || !string(p, end)) return false;
  skip_space(p, end);
  if (p == end || *p != ':') return false;
  ++p;
  return true;
}

// True only for a text the reader surely accepts within the bound; false for one it refuses,
// and for the few it might take that this check leaves to it (a byte order mark, exponents).
bool surely_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const auto* end = p + text.size();
  std::array<bool, MAX_DEPTH> in_object{};
  std::size_t depth = 0;
  bool want_value = true;
  for (;;) {
    skip_space(p, end);
    if (want_value) {
      if (p == end) return false;
      switch (*p) {
        case '{':
        case '[': {
          if (depth == MAX_DEPTH) return false;
          const bool object = *p == '{';
          in_object[depth++] = object;
          ++p;
          skip_space(p, end);
          if (p < end && *p == (object ? '}' : ']')) {
            ++p;
            --depth;
            want_value = false;
          } else if (object && !member_name(p, end)) {
            return false;
          }
          continue;
        }
        case '"':
          if (!string(p, end)) return false;
          break;
        case 't':
          if (!literal(p, end, "true")) return false;
          break;
        case 'f':
          if (!literal(p, end, "false")) return false;
          break;
        case 'n':
          if (!literal(p, end, "null")) return false;
          break;
        default:
          if (!number(p, end)) return false;
          break;
      }
      want_value = false;
      continue;
    }
    if (depth == 0) return p == end;
    if (p == end) return false;
    const bool object = in_object[depth - 1];
    if (*p == ',') {
      ++p;
      if (object) {
        skip_space(p, end);
        if (!member_name(p, end)) return false;
      }
      want_value = true;
    } else if (*p == (object ? '}' : ']')) {
      ++p;
      --depth;
    } else {
      return false;
    }
  }
}

// The reader's events with nothing kept: its verdict on a text without its tree.
class Acceptor {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    m_error = e.what();
    return false;
  }

  [[nodiscard]] bool too_deep() const { return m_too_deep; }
  [[nodiscard]] const std::string& error() const { return m_error; }

 private:
  // The same count as `parse` keeps: refused at a container opened inside MAX_DEPTH others.
  bool open() {
    if (m_depth >= MAX_DEPTH) {
      m_too_deep = true;
      return false;
    }
    ++m_depth;
    return true;
  }
  bool close() {
    --m_depth;
    return true;
  }

  std::size_t m_depth = 0;
  bool m_too_deep = false;
  std::string m_error;
};

}  // namespace

Json parse(std::string_view text, const Json::parser_callback_t& callback) {
  const auto deep = first_too_deep(text);
  if (!deep) return callback ? Json::parse(text, callback) : Json::parse(text);
  // Read as far as the bracket past the bound, so an error before it is the reader's own.
  return Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= MAX_DEPTH) throw too_deep_error(text, *deep);
    return callback ? callback(depth, event, parsed) : true;
  });
}

std::expected<void, std::string> check(std::string_view text) {
  if (surely_valid(text)) return {};
  Acceptor acceptor;
  try {
    if (Json::sax_parse(text, &acceptor)) return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (acceptor.too_deep()) return std::unexpected(std::string(too_deep_error(text, first_too_deep(text).value_or(text.size())).what()));
  return std::unexpected(acceptor.error());
}

}  // namespace kestrova::json_reader
