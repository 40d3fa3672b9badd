// Bets placed on a zodiac sign rather than a number ("鼠10", "鼠 10元", "10元 鼠"), and their
// expansion into one number bet for every number of the sign in a session's mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/ocr/parser.hpp"

namespace kestrova::ocr {

// A bet read from one segment, on a sign instead of a number.
struct ZodiacBetItem {
  zodiac::Zodiac sign = zodiac::Zodiac::Rat;
  money::Amount amount;
  std::string raw;  // the segment exactly as it stood in the input
  float confidence = 0.0F;

  friend bool operator==(const ZodiacBetItem&, const ZodiacBetItem&) = default;
};

// One item per segment that reads as a sign with an amount, in segment order; never fails.
[[nodiscard]] std::vector<ZodiacBetItem> parse_zodiac_text(std::string_view text);

// Whether a normalized segment holds a sign at all; parse_zodiac_text reads no other.
[[nodiscard]] bool may_name_a_sign(const NormalizedSegment& segment);

// The bet of one segment that normalize_bet_segment gave, that holds a sign and that
// is_refused_segment let pass, as parse_zodiac_text reads it; none when it reads as no bet.
[[nodiscard]] std::optional<ZodiacBetItem> read_zodiac_segment(const NormalizedSegment& segment);

// The segment normalisation applied to a whole segment.
[[nodiscard]] std::optional<NormalizedSegment> normalize_zodiac_text(std::string_view segment);

// Every item becomes one bet per number of its sign, in the list's order, with the item's
// amount and confidence; `replacement_raw`, when not empty, stands in for every item's raw.
// A sign the mapping has no list for gives nothing.
[[nodiscard]] std::vector<ParsedBetItem> expand_zodiac_items(std::vector<ZodiacBetItem> items,
                                                             const zodiac::ZodiacMap& mapping,
                                                             std::string_view replacement_raw);

}  // namespace kestrova::ocr
