#include "infra/ocr/ticket_parser.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "infra/ocr/regex.hpp"
#include "infra/ocr/zodiac_parser.hpp"

namespace kestrova::ocr {
namespace {

// A time of day on a line of its own, as chat screenshots show between messages.
constexpr std::string_view TIMESTAMP_PATTERN = R"(^\d{1,2}[:：]\d{2}$)";

// Two or more numbers and nothing else: the start of a bet line that goes on below.
constexpr std::string_view NUMBER_FRAGMENT_PATTERN = R"(^(?:\d{1,2}(?:\s*[-./、]\s*|\s+)){1,}\d{1,2}$)";

// The amount of a shared-amount line, written AMOUNT in the patterns below: taken whole up to a
// blank, a separator, a currency sign or a Chinese character (units, totals, names), so that
// the bet-line rules judge all of it. "1,000" is a thousand, and "10.555" and "1e3" are
// refused, as they are on a line of their own.
constexpr std::string_view SHARED_AMOUNT = R"(\d[^\s;|、；｜¥$￥＄\p{Han}]*+)";

// The line that ends such a run: more numbers, "各" (or "每") and the amount, perhaps a total.
constexpr std::string_view NUMBER_TAIL_PATTERN =
    R"(^(?:[-./、]\s*)?\d{1,2}(?:(?:\s*[-./、]\s*|\s+)\d{1,2})*\s*[各每](?:号)?\s*[¥$]?\s*AMOUNT)"
    R"(\s*(?:元|块|米|¥|\$)?(?:\s*共计\s*\d+(?:\.\d{1,2})?)?$)";

constexpr std::string_view NUMBER_TOKEN_PATTERN = R"(\d{1,2})";
constexpr std::string_view ZODIAC_TOKEN_PATTERN = R"([鼠牛虎兔龙蛇马羊猴鸡狗猪])";

// Several numbers sharing one amount: "01 02 03各10", "1,2,3各¥5元". Unanchored: the leftmost
// run in the line.
constexpr std::string_view SHARED_NUMBER_GROUP_PATTERN = R"((?x)
(?P<nums>
\d{1,2}
(?:
(?:\s*[-./、,，]\s*|\s+)
\d{1,2}
){1,}
)
\s*[各每](?:号)?
\s*(?P<amt_pre>[¥$])?
\s*(?P<amt>AMOUNT)
\s*(?P<amt_post>元|块|米|¥|\$)?
)";

// Several signs sharing one amount: "鼠、牛各10", "鼠牛各10".
constexpr std::string_view SHARED_ZODIAC_GROUP_PATTERN = R"((?x)
(?P<zs>
[鼠牛虎兔龙蛇马羊猴鸡狗猪]
(?:
(?:\s*[、,，./]\s*|\s*)
[鼠牛虎兔龙蛇马羊猴鸡狗猪]
){1,}
)
\s*[各每](?:号)?
\s*(?P<amt_pre>[¥$])?
\s*(?P<amt>AMOUNT)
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
  static const Regex regex = Regex::compile_or_die(with_shared_amount(NUMBER_TAIL_PATTERN), "number tail regex must compile");
  return regex;
}
const Regex& number_token_regex() {
  static const Regex regex = Regex::compile_or_die(NUMBER_TOKEN_PATTERN, "number token regex must compile");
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
  if (!number_fragment_regex().search(line)) return false;
  bool bet_numbers = true;
  for_each_token(number_token_regex(), line, [&](std::string_view token) { bet_numbers = bet_numbers && is_bet_number(token); });
  return bet_numbers;
}

// "各" or its synonym "每": each of the numbers (or signs) before it takes the amount after it.
bool names_shared_amount(std::string_view line) {
  return line.find("各") != std::string_view::npos || line.find("每") != std::string_view::npos;
}

bool shared_number_items(std::string_view line, std::vector<ParsedBetItem>& out) {
  const auto group = shared_number_group_regex().find(line);
  if (!group) return false;
  const std::string raw(text::trim(group->whole()));
  std::vector<ParsedBetItem> items;
  for_each_token(number_token_regex(), group->group("nums").value_or(""), [&](std::string_view token) {
    auto parsed = parse_bet_lines(token_line(token, *group));
    if (parsed.empty()) return;
    parsed.front().raw = raw;
    items.push_back(std::move(parsed.front()));
  });
  if (items.empty()) return false;
  out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return true;
}

bool shared_zodiac_items(std::string_view line, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  const auto group = shared_zodiac_group_regex().find(line);
  if (!group) return false;
  const std::string raw(text::trim(group->whole()));
  std::vector<ParsedBetItem> items;
  for_each_token(zodiac_token_regex(), group->group("zs").value_or(""), [&](std::string_view sign) {
    auto expanded = expand_zodiac_items(parse_zodiac_text(token_line(sign, *group)), mapping, raw);
    items.insert(items.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
  });
  if (items.empty()) return false;
  out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return true;
}

}  // namespace

std::vector<std::string_view> recognized_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

std::string normalize_recognized_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : recognized_lines(text)) {
    if (!first) out += '\n';
    first = false;
    line.remove_prefix(coordinate_prefix_length(line));
    out.append(line);
  }
  return out;
}

std::vector<std::string> merge_ticket_lines(std::string_view normalized_text) {
  std::vector<std::string> merged;
  std::string carry;  // a run of number lines waiting for its amount; empty when none
  const auto flush = [&] {
    if (!carry.empty()) merged.push_back(std::move(carry));
    carry.clear();
  };
  for (const std::string_view untrimmed : recognized_lines(normalized_text)) {
    const std::string_view line = text::trim(untrimmed);
    if (line.empty() || timestamp_regex().search(line)) {
      flush();
      continue;
    }
    if (!carry.empty()) {
      if (is_number_fragment(carry) && (is_number_fragment(line) || number_tail_regex().search(line))) {
        carry.append("\n").append(line);
        if (names_shared_amount(line)) flush();
        continue;
      }
      flush();
    }
    if (is_number_fragment(line)) {
      carry = line;
    } else {
      merged.emplace_back(line);
    }
  }
  flush();
  return merged;
}

std::vector<ParsedBetItem> parse_merged_line(std::string_view line, const zodiac::ZodiacMap& mapping) {
  std::vector<ParsedBetItem> items;
  if (shared_number_items(line, items) || shared_zodiac_items(line, mapping, items)) return items;
  items = parse_bet_lines(line);
  auto signs = expand_zodiac_items(parse_zodiac_text(line), mapping, "");
  items.insert(items.end(), std::make_move_iterator(signs.begin()), std::make_move_iterator(signs.end()));
  return items;
}

std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  std::vector<ParsedBetItem> items;
  for (const std::string& line : merge_ticket_lines(normalize_recognized_text(text))) {
    auto parsed = parse_merged_line(line, mapping);
    items.insert(items.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  }
  return items;
}

}  // namespace kestrova::ocr
