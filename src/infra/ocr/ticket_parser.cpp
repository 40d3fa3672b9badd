#include "infra/ocr/ticket_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "infra/ocr/slip_tokens.hpp"

namespace kestrova::ocr {
namespace {

// ---- the source text that items carry

// The whole text a bet was read from, up to 512 bytes; beyond, its start and "…".
constexpr std::size_t MAX_RAW_BYTES = 512;
// The items after the first of one group (the numbers of one run, of one sign) carry its text
// when it is this short, else its first bytes and "…": a run of a million numbers must not
// carry a million copies of its text.
constexpr std::size_t FOLLOW_UP_RAW_BYTES = 32;

// The bytes of `text` kept when it is cut to `max` bytes: whole characters only; "…" follows
// them when they are not all of it.
std::string_view kept_of(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  return text.substr(0, cut);
}

std::string cut_text(std::string_view text, std::size_t max) {
  const std::string_view kept = kept_of(text, max);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

// Bets out.bets[first..] are one group read from `raw`. The group keeps the 512-byte cut; the
// 32-byte cut of it is the same as that of the whole text.
void give_raw(TicketReading& out, std::size_t first, std::string_view raw) {
  if (first >= out.bets.size()) return;
  const std::string_view kept = kept_of(raw, MAX_RAW_BYTES);
  out.groups[out.bets[first].group].raw = out.texts.keep(kept, kept.size() != raw.size());
}

// ---- confidences, in 32-bit steps in the order the number and zodiac line forms give them

float penalty_of(unsigned lookalikes) { return std::min(0.05F * static_cast<float>(lookalikes), 0.2F); }
float finish(float confidence, float penalty) { return std::clamp(confidence - penalty, 0.0F, 1.0F); }

struct Marks {
  bool prefix = false;  // a currency sign before the amount
  bool suffix = false;  // a unit or currency sign after it
  bool comma = false;   // thousands separators in it
  unsigned lookalikes = 0;
};

float number_first_confidence(std::size_t number_chars, char sep, bool equals, const Marks& marks, unsigned lookalikes) {
  float confidence = number_chars == 1 ? 0.95F : 1.0F;
  if (!marks.prefix && !marks.suffix) confidence -= 0.05F;
  if (sep == '-') confidence -= 0.05F;
  if (equals) confidence -= 0.1F;
  if (marks.comma) confidence -= 0.03F;
  if (marks.prefix && marks.suffix) confidence -= 0.05F;
  return finish(confidence, penalty_of(lookalikes));
}

float amount_first_confidence(std::size_t number_chars, bool equals, const Marks& marks, unsigned lookalikes) {
  float confidence = number_chars == 1 ? 0.9F : 0.95F;
  if (equals) confidence -= 0.1F;
  if (marks.comma) confidence -= 0.03F;
  if (marks.prefix && marks.suffix) confidence -= 0.05F;
  return finish(confidence, penalty_of(lookalikes));
}

float sign_confidence(bool amount_first, char sep, const Marks& marks) {
  float confidence = amount_first ? 0.95F : (marks.prefix || marks.suffix ? 1.0F : 0.95F);
  if (sep == '-') confidence -= 0.05F;
  if (marks.prefix && marks.suffix) confidence -= 0.05F;
  return finish(confidence, penalty_of(marks.lookalikes));
}

// ---- reading the tokens of one line

bool is_kind(const std::vector<Token>& t, std::size_t i, TokenKind kind) { return i < t.size() && t[i].kind == kind; }
bool is_mark(const std::vector<Token>& t, std::size_t i, std::string_view marks) {
  return i < t.size() && t[i].kind == TokenKind::Punct && marks.find(t[i].mark) != std::string_view::npos;
}

// What parts the numbers of a run: "-", ".", "/", ",", "、", and "~" or 到 for a range.
constexpr std::string_view RUN_MARKS = "-./,~\x01";
// What parts the signs of a run.
constexpr std::string_view SIGN_RUN_MARKS = ",./\x01";
// What may stand between a number or sign and its amount.
constexpr std::string_view BET_MARKS = ":=/-";

struct AmountRead {
  enum class Status : std::uint8_t { Missing, Ok, Refused, CommaSplit };
  Status status = Status::Missing;
  money::Amount amount;
  Marks marks;
  std::size_t end = 0;    // the token after the amount and its unit
  std::size_t split = 0;  // CommaSplit: the number right after the comma
};

enum class Form : std::uint8_t { LineNumber, Date, Time, Total, Count, NumberRun, NumberList, SignRun, SignList, SignBet,
                                 SignAmountFirst, NumberBet, NumberAmountFirst };

struct Reading {
  enum class Outcome : std::uint8_t { None, Bets, Skip, Refused };
  Outcome outcome = Outcome::None;
  Form form = Form::NumberBet;
  std::size_t begin = 0;
  std::size_t end = 0;        // the token after the form
  std::size_t chain_end = 0;  // runs: the numbers or signs are tokens [begin, chain_end)
  AmountRead amount;
  std::size_t number_at = 0;  // single bets: the token of the number or sign
  char sep = 0;
  bool parted_by_blank = false;  // a sign bet whose amount follows after blanks only
};

class LineReader;
using FormReader = Reading (LineReader::*)(std::size_t) const;

struct SlipForm {
  std::string_view name;
  std::string_view examples;
  FormReader read;
};

class LineReader {
 public:
  LineReader(const SlipTokens& tokens, std::string_view source, const zodiac::ZodiacMap& mapping,
             TicketReading& out, std::size_t previous_line_begin)
      : m_tokens(tokens), m_t(tokens.tokens), m_source(source), m_mapping(mapping), m_out(out),
        m_previous_line_begin(previous_line_begin) {
    chain_ends();
    reserve_items();
  }

  void read();
  // Where this line's items begin in the list, once read.
  [[nodiscard]] std::size_t line_begin() const { return m_line_begin; }

  // The forms, tried in this order at each token; the first that starts there reads it.
  Reading line_number(std::size_t i) const;
  Reading date(std::size_t i) const;
  Reading time_of_day(std::size_t i) const;
  Reading total(std::size_t i) const;
  Reading count(std::size_t i) const;
  Reading number_run(std::size_t i) const;
  Reading number_list(std::size_t i) const;
  Reading sign_run(std::size_t i) const;
  Reading sign_list(std::size_t i) const;
  Reading sign_bet(std::size_t i) const;
  Reading sign_amount_first(std::size_t i) const;
  Reading number_bet(std::size_t i) const;
  Reading number_amount_first(std::size_t i) const;

 private:
  std::string_view text_of(std::size_t i) const { return m_tokens.text_of(m_t[i]); }
  std::optional<std::uint8_t> bet_number(std::size_t i, std::size_t max_digits) const;
  std::optional<unsigned> plain_value(std::size_t i, std::size_t max_digits) const;
  AmountRead read_amount(std::size_t i, bool sign_units) const;
  AmountRead marked_amount(std::size_t i, bool sign_units) const;
  Reading read_form(std::size_t i, bool judge_what_follows) const;
  Reading judged(Reading reading) const;
  // A number bet with nothing but blanks between its number and amount, and no marks.
  bool is_bare(const Reading& reading) const {
    return reading.form == Form::NumberBet && reading.sep == 0 && !is_kind(m_t, reading.number_at + 1, TokenKind::Hao) &&
           !reading.amount.marks.prefix && !reading.amount.marks.suffix;
  }
  bool at_line_start(std::size_t i) const {
    return i == 0 || m_t[i - 1].kind == TokenKind::Join || (m_t[i - 1].kind == TokenKind::Separator && m_t[i - 1].mark == '\n');
  }
  void chain_ends();
  void reserve_items();
  bool valid_ranges(std::size_t begin, std::size_t end) const;

  void emit(const Reading& reading);
  void emit_number_run(const Reading& reading);
  void emit_sign_run(const Reading& reading);
  void open_group(const money::Amount& amount);
  void close_group(std::size_t first);
  void add_bet(std::uint8_t number, float confidence) {
    m_out.bets.push_back(TicketReading::Bet{static_cast<std::uint32_t>(m_out.groups.size() - 1),
                                            confidence_index(confidence), number, false});
  }
  std::uint16_t confidence_index(float confidence);
  void expand_sign(std::size_t token, float confidence);
  void begin_bet(std::size_t source_begin);
  void close_stretch(std::size_t source_end);
  void end_segment();
  void apply_amend();

  const SlipTokens& m_tokens;
  const std::vector<Token>& m_t;
  std::string_view m_source;
  const zodiac::ZodiacMap& m_mapping;
  // The mapping's lists by sign, taken when the line's first sign is expanded: most lines have
  // none.
  std::optional<zodiac::SignNumbers> m_sign_numbers;
  TicketReading& m_out;
  std::size_t m_previous_line_begin;
  std::size_t m_line_begin = 0;
  // Per number or sign token: where the run of numbers (or of signs) that goes on from it ends;
  // computed once, right to left, so that trying a run at every token of a long one costs
  // nothing more. A token is a number or a sign, so one list holds both.
  std::vector<std::uint32_t> m_chain;
  std::uint16_t m_last_confidence = 0;  // the index found last, most often the next one too
  // The stretch of text the next single bet's raw starts at, and the items waiting for its end.
  std::size_t m_stretch_begin = 0;
  std::optional<std::size_t> m_pending;
  std::size_t m_segment_begin = 0;
  bool m_segment_void = false;
  std::optional<std::size_t> m_amend_from;
};

// The table of slip forms: what each reads, with its examples. Every form that gives bets reads
// its amount with read_amount.
const std::array<SlipForm, 13> SLIP_FORMS = {{
    {"line number", "\"1. \", \"(1)\" at the start of a line, \"①\" anywhere: no bet", &LineReader::line_number},
    {"date", "\"12月16日\", \"2026年12月\", \"2026-12-16\", \"12-17 09:15\", \"12/03 17:33\": no bet", &LineReader::date},
    {"time of day", "\"09:31\", \"13:05:20\", \"12点50\", \"12时30分\" (not \"12:50块\"): no bet", &LineReader::time_of_day},
    {"total", "\"共 6 注 60 元\", \"小计 3 注 30\", \"共计15\": no bet", &LineReader::total},
    {"count", "\"(2注)\": no bet", &LineReader::count},
    {"number run", "\"01 02 03各10\", \"1,2,3各¥5元\", \"1号、2号各10元\", \"1~5各10\", \"07各20\": each number at the amount",
     &LineReader::number_run},
    {"number list", "\"01 02 03\" without an amount: no bet, its meaning is not plain", &LineReader::number_list},
    {"sign run", "\"鼠、牛各10\", \"鼠牛每10\", \"马各50\": each sign's numbers at the amount", &LineReader::sign_run},
    {"sign list", "\"鼠牛 10\": no bet", &LineReader::sign_list},
    {"sign bet", "\"马10\", \"鼠 10元\", \"鼠:10\", \"特马10\", \"马肖10个\": the sign's numbers at the amount",
     &LineReader::sign_bet},
    {"sign bet, amount first", "\"10元 鼠\", \"¥10 鼠\" (not \"10 鼠\")", &LineReader::sign_amount_first},
    {"number bet", "\"12 50\", \"12号50元\", \"12=50\", \"12¥50\", \"12 1万\"", &LineReader::number_bet},
    {"number bet, amount first", "\"50元 12\", \"¥50 12\" (not \"50 12\")", &LineReader::number_amount_first},
}};

std::optional<unsigned> LineReader::plain_value(std::size_t i, std::size_t max_digits) const {
  if (i >= m_t.size()) return std::nullopt;
  const Token& token = m_t[i];
  if (token.kind != TokenKind::Number || token.malformed || token.grouped || token.fraction || token.signed_number) {
    return std::nullopt;
  }
  const std::string_view text = text_of(i);
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    const char digit = c >= '0' && c <= '9' ? c : lookalike_digit(c);
    value = value * 10 + static_cast<unsigned>(digit - '0');
  }
  return value;
}

std::optional<std::uint8_t> LineReader::bet_number(std::size_t i, std::size_t max_digits) const {
  const auto value = plain_value(i, max_digits);
  if (!value || *value < 1 || *value > 49) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

void LineReader::chain_ends() {
  const std::size_t n = m_t.size();
  m_chain.assign(n, 0);
  for (std::size_t k = n; k-- > 0;) {
    if (bet_number(k, 2)) {
      std::size_t after = k + 1;
      if (is_kind(m_t, after, TokenKind::Hao)) ++after;
      std::size_t next = after;
      if (is_kind(m_t, next, TokenKind::Join) || is_mark(m_t, next, RUN_MARKS) || is_kind(m_t, next, TokenKind::Range)) {
        ++next;
      } else if (!(next < n && (m_t[next].blank_before || after > k + 1))) {  // "1号2号" needs no blank
        next = n;  // no separator: the run ends here
      }
      m_chain[k] = static_cast<std::uint32_t>(next < n && bet_number(next, 2) ? m_chain[next] : after);
    }
    if (m_t[k].kind == TokenKind::Sign) {
      std::size_t next = k + 1;
      if (is_mark(m_t, next, SIGN_RUN_MARKS)) ++next;
      m_chain[k] = static_cast<std::uint32_t>(is_kind(m_t, next, TokenKind::Sign) ? m_chain[next] : k + 1);
    }
  }
}

// Room for every item the line can give: a long line would otherwise grow the list by copying
// it into one twice its size, holding both at once. Room never used is never touched.
void LineReader::reserve_items() {
  std::size_t longest_sign = 0;
  for (const auto& [sign, numbers] : m_mapping) longest_sign = std::max(longest_sign, numbers.size());
  std::size_t most = 0;
  std::size_t groups = 0;  // every group holds a number or a sign of its own
  for (const Token& token : m_t) {
    if (token.kind == TokenKind::Number) most += 1;
    if (token.kind == TokenKind::Sign) most += longest_sign;
    if (token.kind == TokenKind::Range || (token.kind == TokenKind::Punct && token.mark == '~')) most += 47;
    if (token.kind == TokenKind::Number || token.kind == TokenKind::Sign) ++groups;
  }
  const auto reserve = [](auto& list, std::size_t more) {
    const std::size_t wanted = list.size() + more;
    if (wanted > list.capacity()) list.reserve(std::max(wanted, 2 * list.capacity()));
  };
  reserve(m_out.bets, most);
  reserve(m_out.groups, groups);
}

// Every range of a run goes up: "1~5", never "5~1".
bool LineReader::valid_ranges(std::size_t begin, std::size_t end) const {
  for (std::size_t k = begin; k < end; ++k) {
    if (!(is_mark(m_t, k, "~") || is_kind(m_t, k, TokenKind::Range))) continue;
    std::size_t first = k - 1;
    if (m_t[first].kind == TokenKind::Hao) --first;
    const auto low = bet_number(first, 2);
    const auto high = bet_number(k + 1, 2);
    if (!low || !high || *low >= *high) return false;
  }
  return true;
}

AmountRead LineReader::read_amount(std::size_t i, bool sign_units) const {
  AmountRead read;
  std::size_t k = i;
  if (is_kind(m_t, k, TokenKind::Currency)) {
    read.marks.prefix = true;
    ++k;
  }
  if (!is_kind(m_t, k, TokenKind::Number)) return read;
  const Token& token = m_t[k];
  read.end = k + 1;
  if (token.malformed || token.signed_number) {
    read.status = AmountRead::Status::Refused;
    return read;
  }
  // A sign's amount is read as written: look-alike letters are repaired after numbers only.
  if (sign_units && token.lookalikes > 0) {
    read.status = AmountRead::Status::Refused;
    return read;
  }
  auto amount = read_bet_amount(number_digits(text_of(k)));
  read.marks.comma = token.grouped;
  read.marks.lookalikes = token.lookalikes;
  ++k;
  if (amount && k < m_t.size() && m_t[k].kind == TokenKind::Multiplier && !m_t[k].blank_before) {
    // 万 (or w): ten thousand times the amount, within the bound of every amount.
    const auto scaled = money::Amount::from_cents(amount->cents() * 10'000);
    amount = scaled ? std::optional(*scaled) : std::nullopt;
    ++k;
    // "1万5" is 15,000 spoken short: no amount as written.
    if (is_kind(m_t, k, TokenKind::Number) && !m_t[k].blank_before) amount.reset();
  }
  if (!amount || (is_mark(m_t, k, ".") && !m_t[k].blank_before)) {
    read.status = AmountRead::Status::Refused;
    read.end = amount ? k + 1 : k;
    return read;
  }
  read.amount = *amount;
  if (is_mark(m_t, k, ",") && !m_t[k].blank_before && k + 1 < m_t.size() && !m_t[k + 1].blank_before) {
    // "10,03": no amount as written; the digits after the comma may be the next bet's.
    if (m_t[k + 1].kind == TokenKind::Number) {
      read.status = AmountRead::Status::CommaSplit;
      read.end = k;
      read.split = k + 1;
      return read;
    }
    const std::string_view next = text_of(k + 1);
    if (m_t[k + 1].kind == TokenKind::Word && !next.empty() && static_cast<unsigned char>(next[0]) < 0x80) {
      read.status = AmountRead::Status::Refused;  // "1,OOO"
      read.end = k + 2;
      return read;
    }
  }
  if (k < m_t.size() && (m_t[k].kind == TokenKind::Unit || m_t[k].kind == TokenKind::Currency ||
                         (sign_units && m_t[k].kind == TokenKind::SignUnit))) {
    read.marks.suffix = true;
    ++k;
  }
  read.status = AmountRead::Status::Ok;
  read.end = k;
  return read;
}

Reading skip(Form form, std::size_t begin, std::size_t end) {
  Reading reading;
  reading.outcome = Reading::Outcome::Skip;
  reading.form = form;
  reading.begin = begin;
  reading.end = end;
  return reading;
}

Reading refused(Form form, std::size_t begin, std::size_t end) {
  Reading reading = skip(form, begin, end);
  reading.outcome = Reading::Outcome::Refused;
  return reading;
}

// A reading of bets from an amount: refused where the amount is.
Reading with_amount(Form form, std::size_t begin, const AmountRead& amount) {
  if (amount.status == AmountRead::Status::Refused) return refused(form, begin, std::max(amount.end, begin + 1));
  Reading reading;
  reading.outcome = Reading::Outcome::Bets;
  reading.form = form;
  reading.begin = begin;
  reading.end = amount.end;
  reading.amount = amount;
  return reading;
}

Reading LineReader::line_number(std::size_t i) const {
  if (m_t[i].kind == TokenKind::LineNo) return skip(Form::LineNumber, i, i + 1);
  if (!at_line_start(i)) return {};
  if (is_mark(m_t, i, "(") && plain_value(i + 1, 2) && is_mark(m_t, i + 2, ")")) return skip(Form::LineNumber, i, i + 3);
  if (plain_value(i, 2) && is_mark(m_t, i + 1, ".") && !m_t[i + 1].blank_before &&
      (i + 2 >= m_t.size() || m_t[i + 2].blank_before)) {
    return skip(Form::LineNumber, i, i + 2);
  }
  return {};
}

Reading LineReader::date(std::size_t i) const {
  if (!is_kind(m_t, i, TokenKind::Number)) return {};
  // With its words: "2026年12月16日", "12月16日", "12月16号".
  std::size_t k = i;
  while (plain_value(k, 4) && is_kind(m_t, k + 1, TokenKind::Calendar)) k += 2;
  if (k > i) {
    if (text_of(k - 1) == "月" && plain_value(k, 2) && is_kind(m_t, k + 1, TokenKind::Hao)) k += 2;
    return skip(Form::Date, i, k);
  }
  // "2026-12-16", "2026/12/16".
  if (plain_value(i, 4) && text_of(i).size() == 4 && is_mark(m_t, i + 1, "-/") && plain_value(i + 2, 2) &&
      is_mark(m_t, i + 3, "-/") && plain_value(i + 4, 2)) {
    return skip(Form::Date, i, i + 5);
  }
  // A month and a day before a time of day, as a chat header shows them: "12-17 09:15".
  const auto month = plain_value(i, 2);
  const auto day = plain_value(i + 2, 2);
  if (month && *month >= 1 && *month <= 12 && is_mark(m_t, i + 1, "-/") && day && *day >= 1 && *day <= 31 &&
      i + 3 < m_t.size() && m_t[i + 3].blank_before && time_of_day(i + 3).outcome == Reading::Outcome::Skip) {
    return skip(Form::Date, i, i + 3);
  }
  return {};
}

Reading LineReader::time_of_day(std::size_t i) const {
  const auto hour = plain_value(i, 2);
  if (!hour) return {};
  // "12点50", "12时30分", "3点".
  if (is_kind(m_t, i + 1, TokenKind::Clock) && *hour <= 24) {
    std::size_t k = i + 2;
    while (plain_value(k, 2) && !m_t[k].blank_before) {
      ++k;
      if (is_kind(m_t, k, TokenKind::Clock)) ++k;
    }
    return skip(Form::Time, i, k);
  }
  if (*hour > 23 || !is_mark(m_t, i + 1, ":") || m_t[i + 1].blank_before) return {};
  const auto minutes = [&](std::size_t k) {
    const auto value = plain_value(k, 2);
    return value && *value <= 59 && text_of(k).size() == 2 && !m_t[k].blank_before;
  };
  if (!minutes(i + 2)) return {};
  std::size_t end = i + 3;
  if (is_mark(m_t, end, ":") && !m_t[end].blank_before && minutes(end + 1)) end += 2;
  // "12:50块" is a bet with its unit.
  if (is_kind(m_t, end, TokenKind::Unit) || is_kind(m_t, end, TokenKind::Currency)) return {};
  return skip(Form::Time, i, end);
}

Reading LineReader::total(std::size_t i) const {
  if (m_t[i].kind != TokenKind::Total) return {};
  std::size_t k = i + 1;
  while (k < m_t.size()) {
    const TokenKind kind = m_t[k].kind;
    if (kind == TokenKind::Number || kind == TokenKind::Zhu || kind == TokenKind::Unit || kind == TokenKind::Currency ||
        kind == TokenKind::Multiplier || is_mark(m_t, k, ":")) {
      ++k;
    } else {
      break;
    }
  }
  return skip(Form::Total, i, k);
}

Reading LineReader::count(std::size_t i) const {
  if (plain_value(i, 3) && is_kind(m_t, i + 1, TokenKind::Zhu)) return skip(Form::Count, i, i + 2);
  return {};
}

Reading LineReader::number_run(std::size_t i) const {
  if (!bet_number(i, 2)) return {};
  const std::size_t chain_end = m_chain[i];
  // The each-word may close a run on a line of its own ("01 02 03" / "各10").
  const std::size_t each = is_kind(m_t, chain_end, TokenKind::Join) ? chain_end + 1 : chain_end;
  if (!is_kind(m_t, each, TokenKind::Each)) return {};
  const AmountRead amount = read_amount(each + 1, false);
  // A range from a number that is none ("0~3") leaves the run's meaning open.
  const bool after_range = i > 0 && (is_mark(m_t, i - 1, "~") || m_t[i - 1].kind == TokenKind::Range);
  if (amount.status == AmountRead::Status::Missing || !valid_ranges(i, chain_end) || after_range) {
    return refused(Form::NumberRun, i, std::max(each + 1, amount.end));
  }
  Reading reading = with_amount(Form::NumberRun, i, amount);
  reading.chain_end = chain_end;
  return reading;
}

Reading LineReader::number_list(std::size_t i) const {
  if (!bet_number(i, 2)) return {};
  // Not when its last number begins a bet: "13 20,12 50" and "13 20 14=30" are bets, not lists.
  const std::size_t after = m_chain[i];
  if (is_kind(m_t, after, TokenKind::Number) || is_kind(m_t, after, TokenKind::Currency) ||
      is_kind(m_t, after, TokenKind::Unit) || is_mark(m_t, after, BET_MARKS)) {
    return {};
  }
  std::size_t numbers = 0;
  for (std::size_t k = i; k < m_chain[i]; ++k) {
    if (m_t[k].kind == TokenKind::Number && ++numbers == 3) return skip(Form::NumberList, i, m_chain[i]);
  }
  return {};
}

Reading LineReader::sign_run(std::size_t i) const {
  std::size_t first = i;
  if (is_kind(m_t, first, TokenKind::Special)) ++first;
  if (!is_kind(m_t, first, TokenKind::Sign)) return {};
  std::size_t chain_end = m_chain[first];
  std::size_t each = chain_end;
  if (is_kind(m_t, each, TokenKind::Xiao)) ++each;
  if (is_kind(m_t, each, TokenKind::Join)) ++each;
  if (!is_kind(m_t, each, TokenKind::Each)) return {};
  const AmountRead amount = read_amount(each + 1, true);
  if (amount.status == AmountRead::Status::Missing) return refused(Form::SignRun, i, each + 1);
  Reading reading = with_amount(Form::SignRun, i, amount);
  reading.number_at = first;
  reading.chain_end = chain_end;
  return reading;
}

Reading LineReader::sign_list(std::size_t i) const {
  if (m_t[i].kind != TokenKind::Sign || m_chain[i] <= i + 1) return {};
  return skip(Form::SignList, i, m_chain[i]);
}

Reading LineReader::sign_bet(std::size_t i) const {
  std::size_t k = i;
  if (is_kind(m_t, k, TokenKind::Special)) ++k;
  if (!is_kind(m_t, k, TokenKind::Sign) || m_chain[k] != k + 1) return {};
  const std::size_t sign = k++;
  if (is_kind(m_t, k, TokenKind::Xiao)) ++k;
  char sep = 0;
  bool parted_by_blank = false;
  if (is_mark(m_t, k, BET_MARKS)) {
    sep = m_t[k].mark;
    ++k;
  } else if (is_kind(m_t, k, TokenKind::Number)) {
    parted_by_blank = m_t[k].blank_before;
  } else if (!is_kind(m_t, k, TokenKind::Currency)) {
    return {};
  }
  const AmountRead amount = read_amount(k, true);
  if (amount.status == AmountRead::Status::Missing) return {};
  Reading reading = with_amount(Form::SignBet, i, amount);
  reading.number_at = sign;
  reading.sep = sep;
  reading.parted_by_blank = parted_by_blank;
  return reading;
}

// An amount that starts a bet: only with a currency sign or a unit ("50元 12", never "50 12").
AmountRead LineReader::marked_amount(std::size_t i, bool sign_units) const {
  if (!is_kind(m_t, i, TokenKind::Number) && !is_kind(m_t, i, TokenKind::Currency)) return {};
  AmountRead amount = read_amount(i, sign_units);
  if (amount.status != AmountRead::Status::Ok || (!amount.marks.prefix && !amount.marks.suffix)) return {};
  return amount;
}

Reading LineReader::sign_amount_first(std::size_t i) const {
  const AmountRead amount = marked_amount(i, true);
  if (amount.status != AmountRead::Status::Ok) return {};
  const std::size_t sign = amount.end;
  if (!is_kind(m_t, sign, TokenKind::Sign) || !m_t[sign].blank_before || m_chain[sign] != sign + 1) return {};
  Reading reading = with_amount(Form::SignAmountFirst, i, amount);
  reading.number_at = sign;
  reading.end = is_kind(m_t, sign + 1, TokenKind::Xiao) ? sign + 2 : sign + 1;
  return reading;
}

Reading LineReader::number_bet(std::size_t i) const {
  if (!bet_number(i, 3)) return {};
  std::size_t k = i + 1;
  char sep = 0;
  if (is_kind(m_t, k, TokenKind::Hao)) {
    ++k;
  } else if (is_mark(m_t, k, BET_MARKS)) {
    sep = m_t[k].mark;
    ++k;
  } else if (!(k < m_t.size() && (m_t[k].blank_before || m_t[k].kind == TokenKind::Currency))) {
    return {};
  }
  const AmountRead amount = read_amount(k, false);
  if (amount.status == AmountRead::Status::Missing) return {};
  Reading reading = with_amount(Form::NumberBet, i, amount);
  reading.number_at = i;
  reading.sep = sep;
  // "12 10(2注)": a count of several bets after one number leaves its meaning open.
  std::size_t after = reading.end;
  if (is_mark(m_t, after, "(")) ++after;
  if (reading.outcome == Reading::Outcome::Bets && count(after).outcome == Reading::Outcome::Skip &&
      plain_value(after, 3) != 1U) {
    return refused(Form::NumberBet, i, after + 2);
  }
  return reading;
}

Reading LineReader::number_amount_first(std::size_t i) const {
  const AmountRead amount = marked_amount(i, false);
  if (amount.status != AmountRead::Status::Ok) return {};
  const std::size_t number = amount.end;
  if (!(number < m_t.size() && m_t[number].blank_before && bet_number(number, 2))) return {};
  Reading reading = with_amount(Form::NumberAmountFirst, i, amount);
  reading.number_at = number;
  reading.end = is_kind(m_t, number + 1, TokenKind::Hao) ? number + 2 : number + 1;
  return reading;
}

Reading LineReader::read_form(std::size_t i, bool judge_what_follows) const {
  for (const SlipForm& form : SLIP_FORMS) {
    Reading reading = (this->*form.read)(i);
    if (reading.outcome == Reading::Outcome::None) continue;
    return judge_what_follows ? judged(reading) : reading;
  }
  return {};
}

// A bet stands only when what follows it leaves its meaning plain: digits right after its amount
// ("12 50 13", "各1 000") or after a comma in it ("各10,03") that begin no bet of their own
// may be part of it.
Reading LineReader::judged(Reading reading) const {
  if (reading.outcome != Reading::Outcome::Bets) return reading;
  const bool run = reading.form == Form::NumberRun || reading.form == Form::SignRun;
  const auto refuse = [&](std::size_t end) {
    // Parted from its amount by a blank only, a sign is a name ("马 12 50"): it drops alone.
    if (reading.form == Form::SignBet && reading.parted_by_blank) return skip(Form::SignBet, reading.begin, reading.number_at + 1);
    return refused(reading.form, reading.begin, std::max(end, reading.begin + 1));
  };
  if (reading.amount.status == AmountRead::Status::CommaSplit) {
    const Reading next = read_form(reading.amount.split, false);
    const std::size_t next_end = next.outcome == Reading::Outcome::None ? reading.amount.split + 1 : next.end;
    // A shared amount takes the run it runs into with it; a single bet stands when a bet follows.
    if (run || next.outcome != Reading::Outcome::Bets) return refuse(next_end);
    return reading;
  }
  // A sign bet with its amount attached is plain whatever follows: a stray number drops alone.
  if (reading.form == Form::SignBet && !reading.parted_by_blank) return reading;
  std::size_t next = reading.end;
  // Digits glued to the amount through a word ("01 02张三10") are judged as digits after a blank.
  if (next + 1 < m_t.size() && m_t[next].kind == TokenKind::Word && !m_t[next].blank_before &&
      static_cast<unsigned char>(text_of(next)[0]) >= 0x80 && m_t[next + 1].kind == TokenKind::Number &&
      !m_t[next + 1].blank_before) {
    ++next;
  } else if (!(next < m_t.size() && m_t[next].blank_before)) {
    return reading;
  }
  if (next < m_t.size() && m_t[next].kind == TokenKind::Number) {
    const Reading following = read_form(next, false);
    using enum Reading::Outcome;
    const bool plain = following.outcome == Bets || following.outcome == Refused ||
                       (following.outcome == Skip && (following.form == Form::Time || following.form == Form::Date));
    if (!plain) return refuse(following.outcome == None ? next + 1 : following.end);
    // "12 50 13 20": numbers and amounts parted by blanks only pair in more than one way.
    if (is_bare(reading) && following.outcome == Bets && is_bare(following)) return refuse(following.end);
  }
  return reading;
}

void LineReader::begin_bet(std::size_t source_begin) {
  if (m_pending) {
    close_stretch(source_begin);
    m_stretch_begin = source_begin;
  }
}

void LineReader::close_stretch(std::size_t source_end) {
  if (!m_pending) return;
  const std::size_t begin = std::min(m_stretch_begin, source_end);
  give_raw(m_out, *m_pending, m_source.substr(begin, source_end - begin));
  m_pending.reset();
}

// The confidence's place in the reading's table, added when it is new. The table stays far
// below 2^16 entries: every confidence is one of the reader's steps.
std::uint16_t LineReader::confidence_index(float confidence) {
  std::vector<float>& table = m_out.confidences;
  const auto same = [&](std::size_t i) { return std::bit_cast<std::uint32_t>(table[i]) == std::bit_cast<std::uint32_t>(confidence); };
  if (m_last_confidence < table.size() && same(m_last_confidence)) return m_last_confidence;
  std::size_t i = 0;
  while (i < table.size() && !same(i)) ++i;
  if (i == table.size()) table.push_back(confidence);
  m_last_confidence = static_cast<std::uint16_t>(i);
  return m_last_confidence;
}

// The group the bets added next belong to.
void LineReader::open_group(const money::Amount& amount) { m_out.groups.push_back(TicketReading::Group{amount, {}}); }

// The group opened last, whose bets begin at `first`: its first bet marked, or the group gone
// when it gave none.
void LineReader::close_group(std::size_t first) {
  if (m_out.bets.size() > first) {
    m_out.bets[first].first = true;
  } else {
    m_out.groups.pop_back();
  }
}

void LineReader::expand_sign(std::size_t token, float confidence) {
  const auto sign = zodiac::zodiac_from_char(text_of(token));
  if (!sign) return;
  if (!m_sign_numbers) m_sign_numbers = zodiac::numbers_by_sign(m_mapping);
  for (const std::uint8_t number : (*m_sign_numbers)[zodiac::zodiac_index(*sign)]) add_bet(number, confidence);
}

void LineReader::emit(const Reading& reading) {
  const AmountRead& amount = reading.amount;
  if (reading.form == Form::NumberRun) return emit_number_run(reading);
  if (reading.form == Form::SignRun) return emit_sign_run(reading);
  begin_bet(m_t[reading.begin].source_begin);
  const std::size_t first = m_out.bets.size();
  open_group(amount.amount);
  if (reading.form == Form::SignBet || reading.form == Form::SignAmountFirst) {
    expand_sign(reading.number_at, sign_confidence(reading.form == Form::SignAmountFirst, reading.sep, amount.marks));
  } else {
    const auto number = bet_number(reading.number_at, 3);
    const std::size_t chars = text_of(reading.number_at).size();
    const bool equals = amount_equals_number(amount.amount, *number);
    const unsigned lookalikes = amount.marks.lookalikes + m_t[reading.number_at].lookalikes;
    const float confidence = reading.form == Form::NumberBet
                                 ? number_first_confidence(chars, reading.sep, equals, amount.marks, lookalikes)
                                 : amount_first_confidence(chars, equals, amount.marks, lookalikes);
    add_bet(*number, confidence);
  }
  close_group(first);
  if (m_out.bets.size() > first) m_pending = first;
}

// The text of a run as received, from its first number or sign to its amount's unit.
std::string_view run_text(std::string_view source, const std::vector<Token>& t, const Reading& reading) {
  const std::size_t begin = t[reading.begin].source_begin;
  const std::size_t end = t[reading.end - 1].source_end;
  return text::trim(source.substr(begin, end - begin));
}

void LineReader::emit_number_run(const Reading& reading) {
  const AmountRead& amount = reading.amount;
  close_stretch(m_t[reading.begin].source_begin);
  const std::size_t first = m_out.bets.size();
  open_group(amount.amount);
  const auto add = [&](std::uint8_t number, std::size_t chars, unsigned lookalikes) {
    const bool equals = amount_equals_number(amount.amount, number);
    add_bet(number, number_first_confidence(chars, 0, equals, amount.marks, amount.marks.lookalikes + lookalikes));
  };
  for (std::size_t k = reading.begin; k < reading.chain_end; ++k) {
    if (m_t[k].kind == TokenKind::Number) {
      add(*bet_number(k, 2), text_of(k).size(), m_t[k].lookalikes);
    } else if (is_mark(m_t, k, "~") || m_t[k].kind == TokenKind::Range) {
      // Every number strictly between the two ends; the far end follows as a number itself.
      std::size_t low_at = k - 1;
      if (m_t[low_at].kind == TokenKind::Hao) --low_at;
      const std::uint8_t low = *bet_number(low_at, 2);
      const std::uint8_t high = *bet_number(k + 1, 2);
      const std::size_t chars = text_of(low_at).size();
      for (std::uint8_t n = low + 1; n < high; ++n) add(n, n >= 10 ? 2 : chars, 0);
    }
  }
  close_group(first);
  give_raw(m_out, first, run_text(m_source, m_t, reading));
  m_stretch_begin = m_t[reading.end - 1].source_end;
}

void LineReader::emit_sign_run(const Reading& reading) {
  const AmountRead& amount = reading.amount;
  close_stretch(m_t[reading.begin].source_begin);
  const std::size_t first = m_out.bets.size();
  open_group(amount.amount);
  const float confidence = sign_confidence(false, 0, amount.marks);
  for (std::size_t k = reading.number_at; k < reading.chain_end; ++k) {
    if (m_t[k].kind == TokenKind::Sign) expand_sign(k, confidence);
  }
  close_group(first);
  give_raw(m_out, first, run_text(m_source, m_t, reading));
  m_stretch_begin = m_t[reading.end - 1].source_end;
}

// A cancelled segment ("12 50 作废", "撤销 12 50") and one of bets this ledger does not keep
// ("平特 马10") give no bet.
void LineReader::end_segment() {
  if (m_segment_void) m_out.bets.resize(m_segment_begin);
  m_segment_void = false;
  m_segment_begin = m_out.bets.size();
}

// "改成 12 30": the bets after the word stand in for those on the same numbers before it, on
// this line and the line before.
void LineReader::apply_amend() {
  std::vector<TicketReading::Bet>& bets = m_out.bets;
  if (!m_amend_from || *m_amend_from > bets.size()) return;
  const std::size_t from = *m_amend_from;
  std::bitset<50> replaced;
  for (std::size_t k = from; k < bets.size(); ++k) replaced.set(bets[k].number);
  const std::size_t region = std::min(m_previous_line_begin, from);
  for (std::size_t k = region; k < std::min(from, m_line_begin); ++k) {
    if (replaced.test(bets[k].number)) --m_line_begin;  // the line before loses it
  }
  const auto begin = bets.begin() + static_cast<std::ptrdiff_t>(region);
  const auto end = bets.begin() + static_cast<std::ptrdiff_t>(from);
  const auto kept = std::stable_partition(begin, end, [&](const TicketReading::Bet& bet) { return !replaced.test(bet.number); });
  bets.erase(kept, end);
}

void LineReader::read() {
  m_line_begin = m_out.bets.size();
  m_segment_begin = m_out.bets.size();
  std::size_t i = 0;
  while (i < m_t.size()) {
    const Token& token = m_t[i];
    switch (token.kind) {
      case TokenKind::Separator:
        close_stretch(token.source_begin);
        end_segment();
        m_stretch_begin = token.source_end;
        ++i;
        continue;
      case TokenKind::Cancel:
      case TokenKind::Unkept:
        m_segment_void = true;
        ++i;
        continue;
      case TokenKind::Amend:
        close_stretch(token.source_begin);
        m_stretch_begin = token.source_end;
        m_amend_from = m_out.bets.size();
        ++i;
        continue;
      default:
        break;
    }
    if (is_mark(m_t, i, std::string_view(",\x01", 2))) {
      close_stretch(token.source_begin);
      m_stretch_begin = token.source_end;
      ++i;
      continue;
    }
    const Reading reading = read_form(i, true);
    switch (reading.outcome) {
      case Reading::Outcome::None: ++i; break;  // no form starts here: this token drops alone
      case Reading::Outcome::Skip: i = std::max(reading.end, i + 1); break;
      case Reading::Outcome::Refused:
        // A refused bet's text is no part of the bets around it.
        i = std::max(reading.end, i + 1);
        close_stretch(m_t[reading.begin].source_begin);
        m_stretch_begin = m_t[i - 1].source_end;
        break;
      case Reading::Outcome::Bets:
        emit(reading);
        i = std::max(reading.end, i + 1);
        break;
    }
  }
  close_stretch(m_source.size());
  end_segment();
  apply_amend();
}

// ---- lines and their merging

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a leading "d,d,d,d,d," (five fields of ASCII digits, each with its comma) when
// one of the fields is above 49; zero otherwise. Bet numbers never exceed 49, so such a prefix
// cannot be the start of a bet line.
std::size_t coordinate_prefix_length(std::string_view line) {
  std::size_t pos = 0;
  bool above_bet_range = false;
  for (int field = 0; field < 5; ++field) {
    const std::size_t start = pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    if (pos == start || pos >= line.size() || line[pos] != ',') return 0;
    std::string_view digits = line.substr(start, pos - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 2 || (digits.size() == 2 && digits > "49")) above_bet_range = true;
    ++pos;  // the comma
  }
  return above_bet_range ? pos : 0;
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

enum class LineShape : std::uint8_t { Empty, Timestamp, Numbers, Closing, Other };

struct ShapedLine {
  LineShape shape = LineShape::Other;
  std::size_t numbers = 0;
};

// What a line is to the merging: numbers 1 to 49 alone (a run goes on), the line that closes a
// run (numbers, if any, then the each-word), a time of day alone, or any other line.
ShapedLine shape_of(const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  if (t.empty()) return {LineShape::Empty, 0};
  const auto plain_digits = [&](std::size_t i, std::size_t min, std::size_t max) {
    const Token& token = t[i];
    const std::string_view text = tokens.text_of(token);
    return token.kind == TokenKind::Number && !token.malformed && !token.grouped && !token.fraction &&
           !token.signed_number && token.lookalikes == 0 && text.size() >= min && text.size() <= max;
  };
  if (t.size() == 3 && plain_digits(0, 1, 2) && is_mark(t, 1, ":") && plain_digits(2, 2, 2) && !t[1].blank_before &&
      !t[2].blank_before) {
    return {LineShape::Timestamp, 0};
  }
  ShapedLine shaped{LineShape::Numbers, 0};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == TokenKind::Each) {
      // The closing line holds the amount too.
      const std::size_t amount = is_kind(t, i + 1, TokenKind::Currency) ? i + 2 : i + 1;
      if (!is_kind(t, amount, TokenKind::Number)) return {LineShape::Other, 0};
      shaped.shape = LineShape::Closing;
      return shaped;
    }
    if (plain_digits(i, 1, 2)) {
      const std::string_view digits = tokens.text_of(t[i]);
      const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
      if (value < 1 || value > 49) return {LineShape::Other, 0};
      ++shaped.numbers;
      continue;
    }
    const bool between = (i > 0 || is_mark(t, i, "-./\x01")) &&
                         (t[i].kind == TokenKind::Hao || t[i].kind == TokenKind::Range || is_mark(t, i, RUN_MARKS));
    if (!between) return {LineShape::Other, 0};
  }
  if (shaped.numbers == 0) return {LineShape::Other, 0};
  return shaped;
}

// Calls `each(text, tokens)` with every merged line: a line on its own, or the lines of a run
// of numbers joined by line feeds, the closing one last (then its line feeds join the run; in
// a run that no line closes they part its lines).
template <class Each>
void for_each_merged_line(std::string_view normalized_text, Each&& each) {
  std::string carry;
  // The most the carry can take: the text from its first line to the end. Past 64 KiB the carry
  // takes that room at once, rather than growing by copying itself into one twice its size
  // again and again, each copy into memory never touched before.
  std::size_t carry_bound = 0;
  constexpr std::size_t CARRY_GROWS_BY_COPYING = std::size_t{64} << 10;
  const auto flush = [&](bool closed) {
    if (carry.empty()) return;
    each(std::string_view(carry), tokenize_slip_line(carry, closed));
    carry.clear();
  };
  for_each_line(normalized_text, [&](std::string_view untrimmed) {
    const std::string_view line = text::trim(untrimmed);
    SlipTokens tokens = tokenize_slip_line(line, false);
    const ShapedLine shaped = shape_of(tokens);
    if (shaped.shape == LineShape::Empty || shaped.shape == LineShape::Timestamp) {
      flush(false);
      return;
    }
    if (!carry.empty()) {
      if (shaped.shape == LineShape::Numbers || shaped.shape == LineShape::Closing) {
        const std::size_t size = carry.size() + 1 + line.size();
        if (size > carry.capacity() && size > CARRY_GROWS_BY_COPYING) carry.reserve(std::max(size, carry_bound));
        carry.append("\n").append(line);
        if (shaped.shape == LineShape::Closing) flush(true);
        return;
      }
      flush(false);
    }
    if (shaped.shape == LineShape::Numbers) {
      carry = line;
      carry_bound = static_cast<std::size_t>(normalized_text.data() + normalized_text.size() - line.data());
      return;
    }
    each(line, std::move(tokens));
  });
  flush(false);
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
  for_each_merged_line(normalized_text, [&](std::string_view line, const SlipTokens&) { merged.emplace_back(line); });
  return merged;
}

std::string TicketReading::follow_up_raw(std::string_view group_raw) { return cut_text(group_raw, FOLLOW_UP_RAW_BYTES); }

std::string_view TicketReading::Texts::keep(std::string_view text, bool cut) {
  constexpr std::string_view ELLIPSIS = "…";
  const std::size_t size = text.size() + (cut ? ELLIPSIS.size() : 0);
  if (size == 0) return {};
  if (size > m_left) {
    const std::size_t block = std::max(size, BLOCK_BYTES);
    m_blocks.push_back(std::make_shared_for_overwrite<char[]>(block));
    m_next = m_blocks.back().get();
    m_left = block;
  }
  char* const begin = m_next;
  char* end = std::copy(text.begin(), text.end(), begin);
  if (cut) end = std::copy(ELLIPSIS.begin(), ELLIPSIS.end(), end);
  m_next = end;
  m_left -= size;
  return {begin, size};
}

namespace {

std::vector<ParsedBetItem> items_of(const TicketReading& reading) {
  std::vector<ParsedBetItem> items;
  items.reserve(reading.bets.size());
  reading.for_each_bet(
      [&](const TicketReading::Bet& bet, const TicketReading::Group& group, float confidence, std::string_view raw) {
        items.push_back(ParsedBetItem{bet.number, group.amount, std::string(raw), confidence});
      });
  return items;
}

}  // namespace

std::vector<ParsedBetItem> parse_merged_line(std::string_view line, const zodiac::ZodiacMap& mapping) {
  TicketReading reading;
  LineReader(tokenize_slip_line(line, true), line, mapping, reading, 0).read();
  return items_of(reading);
}

TicketReading read_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  TicketReading reading;
  std::size_t previous_line_begin = 0;
  for_each_merged_line(normalize_recognized_text(text), [&](std::string_view line, const SlipTokens& tokens) {
    LineReader reader(tokens, line, mapping, reading, previous_line_begin);
    reader.read();
    previous_line_begin = std::min(reader.line_begin(), reading.bets.size());
  });
  return reading;
}

std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  return items_of(read_ticket_text(text, mapping));
}

}  // namespace kestrova::ocr
