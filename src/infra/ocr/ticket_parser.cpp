#include "infra/ocr/ticket_parser.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>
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

// A bet number of a run, written NUMBER below: 1 to 49 and whole, never the end of a longer
// digit run nor its start. A number above 49 is an amount ("12 50"), which never starts or
// continues a run. The patterns using it see normalised text, whose digits are ASCII.
constexpr std::string_view RUN_NUMBER = R"((?<![0-9])(?:0?[1-9]|[1-4][0-9])(?![0-9]))";

// The line that ends such a run: more numbers, "各" (or "每") and the amount; what follows the
// amount (a unit, a total, a name, the next group) is left to the reading of the merged line.
constexpr std::string_view NUMBER_TAIL_PATTERN =
    R"(^(?:[-./、]\s*)?NUMBER(?:(?:\s*[-./、]\s*|\s+)NUMBER)*+\s*[各每](?:号)?\s*+(?:[¥$]\s*+)?AMOUNT)";

constexpr std::string_view ZODIAC_TOKEN_PATTERN = R"([鼠牛虎兔龙蛇马羊猴鸡狗猪])";

// One or more numbers sharing one amount: "07各20", "01 02 03各10", "1,2,3各¥5元". Unanchored:
// the leftmost run from where the search starts. A run not followed by "各" is passed over
// whole (*SKIP) rather than tried again from each of its characters, which keeps the search
// linear in the line's length. The match ends with the amount and its unit, so that what
// follows can be judged.
constexpr std::string_view SHARED_NUMBER_GROUP_PATTERN = R"((?x)
(?P<nums>
NUMBER
(?:
(?:\s*[-./、,，]\s*|\s+)
NUMBER
)*+
)
(*SKIP)
\s*[各每](?:号)?
\s*+(?:(?P<amt_pre>[¥$])\s*+)?
(?P<amt>AMOUNT)
(?:\s*(?P<amt_post>元|块|米|¥|\$))?
)";

// One or more signs sharing one amount: "马各50", "鼠、牛各10", "鼠牛各10". A sign alone must
// begin a word: in "小马各10" the sign is part of a name.
constexpr std::string_view SHARED_ZODIAC_GROUP_PATTERN = R"((?x)
(?P<zs>
[鼠牛虎兔龙蛇马羊猴鸡狗猪]
(?:
(?:\s*[、,，./]\s*|\s*)
[鼠牛虎兔龙蛇马羊猴鸡狗猪]
)++
|(?<!\p{L})[鼠牛虎兔龙蛇马羊猴鸡狗猪]
)
(*SKIP)
\s*[各每](?:号)?
\s*+(?:(?P<amt_pre>[¥$])\s*+)?
(?P<amt>AMOUNT)
(?:\s*(?P<amt_post>元|块|米|¥|\$))?
)";

// A time of day anywhere in a line ("王五 09:31", "下午3:30", "13:05:20"): h:mm or hh:mm, with
// seconds or without, on normalised text (a full-width colon is ASCII there). Digits around it,
// an amount's unit after it ("12:50块" is a bet) or a "各" before it make it no time.
constexpr std::string_view TIME_OF_DAY_PATTERN =
    R"((?<![0-9.,:])(?<![各每])(?<![各每]\s)(?:[01]?[0-9]|2[0-3]):[0-5][0-9](?::[0-5][0-9])?(?![0-9.,:]))"
    R"((?!\s*(?:元|块|米|¥|\$)))";

// A date written with 月 and 日, or with 年 and 月: "12月16日", "2026年12月16日", "2026年12月".
constexpr std::string_view DATE_PATTERN =
    R"((?<![0-9])(?:[0-9]{2,4}\s*年\s*[0-9]{1,2}\s*月(?:\s*[0-9]{1,2}\s*日)?|[0-9]{1,2}\s*月\s*[0-9]{1,2}\s*日))";

// A sign that begins a word with its amount attached ("马10", "马:10", "马 ¥20"): a bet on the
// sign, whose digits are never a number bet. Parted by blanks only ("马 12 50"), the digits
// belong to the sign only when the zodiac parser reads them so.
constexpr std::string_view SIGN_BET_PATTERN =
    R"((?<!\p{L})[鼠牛虎兔龙蛇马羊猴鸡狗猪](?:\s*[:=/\-]\s*(?:[¥$]\s*)?|\s*[¥$]\s*)?[0-9])";

