#include "infra/ocr/zodiac_parser.hpp"

#include <algorithm>
#include <utility>

namespace kestrova::ocr {
namespace {

// One sign, then a separator or blanks (each may be followed by a currency sign), a currency
// sign alone, or nothing; then the amount and an optional unit. The segment keeps blanks that
// are not collapsed (vertical tabs, line separators), so every run of them is read possessively
// (*+, ++): one run is never shared out between two blank items in all possible ways, which
// would make a long run cost the square of its length. What the form accepts is unchanged.
constexpr std::string_view ZODIAC_MAIN_PATTERN = R"(
^\s*+
(?P<z>[鼠牛虎兔龙蛇马羊猴鸡狗猪])
(?:
  (?:\s*+(?P<sep>[:=/\-])\s*+|\s++)(?:(?P<amt_pre>[¥$])\s*+)?
  |(?P<amt_pre_zero>[¥$])
  |\s*+
)
(?P<amt>\d{1,3}(?:,\d{3})*(?:\.\d{1,2})?|\d+(?:\.\d{1,2})?)
\s*+(?P<amt_post>元|块|米|¥|\$)?
\s*+$
)";

// The amount with its optional marks, blanks, then one sign.
constexpr std::string_view ZODIAC_REVERSE_PATTERN = R"(
^\s*+
(?:(?P<amt_pre2>[¥$])\s*+)?
(?P<amt2>\d{1,3}(?:,\d{3})*(?:\.\d{1,2})?|\d+(?:\.\d{1,2})?)
(?:\s*+(?P<amt_post2>元|块|米|¥|\$))?
\s++(?P<z2>[鼠牛虎兔龙蛇马羊猴鸡狗猪])
\s*+$
)";

// Compiled on first use and shared read-only by every thread afterwards.
const Regex& main_regex() {
  static const Regex regex =
      Regex::compile_or_die(ZODIAC_MAIN_PATTERN, "zodiac main regex must compile", Regex::Syntax::Extended);
  return regex;
}
const Regex& reverse_regex() {
  static const Regex regex =
      Regex::compile_or_die(ZODIAC_REVERSE_PATTERN, "zodiac reverse regex must compile", Regex::Syntax::Extended);
  return regex;
}

// Whether a sign character occurs in the text, in one pass: every sign is three bytes whose
// first has the form 1110xxxx.
bool holds_sign(std::string_view text) {
  static constexpr std::string_view SIGNS[] = {"鼠", "牛", "虎", "兔", "龙", "蛇", "马", "羊", "猴", "鸡", "狗", "猪"};
  for (std::size_t at = 0; at + 3 <= text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xF0) != 0xE0) continue;
    const std::string_view candidate = text.substr(at, 3);
    for (const std::string_view sign : SIGNS) {
      if (candidate == sign) return true;
    }
  }
  return false;
}

float clamp_unit(float value) { return std::clamp(value, 0.0F, 1.0F); }

std::optional<ZodiacBetItem> read_main_form(std::string_view line, const std::string& raw) {
  const auto match = main_regex().find(line);
  if (!match) return std::nullopt;
  const auto sign = zodiac::zodiac_from_char(match->group("z").value_or(""));
  const auto amount = read_bet_amount(match->group("amt").value_or(""));
  if (!sign || !amount) return std::nullopt;
  const bool prefix = match->group("amt_pre") || match->group("amt_pre_zero");
  const bool suffix = match->group("amt_post").has_value();
  float confidence = prefix || suffix ? 1.0F : 0.95F;
  if (match->group("sep") == "-") confidence -= 0.05F;
  if (prefix && suffix) confidence -= 0.05F;
  return ZodiacBetItem{*sign, *amount, raw, clamp_unit(confidence)};
}

std::optional<ZodiacBetItem> read_reverse_form(std::string_view line, const std::string& raw) {
  const auto match = reverse_regex().find(line);
  if (!match) return std::nullopt;
  const bool prefix = match->group("amt_pre2").has_value();
  const bool suffix = match->group("amt_post2").has_value();
  // A bare "10 鼠" is too ambiguous to take as a bet.
  if (!prefix && !suffix) return std::nullopt;
  const auto sign = zodiac::zodiac_from_char(match->group("z2").value_or(""));
  const auto amount = read_bet_amount(match->group("amt2").value_or(""));
  if (!sign || !amount) return std::nullopt;
  float confidence = 0.95F;
  if (prefix && suffix) confidence -= 0.05F;
  return ZodiacBetItem{*sign, *amount, raw, clamp_unit(confidence)};
}

}  // namespace

std::optional<NormalizedSegment> normalize_zodiac_text(std::string_view segment) {
  return normalize_bet_segment(segment, 0, segment.size());
}

std::vector<ZodiacBetItem> parse_zodiac_text(std::string_view text) {
  std::vector<ZodiacBetItem> items;
  for_each_bet_segment(text, [&](SegmentRange range) {
    const auto segment = normalize_bet_segment(text, range.begin, range.end);
    // Both forms need a sign; a segment without one (most of a slip's number lines) is done.
    if (!segment || !holds_sign(segment->normalized)) return;
    if (is_refused_segment(segment->normalized)) return;
    if (auto item = read_zodiac_segment(*segment)) items.push_back(std::move(*item));
  });
  return items;
}

bool may_name_a_sign(const NormalizedSegment& segment) { return holds_sign(segment.normalized); }

std::optional<ZodiacBetItem> read_zodiac_segment(const NormalizedSegment& segment) {
  auto item = read_main_form(segment.normalized, segment.raw);
  if (!item) item = read_reverse_form(segment.normalized, segment.raw);
  return item;
}

std::vector<ParsedBetItem> expand_zodiac_items(std::vector<ZodiacBetItem> items, const zodiac::ZodiacMap& mapping,
                                               std::string_view replacement_raw) {
  std::vector<ParsedBetItem> expanded;
  for (ZodiacBetItem& item : items) {
    const auto numbers = mapping.find(item.sign);
    if (numbers == mapping.end()) continue;
    for (const std::uint8_t number : numbers->second) {
      expanded.push_back(ParsedBetItem{
          .number = number,
          .amount = item.amount,
          .raw = replacement_raw.empty() ? item.raw : std::string(replacement_raw),
          .confidence = item.confidence,
      });
    }
  }
  return expanded;
}

}  // namespace kestrova::ocr
