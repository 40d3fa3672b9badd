#include "infra/ocr/ticket_parser.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "infra/ocr/regex.hpp"
#include "infra/ocr/zodiac_parser.hpp"

namespace kestrova::ocr {
namespace {

// A time of day on a line of its own, as chat screenshots show between messages.
constexpr std::string_view TIMESTAMP_PATTERN = R"(^\d{1,2}[:：]\d{2}$)";

// Two or more numbers and nothing else: the start of a bet line that goes on below. The run is
// possessive (numbers once read are not split again), so a long line is read in one pass.
constexpr std::string_view NUMBER_FRAGMENT_PATTERN = R"(^(?:\d{1,2}(?:\s*[-./、]\s*|\s+))++\d{1,2}$)";

// The amount of a shared-amount line, written AMOUNT in the patterns below: every character
// that can belong to an amount is taken (digits, points, the letters read as digits, an
// exponent, a comma before a digit), so that the bet-line rules judge all of it: "1,000" is a
// thousand, and "10.555" and "1e3" are refused, as they are on a line of their own. Anything
// else ends it: "各10(2注)" and "各10，马羊各20" share 10.
constexpr std::string_view SHARED_AMOUNT = R"(\d(?:[\d.IlOoSZB]|[eE][+\-]?|[,，](?=\d))*+)";

// The line that ends such a run: more numbers, "各" (or "每") and the amount, perhaps a total.
constexpr std::string_view NUMBER_TAIL_PATTERN =
    R"(^(?:[-./、]\s*)?\d{1,2}(?:(?:\s*[-./、]\s*|\s+)\d{1,2})*+\s*[各每](?:号)?\s*+(?:[¥$]\s*+)?AMOUNT)"
    R"(\s*+(?:元|块|米|¥|\$)?(?:\s*+共计\s*+\d+(?:\.\d{1,2})?)?$)";

constexpr std::string_view ZODIAC_TOKEN_PATTERN = R"([鼠牛虎兔龙蛇马羊猴鸡狗猪])";

// Several numbers sharing one amount: "01 02 03各10", "1,2,3各¥5元". Unanchored: the leftmost
// run in the line. A run not followed by "各" is passed over whole (*SKIP) rather than tried
// again from each of its characters, which keeps the search linear in the line's length; a
// number after the first is whole ((?!\d)), so the run never ends inside a longer number, where
// another run could start.
constexpr std::string_view SHARED_NUMBER_GROUP_PATTERN = R"((?x)
(?P<nums>
\d{1,2}
(?:
(?:\s*[-./、,，]\s*|\s+)
\d{1,2}(?!\d)
)++
)
(*SKIP)
\s*[各每](?:号)?
\s*+(?:(?P<amt_pre>[¥$])\s*+)?
(?P<amt>AMOUNT)
\s*(?P<amt_post>元|块|米|¥|\$)?
)";

// Several signs sharing one amount: "鼠、牛各10", "鼠牛各10".
constexpr std::string_view SHARED_ZODIAC_GROUP_PATTERN = R"((?x)
(?P<zs>
[鼠牛虎兔龙蛇马羊猴鸡狗猪]
(?:
(?:\s*[、,，./]\s*|\s*)
[鼠牛虎兔龙蛇马羊猴鸡狗猪]
)++
)
(*SKIP)
\s*[各每](?:号)?
\s*+(?:(?P<amt_pre>[¥$])\s*+)?
(?P<amt>AMOUNT)
\s*(?P<amt_post>元|块|米|¥|\$)?
)";

// A pattern with its AMOUNT written out.
std::string with_shared_amount(std::string_view pattern) {
  std::string text(pattern);
  constexpr std::string_view MARK = "AMOUNT";
  for (std::size_t at = text.find(MARK); at != std::string::npos; at = text.find(MARK, at + SHARED_AMOUNT.size())) {
    text.replace(at, MARK.size(), SHARED_AMOUNT);
  }
  return text;
}