// A pattern with its AMOUNT and NUMBER written out.
std::string with_shared_amount(std::string_view pattern) {
  std::string text(pattern);
  for (const auto& [mark, piece] : {std::pair{std::string_view("AMOUNT"), SHARED_AMOUNT},
                                    std::pair{std::string_view("NUMBER"), RUN_NUMBER}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + piece.size())) {
      text.replace(at, mark.size(), piece);
    }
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
const Regex& time_of_day_regex() {
  static const Regex regex = Regex::compile_or_die(TIME_OF_DAY_PATTERN, "time of day regex must compile");
  return regex;
}
const Regex& date_regex() {
  static const Regex regex = Regex::compile_or_die(DATE_PATTERN, "date regex must compile");
  return regex;
}
const Regex& sign_bet_regex() {
  static const Regex regex = Regex::compile_or_die(SIGN_BET_PATTERN, "sign bet regex must compile");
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

// Whether a character is an ASCII digit once normalised ("７" is, "张" is not).
bool normalizes_to_digit(char32_t c, bool first) {
  if (c < 0x80) return c >= '0' && c <= '9';
  std::array<utf8proc_int32_t, 8> decomposed{};
  int boundclass = 0;
  const utf8proc_ssize_t count = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(c), decomposed.data(), static_cast<utf8proc_ssize_t>(decomposed.size()),
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &boundclass);
  if (count < 1 || count > static_cast<utf8proc_ssize_t>(decomposed.size())) return false;
  const utf8proc_int32_t edge = first ? decomposed[0] : decomposed[static_cast<std::size_t>(count) - 1];
  return edge >= '0' && edge <= '9';
}

// Whether a trimmed line may be a run of numbers once normalised: it begins and ends with a
// digit. Spares most chat lines ("张三：12号50元") their normalisation.
bool normalizes_to_digits_at_both_ends(std::string_view line) {
  if (!may_be_digits_at_both_ends(line)) return false;
  const auto first = text::decode_utf8_at(line, 0);
  std::size_t last_start = line.size() - 1;
  while (last_start > 0 && line.size() - last_start < 4 && (static_cast<unsigned char>(line[last_start]) & 0xC0) == 0x80) {
    --last_start;
  }
  const auto last = text::decode_utf8_at(line, last_start);
  return first && last && normalizes_to_digit(first->code_point, true) && normalizes_to_digit(last->code_point, false);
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

// The source text that every item of a shared-amount run carries: the run as received,
// trimmed, or past 512 bytes its start and "…". Each of the run's items carries a copy, so a run
// as long as the whole answer must not: a million numbers would carry a million copies of it.
std::string shared_raw(std::string_view source) {
  constexpr std::size_t MAX_SHARED_RAW_BYTES = 512;
  const std::string_view whole = text::trim(source);
  if (whole.size() <= MAX_SHARED_RAW_BYTES) return std::string(whole);
  std::size_t cut = MAX_SHARED_RAW_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  return std::string(whole.substr(0, cut)) + "…";
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_sign_at(std::string_view text, std::size_t pos) {
  return pos + 3 <= text.size() && zodiac::zodiac_from_char(text.substr(pos, 3)).has_value();
}

bool is_letter(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Whether the character that ends at `pos` is a letter (of any script).
bool letter_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto decoded = text::decode_utf8_at(text, start);
  return decoded && start + decoded->length == pos && is_letter(decoded->code_point);
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the digits at `pos` of normalised text are the amount of a sign that begins a word
// before them ("狗 20", "马:¥20"): they belong to that sign's bet, not to a run of numbers.
bool is_sign_amount(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  const auto skip_blanks = [&] {
    while (p > 0 && is_blank_byte(text[p - 1])) --p;
  };
  skip_blanks();
  if (p >= 2 && text.substr(p - 2, 2) == "¥") {
    p -= 2;
    skip_blanks();
  } else if (p >= 1 && text[p - 1] == '$') {
    --p;
    skip_blanks();
  }
  if (p >= 1 && (text[p - 1] == ':' || text[p - 1] == '=' || text[p - 1] == '/' || text[p - 1] == '-')) {
    --p;
    skip_blanks();
  }
  return p >= 3 && is_sign_at(text, p - 3) && !letter_before(text, p - 3);
}

// Times of day and dates become blanks of the same length, so that they give no bet, part the
// digits around them and leave every other offset of the text where it was.
void blank_times_and_dates(std::string& text) {
  const bool time = text.find(':') != std::string::npos;
  const bool date = text.find("月") != std::string::npos;
  if (!time && !date) return;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const Regex* regex : {time ? &time_of_day_regex() : nullptr, date ? &date_regex() : nullptr}) {
    if (regex == nullptr) continue;
    for (auto match = regex->find_from(text, 0); match; match = regex->find_from(text, match->end())) {
      spans.emplace_back(match->begin(), match->end());
      if (match->end() == match->begin()) break;
    }
  }
  for (const auto& [begin, end] : spans) std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                                   text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
}

// A segment that holds a sign with its amount attached ("马10", "马:10", "马 ¥20") gives no
// number bet: that amount would be read as one.
bool names_sign_bet(const NormalizedSegment& segment) {
  return may_name_a_sign(segment) && sign_bet_regex().search(segment.normalized);
}

// A sign bet of a whole segment, expanded through the mapping.
bool read_sign(const NormalizedSegment& segment, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  if (!may_name_a_sign(segment)) return false;
  auto sign = read_zodiac_segment(segment);
  if (!sign) return false;
  std::vector<ZodiacBetItem> signs;
  signs.push_back(std::move(*sign));
  auto expanded = expand_zodiac_items(std::move(signs), mapping, "");
  out.insert(out.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
  return true;
}

bool read_number(const NormalizedSegment& segment, std::vector<ParsedBetItem>& out) {
  if (names_sign_bet(segment)) return false;
  auto item = read_bet_segment(segment);
  if (!item) return false;
  out.push_back(std::move(*item));
  return true;
}

// The one bet of a normalised segment: a sign bet, else a number bet.
bool read_one(const NormalizedSegment& segment, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  if (segment.normalized.empty() || is_refused_segment(segment.normalized)) return false;
  return read_sign(segment, mapping, out) || read_number(segment, out);
}

// Pieces of a segment that may each be a bet of their own: parted by commas ("12 50，13 20"),
// and by the blanks before a sign ("马10 羊20").
std::vector<std::string_view> bet_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ',') {
      pieces.push_back(text.substr(start, pos - start));
      start = ++pos;
      continue;
    }
    if (is_blank_byte(text[pos])) {
      std::size_t end = pos;
      while (end < text.size() && is_blank_byte(text[end])) ++end;
      if (is_sign_at(text, end)) {
        pieces.push_back(text.substr(start, pos - start));
        start = end;
      }
      pos = end;
      continue;
    }
    ++pos;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Each piece read as one bet, all appended, when every one of them is a bet: a piece that is
// not ("12 1,00" parted at its comma leaves "00") leaves the segment as it was.
bool read_pieces(const NormalizedSegment& segment, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  const std::vector<std::string_view> pieces = bet_pieces(segment.normalized);
  if (pieces.size() < 2) return false;
  std::vector<ParsedBetItem> read;
  for (const std::string_view piece : pieces) {
    if (!read_one(NormalizedSegment{segment.raw, std::string(text::trim(piece))}, mapping, read)) return false;
  }
  out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

// A segment read whole as a sign bet; else, when it names a sign, as pieces ("马 10 羊 20" is
// two sign bets, never 10 at 20.00); else whole as a number bet; else as pieces parted by its
// commas ("12 50，13 20").
bool read_bets(const NormalizedSegment& segment, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  const bool refused = segment.normalized.empty() || is_refused_segment(segment.normalized);
  if (!refused && read_sign(segment, mapping, out)) return true;
  const bool sign = may_name_a_sign(segment);
  if (sign && read_pieces(segment, mapping, out)) return true;
  if (!refused && read_number(segment, out)) return true;
  return !sign && segment.normalized.find(',') != std::string::npos && read_pieces(segment, mapping, out);
}

// What follows a leading name and its colon ("张三：12 50"): the name is a word like any other.
std::optional<std::string_view> after_leading_name(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(text.substr(0, colon));
  if (name.empty() || std::any_of(name.begin(), name.end(), is_ascii_digit)) return std::nullopt;
  // "马:10" is a sign bet, not a name: a sign that begins a word names no one.
  if (name.size() >= 3 && is_sign_at(name, name.size() - 3) && !letter_before(name, name.size() - 3)) {
    return std::nullopt;
  }
  const std::string_view rest = text::trim(text.substr(colon + 1));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The bets of one segment of a line, as received, that holds no shared amount.
void read_line_segment(std::string_view raw, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  auto segment = normalize_bet_segment(raw, 0, raw.size());
  if (!segment) return;
  blank_times_and_dates(segment->normalized);
  const std::string_view trimmed = text::trim(segment->normalized);
  if (trimmed.empty()) return;
  if (trimmed.size() != segment->normalized.size()) segment->normalized = std::string(trimmed);
  if (read_bets(*segment, mapping, out)) return;
  if (const auto rest = after_leading_name(segment->normalized)) {
    (void)read_bets(NormalizedSegment{segment->raw, std::string(*rest)}, mapping, out);
  }
}

// Every segment of a stretch of a line, in order.
void read_plain(std::string_view text, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  for_each_bet_segment(text, [&](SegmentRange range) {
    read_line_segment(text.substr(range.begin, range.end - range.begin), mapping, out);
  });
}

// The leftmost run of numbers sharing an amount at or after `from`, passing over a first number
// that is a sign's amount ("狗 20 01 02各10" is 狗 at 20, then 1 and 2).
std::optional<RegexMatch> find_number_group(std::string_view text, std::size_t from) {
  while (true) {
    auto group = shared_number_group_regex().find_from(text, from);
    if (!group || !is_sign_amount(text, group->begin())) return group;
    from = group->begin();
    while (from < text.size() && is_ascii_digit(text[from])) ++from;
  }
}

std::optional<RegexMatch> find_zodiac_group(std::string_view text, std::size_t from) {
  return shared_zodiac_group_regex().find_from(text, from);
}

// A shared amount followed by blanks and more digits ("各1 000") is refused, as "01 1 000" is;
// unless those digits begin the next run ("鼠牛各5 01 02各10"). `next_number` is the leftmost
// run of numbers not before the group's start, or none; it is brought up to the group's end.
bool amount_runs_on(std::string_view text, const RegexMatch& group, std::optional<RegexMatch>& next_number) {
  std::size_t next = group.end();
  while (next < text.size()) {
    const auto decoded = text::decode_utf8_at(text, next);
    if (!decoded || !text::is_white_space(decoded->code_point)) break;
    next += decoded->length;
  }
  if (next == group.end() || next >= text.size() || !is_ascii_digit(text[next])) return false;
  if (next_number && next_number->begin() < group.end()) next_number = find_number_group(text, group.end());
  return !next_number || next_number->begin() != next;
}

// The items of a run sharing one amount, appended to `out`; false (and nothing appended) when
// none of them reads as a bet.
bool group_items(const RegexMatch& group, bool signs, std::string_view raw_source, const zodiac::ZodiacMap& mapping,
                 std::vector<ParsedBetItem>& out) {
  const std::string raw = shared_raw(raw_source);
  const std::size_t before = out.size();
  if (signs) {
    std::unordered_map<std::string_view, std::vector<ParsedBetItem>> read;
    for_each_token(zodiac_token_regex(), group.group("zs").value_or(""), [&](std::string_view sign) {
      auto [known, added] = read.try_emplace(sign);
      if (added) known->second = expand_zodiac_items(parse_zodiac_text(token_line(sign, group)), mapping, raw);
      out.insert(out.end(), known->second.begin(), known->second.end());
    });
    return out.size() > before;
  }
  // Every number is read with the same amount, so each distinct number is read once.
  std::unordered_map<std::string_view, std::optional<ParsedBetItem>> read;
  for_each_number(group.group("nums").value_or(""), [&](std::string_view token) {
    auto [known, added] = read.try_emplace(token);
    if (added) {
      auto parsed = parse_bet_lines(token_line(token, group));
      if (!parsed.empty()) {
        known->second = std::move(parsed.front());
        known->second->raw = raw;
      }
    }
    if (known->second) out.push_back(*known->second);
  });
  return out.size() > before;
}

bool is_segment_separator_at(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '\n' || c == '\r' || c == ';' || c == '|') return true;
  const std::string_view rest = text.substr(pos);
  return rest.starts_with("、") || rest.starts_with("；") || rest.starts_with("｜");
}

// The start of the segment that holds `pos` (a character boundary), not before `floor`.
std::size_t segment_start(std::string_view text, std::size_t pos, std::size_t floor) {
  for (std::size_t at = pos; at > floor; --at) {
    const char c = text[at - 1];
    if (c == '\n' || c == '\r' || c == ';' || c == '|') return at;
    if (at - 1 + 3 <= pos && is_segment_separator_at(text, at - 1)) return at - 1 + 3;
  }
  return floor;
}

// The end of the segment that holds `pos`: its separator, or the end of the text.
std::size_t segment_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_segment_separator_at(text, pos)) ++pos;
  return pos;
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
// nothing is handed over as a view of the text; only runs of number lines are copied. Lines
// are judged in their normalised form, as the bet-line parser would read them ("０１ ０２",
// "04 05各20．5"), and handed over as received.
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
  SearchText normalized;
  for_each_line(normalized_text, [&](std::string_view untrimmed) {
    const std::string_view line = text::trim(untrimmed);
    if (line.empty() || (may_be_digits_at_both_ends(line) && timestamp_regex().search(line))) {
      flush();
      return;
    }
    const bool may_end_a_run = !carry.empty() && names_shared_amount(line);
    bool fragment = false;
    bool tail = false;
    if (normalizes_to_digits_at_both_ends(line) || may_end_a_run) {
      std::string_view form = line;
      if (!is_ascii(line)) {
        normalized = normalize_for_search(line);
        form = text::trim(normalized.text);
      }
      fragment = is_number_fragment(form);
      tail = may_end_a_run && !fragment && number_tail_regex().search(form);
    }
    if (!carry.empty()) {
      if (fragment || tail) {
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

// A merged line, left to right: every run sharing an amount ("01 02各10", "鼠牛各5"), and the
// segments around them read by the number and zodiac parsers, in the order of the line. The
// runs are found in the line's normalised form, so that they read as their single lines would,
// and their raw is cut from the line as received. A run that gives no bet (its amount refused)
// takes its segments with it: they are neither guessed at nor read on their own.
void append_merged_line(std::string_view line, const zodiac::ZodiacMap& mapping, std::vector<ParsedBetItem>& out) {
  if (!names_shared_amount(line)) {
    read_plain(line, mapping, out);
    return;
  }
  SearchText normalized = normalize_for_search(line);
  blank_times_and_dates(normalized.text);
  const std::string_view text = normalized.text;
  const auto source = [&](std::size_t offset, bool is_end) { return normalized.source_offset(offset, is_end); };
  std::optional<RegexMatch> number = find_number_group(text, 0);
  std::optional<RegexMatch> signs = find_zodiac_group(text, 0);
  std::size_t pos = 0;
  std::size_t source_pos = 0;
  while (number || signs) {
    // The next run of either kind; the amount of one run is never a number of the next.
    if (number && number->begin() < pos) number = find_number_group(text, pos);
    if (signs && signs->begin() < pos) signs = find_zodiac_group(text, pos);
    if (!number && !signs) break;
    const bool zodiac_run = !number || (signs && signs->begin() < number->begin());
    const RegexMatch group = zodiac_run ? *signs : *number;  // a copy: the search below may move on
    // Never behind what was read already, even where a character that became several holds
    // the end of one run and the start of the next.
    const std::size_t begin = std::max(source(group.begin(), false), source_pos);
    const std::size_t end = std::max(source(group.end(), true), begin);
    if (!amount_runs_on(text, group, number)) {
      // The text before the run first, then the run's items straight after it: a run may hold
      // a million numbers, not to be moved again.
      const std::size_t read_before = out.size();
      read_plain(line.substr(source_pos, begin - source_pos), mapping, out);
      if (group_items(group, zodiac_run, line.substr(begin, end - begin), mapping, out)) {
        pos = group.end();
        source_pos = end;
        continue;
      }
      // A refused run: what was read before it is read again below, up to its segment.
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(read_before), out.end());
    }
    const std::size_t void_begin = std::max(source(segment_start(text, group.begin(), pos), false), source_pos);
    read_plain(line.substr(source_pos, void_begin - source_pos), mapping, out);
    pos = segment_end(text, group.end());
    source_pos = std::max(source(pos, false), void_begin);
  }
  read_plain(line.substr(source_pos), mapping, out);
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
