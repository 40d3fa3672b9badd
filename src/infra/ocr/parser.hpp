// What the readers of recognised text share: one recognised bet, cutting a text into segments,
// cleaning a segment, a whole text normalised for search with the way back to its offsets, the
// checks that refuse signed, scientific and malformed numbers, the reading of an amount, and the
// letters recognition mistakes for digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "infra/ocr/regex.hpp"

namespace kestrova::ocr {

// One number bet as a reader gives it.
struct ParsedBetItem {
  std::uint8_t number = 0;  // 1 to 49
  money::Amount amount;     // 0.00 is allowed
  std::string raw;          // the text it was read from, exactly as it stood in the input
  float confidence = 0.0F;  // 0 to 1

  friend bool operator==(const ParsedBetItem&, const ParsedBetItem&) = default;
};

// Byte offsets of one segment in the text it was cut from.
struct SegmentRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const SegmentRange&, const SegmentRange&) = default;
};

// Cuts at line feed, carriage return (CR LF counts once), ";", "|", "、", "；" and "｜". Every
// piece before, between and after separators is a segment, empty ones included.
[[nodiscard]] std::vector<SegmentRange> split_bet_segments(std::string_view text);

// Calls `each` with every segment of split_bet_segments in order, without keeping them all.
template <class Each>
void for_each_bet_segment(std::string_view text, Each&& each) {
  std::size_t begin = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    std::size_t separator = 0;
    if (rest.starts_with("\r\n")) {
      separator = 2;
    } else if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == ';' || rest[0] == '|') {
      separator = 1;
    } else if (rest.starts_with("、") || rest.starts_with("；") || rest.starts_with("｜")) {
      separator = 3;
    }
    if (separator == 0) {
      ++pos;
      continue;
    }
    each(SegmentRange{begin, pos});
    pos += separator;
    begin = pos;
  }
  each(SegmentRange{begin, text.size()});
}

// A segment as received and its cleaned form.
struct NormalizedSegment {
  std::string raw;
  std::string normalized;

  friend bool operator==(const NormalizedSegment&, const NormalizedSegment&) = default;
};

// NFKC; zero-width characters dropped and the remaining full-width punctuation made ASCII;
// blanks collapsed; trimmed. None when nothing is left, and for bytes that are not UTF-8.
[[nodiscard]] std::optional<NormalizedSegment> normalize_bet_segment(std::string_view text, std::size_t begin,
                                                                     std::size_t end);

// A whole text normalised as normalize_bet_segment normalises a segment (NFKC, zero-width
// characters dropped, full-width punctuation made ASCII), but neither collapsed nor trimmed,
// with the way back to the offsets of the text as received: what looks across a whole line
// sees the characters normalize_bet_segment gives of each segment, and what it finds is cut from
// the text as received. Bytes that are not UTF-8 stand as U+FFFD.
struct SearchText {
  // A stretch [begin, end) of `text` that stands for [source_begin, source_end) of the source
  // and differs from it; between such stretches the two run in step.
  struct Change {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t source_begin = 0;
    std::size_t source_end = 0;
  };
  std::string text;
  std::vector<Change> changes;  // in order

  // The source offset of a character boundary of `text`. One inside a change (a character that
  // became several) goes to the source character's start, or to its end when `is_end`.
  [[nodiscard]] std::size_t source_offset(std::size_t offset, bool is_end) const;
};

[[nodiscard]] SearchText normalize_for_search(std::string_view text);

// Each run of tabs, spaces and U+00A0 becomes one space.
[[nodiscard]] std::string collapse_blanks(std::string_view text);

// The texts of the two refusal patterns that is_refused_segment matches.
inline constexpr std::string_view SIGNED_PATTERN = R"((^|\s)[+\-]\d)";
inline constexpr std::string_view SCIENTIFIC_PATTERN = R"(\d[eE][+\-]?\d)";

// A run starting with an ASCII digit and going on over digits, "." and ",": after its first "."
// exactly one or two digits; before it, when there is a ",", groups of 1-3 then 3 digits.
[[nodiscard]] bool has_malformed_numeric_run(std::string_view normalized);

// The refusal checks in their order: scientific notation, a sign before a digit, a malformed
// numeric run; the two patterns above are compiled once and shared by every thread.
[[nodiscard]] bool is_refused_segment(std::string_view normalized);

// A captured amount without its "," separators, as an exact amount with two places; none when
// it is no decimal, has more than two places, or lies outside 0 to 99999999.99.
[[nodiscard]] std::optional<money::Amount> read_bet_amount(std::string_view captured);

// Recognition reads 1 as I or l, 0 as O or o, 5 as S, 2 as Z and 8 as B: the digit a letter
// stands for, or 0 for any other character.
[[nodiscard]] char lookalike_digit(char c);

// "7", "7.0" and "7.00" all equal 7.
[[nodiscard]] bool amount_equals_number(const money::Amount& amount, std::uint8_t number);

}  // namespace kestrova::ocr