// Compiled on first use and shared read-only by every thread afterwards.
const Regex& timestamp_regex() {
  static const Regex regex = Regex::compile_or_die(TIMESTAMP_PATTERN, "timestamp regex must compile");
  return regex;
}
const Regex& number_fragment_regex() {
  static const Regex regex = Regex::compile_or_die(NUMBER_FRAGMENT_PATTERN, "number fragment regex must compile");
  return regex;
}
const Regex& number_tail_regex() {
  static const Regex regex =
      Regex::compile_or_die(with_shared_amount(NUMBER_TAIL_PATTERN), "number tail regex must compile");
  return regex;
}
const Regex& zodiac_token_regex() {
  static const Regex regex = Regex::compile_or_die(ZODIAC_TOKEN_PATTERN, "zodiac token regex must compile");
  return regex;
}
const Regex& shared_number_group_regex() {
  static const Regex regex =
      Regex::compile_or_die(with_shared_amount(SHARED_NUMBER_GROUP_PATTERN), "shared number group regex must compile");
  return regex;
}
const Regex& shared_zodiac_group_regex() {
  static const Regex regex =
      Regex::compile_or_die(with_shared_amount(SHARED_ZODIAC_GROUP_PATTERN), "shared zodiac group regex must compile");
  return regex;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a line may begin and end with a digit, as the timestamp and fragment patterns need:
// an ASCII character at either end that is no digit rules them out; a byte beyond ASCII may be
// part of a digit of another script, which the pattern then judges.
bool may_be_digits_at_both_ends(std::string_view line) {
  const auto possible = [](char c) { return static_cast<unsigned char>(c) >= 0x80 || is_ascii_digit(c); };
  return !line.empty() && possible(line.front()) && possible(line.back());
}

// The length of a leading "d,d,d,d,d," (five fields of ASCII digits, each with its comma) when
// one of the fields is above 49; zero otherwise. Bet numbers never exceed 49, so such a prefix
// cannot be the start of a bet line.
std::size_t coordinate_prefix_length(std::string_view line) {
  std::size_t pos = 0;
  bool above_bet_range = false;
  for (int field = 0; field < 5; ++field) {
    const std::size_t start = pos;
    while (pos < line.size() && is_ascii_digit(line[pos])) ++pos;
    if (pos == start || pos >= line.size() || line[pos] != ',') return 0;
    std::string_view digits = line.substr(start, pos - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 2 || (digits.size() == 2 && digits > "49")) above_bet_range = true;
    ++pos;  // the comma
  }
  return above_bet_range ? pos : 0;
}

// The text a token is read from: the token, one space, then the group's amount with its marks.
std::string token_line(std::string_view token, const RegexMatch& group) {
  std::string text(token);
  text += ' ';
  text += group.group("amt_pre").value_or("");
  text += group.group("amt").value_or("");
  text += group.group("amt_post").value_or("");
  return text;
}

// Calls `each` with every match of `token` in `subject`, left to right.
template <class Each>
void for_each_token(const Regex& token, std::string_view subject, Each&& each) {
  for (auto match = token.find(subject); match; match = token.find_next(*match)) each(match->whole());
}

bool is_ascii_digit_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_number_separator(char32_t c) {
  return text::is_white_space(c) || c == '-' || c == '.' || c == '/' || c == ',' || c == U'、' || c == U'，';
}

// Calls `each` with every number of a run that a pattern has accepted as numbers of one or two
// digits and separators: the pieces between blanks and separator characters, left to right.
// The same numbers as a walk of "\d{1,2}" through the run, read in one pass.
template <class Each>
void for_each_number(std::string_view run, Each&& each) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < run.size()) {
    const auto decoded = text::decode_utf8_at(run, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_number_separator(decoded->code_point)) {
      if (pos > start) each(run.substr(start, pos - start));
      start = pos + length;
    }
    pos += length;
  }
  if (pos > start) each(run.substr(start, pos - start));
}

// Whether a number of a fragment (one or two digits of any script) reads as a bet number,
// as the number parser would read it after its normalisation.
bool is_bet_number(std::string_view token) {
  std::string ascii;
  if (is_ascii_digit_text(token)) {
    ascii = token;
  } else if (const auto normalized = normalize_bet_segment(token, 0, token.size())) {
    ascii = normalized->normalized;
  }
  if (!is_ascii_digit_text(ascii) || ascii.size() > 2) return false;
  const int value = std::stoi(ascii);
  return value >= 1 && value <= 49;
}

// Numbers only, every one of them 1 to 49. A line such as "12 50" is a bet of its own, not the
// start of a run of numbers: carried on, its amount would be taken as one more number.
bool is_number_fragment(std::string_view line) {
  if (!may_be_digits_at_both_ends(line) || !number_fragment_regex().search(line)) return false;
  bool bet_numbers = true;
  for_each_number(line, [&](std::string_view token) { bet_numbers = bet_numbers && is_bet_number(token); });
  return bet_numbers;
}

// "各" or its synonym "每": each of the numbers (or signs) before it takes the amount after it.
bool names_shared_amount(std::string_view line) {
  return line.find("各") != std::string_view::npos || line.find("每") != std::string_view::npos;
}

// The source text that every item of a shared-amount run carries: the run, trimmed, or past
// 512 bytes its start and "…". Each of the run's items carries a copy, so a run as long as the
// whole answer must not: a million numbers would carry a million copies of the answer.
std::string shared_raw(const RegexMatch& group) {
  constexpr std::size_t MAX_SHARED_RAW_BYTES = 512;
  const std::string_view whole = text::trim(group.whole());
  if (whole.size() <= MAX_SHARED_RAW_BYTES) return std::string(whole);
  std::size_t cut = MAX_SHARED_RAW_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  return std::string(whole.substr(0, cut)) + "…";
}

// The items of a run of numbers sharing one amount, appended to `out`; false (and nothing
// appended) when the line holds no such run or none of its numbers reads as a bet.
bool shared_number_items(std::string_view line, std::vector<ParsedBetItem>& out) {
  if (!names_shared_amount(line)) return false;  // spares a long line the search
  const auto group = shared_number_group_regex().find(line);
  if (!group) return false;
  const std::string raw = shared_raw(*group);
  // Every number is read with the same amount, so each distinct number is read once.
  std::unordered_map<std::string_view, std::optional<ParsedBetItem>> read;
  const std::size_t before = out.size();
  for_each_number(group->group("nums").value_or(""), [&](std::string_view token) {
    auto [known, added] = read.try_emplace(token);
    if (added) {
      auto parsed = parse_bet_lines(token_line(token, *group));
      if (!parsed.empty()) {
        known->second = std::move(parsed.front());
        known->second->raw = raw;
      }
    }
    if (known->second) out.push_back(*known->second);
  });
  return out.size() > before;
}

// The same for a run of signs, each expanded through the mapping.
bool shared_zodiac_items(std::string_view line, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  if (!names_shared_amount(line)) return false;
  const auto group = shared_zodiac_group_regex().find(line);
  if (!group) return false;
  const std::string raw = shared_raw(*group);
  std::unordered_map<std::string_view, std::vector<ParsedBetItem>> read;
  const std::size_t before = out.size();
  for_each_token(zodiac_token_regex(), group->group("zs").value_or(""), [&](std::string_view sign) {
    auto [known, added] = read.try_emplace(sign);
    if (added) known->second = expand_zodiac_items(parse_zodiac_text(token_line(sign, *group)), mapping, raw);
    out.insert(out.end(), known->second.begin(), known->second.end());
  });
  return out.size() > before;
}

// Calls `each` with every line of the text as recognized_lines cuts it, without keeping them.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    each(text.substr(start, end - start));
    start = feed + 1;
  }
}

// Calls `each` with every merged line of merge_ticket_lines, in order. A line that merges with
// nothing is handed over as a view of the text; only runs of number lines are copied.
template <class Each>
void for_each_merged_line(std::string_view normalized_text, Each&& each) {
  // A run of number lines waiting for its amount; empty when none. It holds fragment lines
  // only, joined by line feeds, so it is a fragment itself and is never tested again: testing
  // it anew for every line it takes would make a long run cost the square of its length.
  std::string carry;
  const auto flush = [&] {
    if (carry.empty()) return;
    each(std::string_view(carry));
    carry.clear();
  };
  for_each_line(normalized_text, [&](std::string_view untrimmed) {
    const std::string_view line = text::trim(untrimmed);
    if (line.empty() || (may_be_digits_at_both_ends(line) && timestamp_regex().search(line))) {
      flush();
      return;
    }
    const bool fragment = is_number_fragment(line);
    if (!carry.empty()) {
      if (fragment || number_tail_regex().search(line)) {
        carry.append("\n").append(line);
        if (names_shared_amount(line)) flush();
        return;
      }
      flush();
    }
    if (fragment) {
      carry = line;
    } else {
      each(line);
    }
  });
  flush();
}

// A line without a shared amount: the number parser's items, then the zodiac parser's
// expanded. Both parsers cut and clean the same segments, so each segment is cleaned and
// checked once and handed to both.
void append_merged_line(std::string_view line, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  if (shared_number_items(line, out) || shared_zodiac_items(line, mapping, out)) return;
  std::vector<ZodiacBetItem> signs;
  for_each_bet_segment(line, [&](SegmentRange range) {
    const auto segment = normalize_bet_segment(line, range.begin, range.end);
    if (!segment || is_refused_segment(segment->normalized)) return;
    if (auto item = read_bet_segment(*segment)) out.push_back(std::move(*item));
    if (!may_name_a_sign(*segment)) return;
    if (auto sign = read_zodiac_segment(*segment)) signs.push_back(std::move(*sign));
  });
  if (signs.empty()) return;
  auto expanded = expand_zodiac_items(std::move(signs), mapping, "");
  out.insert(out.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
}

}  // namespace

std::vector<std::string_view> recognized_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string normalize_recognized_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    line.remove_prefix(coordinate_prefix_length(line));
    out.append(line);
  });
  return out;
}

std::vector<std::string> merge_ticket_lines(std::string_view normalized_text) {
  std::vector<std::string> merged;
  for_each_merged_line(normalized_text, [&](std::string_view line) { merged.emplace_back(line); });
  return merged;
}

std::vector<ParsedBetItem> parse_merged_line(std::string_view line, const zodiac::ZodiacMap& mapping) {
  std::vector<ParsedBetItem> items;
  append_merged_line(line, mapping, items);
  return items;
}

std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  std::vector<ParsedBetItem> items;
  for_each_merged_line(normalize_recognized_text(text),
                       [&](std::string_view line) { append_merged_line(line, mapping, items); });
  return items;
}

}  // namespace kestrova::ocr
