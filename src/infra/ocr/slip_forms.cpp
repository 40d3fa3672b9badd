#include "infra/ocr/slip_forms.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdlib>
#include <span>
#include <string>

#include "core/text.hpp"
#include "infra/ocr/parser.hpp"
#include "infra/ocr/slip_reading.hpp"
#include "infra/ocr/slip_runs.hpp"
#include "infra/ocr/slip_words.hpp"

namespace kestrova::ocr {
namespace {

// ---- confidences, in 32-bit steps in the order the number and zodiac line forms give them

float penalty_of(unsigned lookalikes) { return std::min(0.05F * static_cast<float>(lookalikes), 0.2F); }
float finish(float confidence, float penalty) { return std::clamp(confidence - penalty, 0.0F, 1.0F); }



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

using FormReader = Reading (LineReader::*)(std::size_t) const;

// What may follow a form's amount for its reading to stand.
enum class AfterAmount : std::uint8_t {
  NoBet,     // the form gives no bet: nothing to judge
  Anything,  // whatever follows: a stray number after it drops alone ("马10 5")
  // Digits after a blank (or glued on through a word) must begin a bet of their own, a time, a
  // date or a count, else they may be part of the amount and the bet gives nothing: "12 50 13".
  ABet,
  // As ABet, but where they do not, only the form's first token drops ("马 12 50": 马 is a name).
  ABetOrItsHeadDrops,
};

// What digits right after a comma in the amount ("各10,03") do to the reading.
enum class AfterComma : std::uint8_t {
  NoBet,
  TakeTheNextDown,  // a shared amount: it and the bet it runs into give nothing
  StandBeforeABet,  // a single bet stands when a bet follows the comma
};



struct SlipForm {
  Form form;
  std::string_view name;
  FormReader read;  // none: read by the row above it, which gives this form where it applies
  AfterAmount after;
  AfterComma comma;
  RunPart run;
  std::span<const SlipExample> examples;
};



// first that starts there reads it. Every form that gives bets reads its amount with read_amount.
constexpr SlipExample LINE_NUMBER_EXAMPLES[] = {{"1. 12 50", "12@50.00"}, {"(1) 鼠 80", "鼠@80.00"}, {"① 12 50", "12@50.00"}};
constexpr SlipExample DATE_EXAMPLES[] = {{"12月16日", ""}, {"2026年12月", ""}, {"2026-12-16", ""}, {"12-17 09:15", ""},
                                         {"12/03 17:33", ""}, {"周五 11-20", ""}, {"日期 3/14", ""}, {"11.20 周五", ""}};
constexpr SlipExample TIME_EXAMPLES[] = {{"09:31", ""}, {"13:05:20", ""}, {"12点50", ""}, {"12时30分", ""}, {"12:50块", "12@50.00"}};
constexpr SlipExample TOTAL_EXAMPLES[] = {{"共 6 注 60 元", ""}, {"小计 3 注 30", ""}, {"共计15", ""}};
constexpr SlipExample COUNT_EXAMPLES[] = {{"(2注)", ""}, {"01 02各10 (2注)", "1 2@10.00"}, {"01 02各10 共2个", "1 2@10.00"}};
constexpr SlipExample NUMBER_RUN_EXAMPLES[] = {{"01 02 03各10", "1 2 3@10.00"}, {"1,2,3各¥5元", "1 2 3@5.00"},
                                               {"7 17 3 7 41各10", "7 17 3 7 41@10.00?"},
                                               {"1号、2号各10元", "1 2@10.00"}, {"1~5各10", "1 2 3 4 5@10.00"},
                                               {"07各20", "7@20.00"}, {"05.17各20", "5 17@20.00"},
                                               {"01 02各10,03 04各20", ""}, {"01 02\n03各10", "1 2 3@10.00"},
                                               {"01 02 03 10元/注", "1 2 3@10.00"}, {"01 02 5元/个", "1 2@5.00"},
                                               {"05 06:各10", "5 6@10.00"}, {"01 21 41：10元/注", "1 21 41@10.00"},
                                               {"01 21 41：30元", "1 21 41@30.00?"},
                                               {"01 02 03 10块一个", "1 2 3@10.00?"}, {"01 02 03 5元一注", "1 2 3@5.00"}};
constexpr SlipExample NUMBER_LIST_EXAMPLES[] = {{"01 02 03", ""}, {"01 02 03\n04各5", "1 2 3 4@5.00"}};
constexpr SlipExample SIGN_RUN_EXAMPLES[] = {{"鼠、牛各10", "鼠 牛@10.00"}, {"鼠牛每10", "鼠 牛@10.00"}, {"马各50", "马@50.00"},
                                             {"鼠 牛 10元/个", "鼠 牛@10.00"}, {"鼠牛：各20", "鼠 牛@20.00"}};
constexpr SlipExample SIGN_LIST_EXAMPLES[] = {{"鼠牛 10", ""}};
constexpr SlipExample SIGN_BET_EXAMPLES[] = {{"马10", "马@10.00"}, {"鼠:10", "鼠@10.00"}, {"特马10", "马@10.00"},
                                             {"马肖10个", "马@10.00"}, {"马10 5", "马@10.00?"}};
constexpr SlipExample SIGN_BET_PARTED_EXAMPLES[] = {{"鼠 10元", "鼠@10.00"}, {"马 12 50", "12@50.00"}};
constexpr SlipExample SIGN_AMOUNT_FIRST_EXAMPLES[] = {{"10元 鼠", "鼠@10.00"}, {"¥10 鼠", "鼠@10.00"}, {"10 鼠", ""}};
constexpr SlipExample NUMBER_BET_EXAMPLES[] = {{"12 50", "12@50.00"},       {"12号50元", "12@50.00"}, {"12=50", "12@50.00"},
                                               {"12¥50", "12@50.00"},       {"12 1万", "12@10000.00"}, {"12 5k", "12@5000.00"},
                                               {"15号下注30元", "15@30.00"}, {"12 50 13", ""},            {"12 50 13 20", ""},
                                               {"5 9号20元", "9@20.00?"},     {"12 50,13 20", "12@50.00 13@20.00"},
                                               {"12号:50", "12@50.00"}, {"11/20 记账", "11@20.00?"}, {"12/50 谢谢", "12@50.00"},
                                               {"12号 50%", "12@50.00?"}, {"12号 3尾", ""},
                                               {"8号/30 9号/30", "8@30.00 9@30.00"}};
constexpr SlipExample NUMBER_AMOUNT_FIRST_EXAMPLES[] = {{"50元 12", "12@50.00"}, {"¥50 12", "12@50.00"}, {"5百 17", "17@500.00"},
                                                        {"10蚊 12", "12@10.00"}, {"50 12", ""}};

using enum AfterAmount;
using AfterComma::TakeTheNextDown;
using AfterComma::StandBeforeABet;
constexpr std::array<SlipForm, 14> SLIP_FORMS = {{
    {Form::LineNumber, "line number", &LineReader::line_number, NoBet, AfterComma::NoBet, RunPart::None,
     LINE_NUMBER_EXAMPLES},
    {Form::Date, "date", &LineReader::date, NoBet, AfterComma::NoBet, RunPart::None, DATE_EXAMPLES},
    {Form::Time, "time of day", &LineReader::time_of_day, NoBet, AfterComma::NoBet, RunPart::None,
     TIME_EXAMPLES},
    {Form::Total, "total", &LineReader::total, NoBet, AfterComma::NoBet, RunPart::None, TOTAL_EXAMPLES},
    {Form::Count, "count", &LineReader::count, NoBet, AfterComma::NoBet, RunPart::None, COUNT_EXAMPLES},
    {Form::NumberRun, "number run", &LineReader::number_run, ABet, TakeTheNextDown, RunPart::Closes, NUMBER_RUN_EXAMPLES},
    {Form::NumberList, "number list", &LineReader::number_list, NoBet, AfterComma::NoBet, RunPart::Continues,
     NUMBER_LIST_EXAMPLES},
    {Form::SignRun, "sign run", &LineReader::sign_run, ABet, TakeTheNextDown, RunPart::None, SIGN_RUN_EXAMPLES},
    {Form::SignList, "sign list", &LineReader::sign_list, NoBet, AfterComma::NoBet, RunPart::None,
     SIGN_LIST_EXAMPLES},
    {Form::SignBet, "sign bet", &LineReader::sign_bet, Anything, StandBeforeABet, RunPart::None, SIGN_BET_EXAMPLES},
    {Form::SignBetParted, "sign bet, the amount after blanks", nullptr, ABetOrItsHeadDrops, StandBeforeABet, RunPart::None,
     SIGN_BET_PARTED_EXAMPLES},
    {Form::SignAmountFirst, "sign bet, amount first", &LineReader::sign_amount_first, ABet, StandBeforeABet, RunPart::None,
     SIGN_AMOUNT_FIRST_EXAMPLES},
    {Form::NumberBet, "number bet", &LineReader::number_bet, ABet, StandBeforeABet, RunPart::None, NUMBER_BET_EXAMPLES},
    {Form::NumberAmountFirst, "number bet, amount first", &LineReader::number_amount_first, ABet, StandBeforeABet,
     RunPart::None, NUMBER_AMOUNT_FIRST_EXAMPLES},
}};

constexpr const SlipForm& row_of(Form form) { return SLIP_FORMS[static_cast<std::size_t>(form)]; }
static_assert([] {
  for (std::size_t k = 0; k < SLIP_FORMS.size(); ++k) {
    if (static_cast<std::size_t>(SLIP_FORMS[k].form) != k) return false;
  }
  return true;
}());

}  // namespace

RunPart run_part_of(Form form) { return row_of(form).run; }

LineReader::LineReader(const SlipTokens& tokens, std::string_view source, const zodiac::ZodiacMap& mapping,
                       TicketReading& out, std::size_t previous_line_begin)
    : m_tokens(tokens), m_t(split_glued(tokens, m_split, m_glued)), m_source(source), m_mapping(mapping), m_out(out),
      m_previous_line_begin(previous_line_begin) {
  chain_ends();
  reserve_items();
}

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
        if (after > k + 1 && is_mark(m_t, after, "/") && !continues_run(next)) next = n;  // "5号/20": its amount
      } else if (!(next < n && (m_t[next].blank_before || after > k + 1))) {  // "1号2号" needs no blank
        next = n;  // no separator: the run ends here
      } else if (after > k + 1 && !continues_run(next)) {
        next = n;  // "14号25 15号35": the number after "14号" is its amount
      } else if (after > k + 1 && !m_t[next].blank_before && is_mark(m_t, next + 1, RUN_MARKS) &&
                 is_kind(m_t, next + 2, TokenKind::Number) && is_kind(m_t, next + 3, TokenKind::Hao)) {
        next = n;  // "7号30，17号30，": the number right after "7号" is its amount, the next bet after the mark
      }
      m_chain[k] = static_cast<std::uint32_t>(next < n && bet_number(next, 2) ? m_chain[next] : after);
    }
    if (m_t[k].kind == TokenKind::Sign) {
      // A sign's emoji beside its sign ("🐯虎 🐔鸡", "龙🐲、蛇") stands in no run's way.
      std::size_t next = k + 1;
      if (own_emoji(next)) ++next;
      if (is_mark(m_t, next, SIGN_RUN_MARKS)) ++next;
      if (own_emoji(next)) ++next;
      m_chain[k] = static_cast<std::uint32_t>(is_kind(m_t, next, TokenKind::Sign) ? m_chain[next] : k + 1);
    }
  }
}

// Whether the number at `i`, after a number marked with 号, goes on with a run rather than being
// that number's amount: it is marked too, or a run mark or the each-word follows it.
bool LineReader::continues_run(std::size_t i) const {
  std::size_t k = i + 1;
  if (is_kind(m_t, k, TokenKind::Hao)) return true;
  if (is_kind(m_t, k, TokenKind::Join)) ++k;
  return is_kind(m_t, k, TokenKind::Each) || is_mark(m_t, k, RUN_MARKS) || is_kind(m_t, k, TokenKind::Range);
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
  const std::string digits = number_digits(text_of(k));
  auto amount = read_bet_amount(digits);
  read.marks.comma = token.grouped;
  read.marks.lookalikes = token.lookalikes;
  const std::size_t number = k;
  ++k;
  // Digits right before 号 or "=" are a number, not an amount: "5 9号20元" is no bet on 5.
  if (k < m_t.size() && !m_t[k].blank_before && (m_t[k].kind == TokenKind::Hao || is_mark(m_t, k, "="))) {
    read.status = AmountRead::Status::Refused;
    read.end = number;
    return read;
  }
  if (amount && k < m_t.size() && m_t[k].kind == TokenKind::Multiplier && !m_t[k].blank_before) {
    // 万 or w ten thousand, 千 or k a thousand, 百 a hundred times the amount, within the bound
    // of every amount.
    const std::int64_t factor = m_t[k].mark == 'k' ? 1'000 : m_t[k].mark == 'h' ? 100 : 10'000;
    const auto scaled = money::Amount::from_cents(amount->cents() * factor);
    amount = scaled ? std::optional(*scaled) : std::nullopt;
    read.marks.multiplied = true;
    ++k;
    // "1万5" and "1千5" are 15,000 and 1,500 spoken short: no amount as written.
    if (is_kind(m_t, k, TokenKind::Number) && !m_t[k].blank_before && !std::binary_search(m_glued.begin(), m_glued.end(), k)) {
      amount.reset();
    }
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
  // 个 is a sign bet's unit; 蚊 is any amount's.
  if (k < m_t.size() && (m_t[k].kind == TokenKind::Unit || m_t[k].kind == TokenKind::Currency ||
                         (m_t[k].kind == TokenKind::SignUnit && (sign_units || text_of(k) == "蚊")))) {
    read.marks.suffix = true;
    ++k;
  }
  read.status = AmountRead::Status::Ok;
  read.end = k;
  return read;
}

namespace {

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

}  // namespace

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
  // A month and a day before a time of day, as a chat header shows them: "12-17 09:15"; or with
  // a weekday or a label beside them: "周五 11-20", "日期 3/14", "11.20 周五".
  const auto month = plain_value(i, 2);
  const auto day = plain_value(i + 2, 2);
  const auto dated = [&](std::size_t before, std::size_t after) {
    const std::string_view normalized = m_tokens.normalized;
    std::string_view head = text::trim(normalized.substr(0, m_t[before].begin));
    if (head.ends_with(':')) head = text::trim(head.substr(0, head.size() - 1));  // "日期：3/14"
    const std::string_view tail = after < m_t.size() && m_t[after].blank_before ? normalized.substr(m_t[after].begin) : "";
    const bool weekday_first = tail.starts_with("周") || tail.starts_with("星期") || tail.starts_with("礼拜");
    return ends_with_word(head, WordUse::DateLabel) || ends_with_word(head, WordUse::Weekday) || weekday_first;
  };
  if (month && *month >= 1 && *month <= 12 && is_mark(m_t, i + 1, "-/") && !m_t[i + 1].blank_before && day &&
      *day >= 1 && *day <= 31 && !m_t[i + 2].blank_before && dated(i, i + 3)) {
    return skip(Form::Date, i, i + 3);
  }
  if (m_t[i].fraction && !m_t[i].grouped && m_t[i].lookalikes == 0 && dated(i, i + 1)) {
    const std::string_view text = text_of(i);
    const std::size_t point = text.find('.');
    const int m = std::atoi(std::string(text.substr(0, point)).c_str());
    const int d = std::atoi(std::string(text.substr(point + 1)).c_str());
    if (m >= 1 && m <= 12 && d >= 1 && d <= 31) return skip(Form::Date, i, i + 1);
  }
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
  // "共3个", "共3注" after bets: how many there are, as a count says it.
  if (plain_value(i + 1, 3) && !is_kind(m_t, i + 3, TokenKind::Number) &&
      (is_kind(m_t, i + 2, TokenKind::Zhu) || is_kind(m_t, i + 2, TokenKind::SignUnit))) {
    Reading reading = skip(Form::Count, i, i + 3);
    reading.number_at = i + 1;
    return reading;
  }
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
  if (plain_value(i, 3) && is_kind(m_t, i + 1, TokenKind::Zhu)) {
    Reading reading = skip(Form::Count, i, i + 2);
    reading.number_at = i;
    return reading;
  }
  return {};
}

Reading LineReader::number_run(std::size_t i) const {
  if (!bet_number(i, 2)) return {};
  const std::size_t chain_end = m_chain[i];
  // The each-word may close a run on a line of its own ("01 02 03" / "各10"), or after a colon
  // ("05 06:各10"); a colon after it belongs to the amount ("05 06各：10").
  const std::size_t each = is_kind(m_t, chain_end, TokenKind::Join) || is_mark(m_t, chain_end, ":") ? chain_end + 1 : chain_end;
  if (!is_kind(m_t, each, TokenKind::Each)) return per_bet_run(i, chain_end);
  const AmountRead amount = read_amount(is_mark(m_t, each + 1, ":") ? each + 2 : each + 1, false);
  // A range from a number that is none ("0~3") leaves the run's meaning open.
  const bool after_range = i > 0 && (is_mark(m_t, i - 1, "~") || m_t[i - 1].kind == TokenKind::Range);
  if (amount.status == AmountRead::Status::Missing || !valid_ranges(i, chain_end) || after_range) {
    return refused(Form::NumberRun, i, std::max(each + 1, amount.end));
  }
  Reading reading = with_amount(Form::NumberRun, i, amount);
  reading.chain_end = chain_end;
  return reading;
}

// The amount of each after the run, per bet: "01 02 03 10元/注", "01 02 5元/个", "猴 鸡 10元/个",
// after a colon too ("01 21 41：10元/注"). Numbers and a colon before an amount with no word that
// says it is each number's ("01 21 41：30元") are the run at that amount, in doubt: it may be their
// sum.
Reading LineReader::per_bet_run(std::size_t i, std::size_t chain_end, Form form) const {
  const bool colon = is_mark(m_t, chain_end, ":");
  std::size_t at = colon ? chain_end + 1 : chain_end;  // the amount: right after the run, or its last number
  if (!is_kind(m_t, at, TokenKind::Number)) {
    if (colon) return {};
    at = chain_end - 1;
    if (at <= i || !is_kind(m_t, at, TokenKind::Number)) return {};
  }
  if (!colon && !m_t[at].blank_before) return {};
  const AmountRead amount = read_amount(at, false);
  if (amount.status != AmountRead::Status::Ok) return {};
  Reading reading = with_amount(form, i, amount);
  reading.chain_end = colon ? chain_end : at;
  if (const std::size_t end = each_one_end(m_tokens, m_t, amount.end)) {
    reading.end = end;
    return reading;
  }
  const auto numbers = std::count_if(m_t.begin() + static_cast<std::ptrdiff_t>(i), m_t.begin() + static_cast<std::ptrdiff_t>(chain_end),
                                     [](const Token& token) { return token.kind == TokenKind::Number; });
  if (!colon || form != Form::NumberRun || numbers < 2) return {};
  reading.doubtful = true;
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
  if (own_emoji(each)) ++each;  // "龙🐲、蛇🐍 各5"
  if (is_kind(m_t, each, TokenKind::Xiao)) ++each;
  if (is_kind(m_t, each, TokenKind::Join) || is_mark(m_t, each, ":")) ++each;
  if (!is_kind(m_t, each, TokenKind::Each)) {
    Reading reading = per_bet_run(i, chain_end, Form::SignRun);
    reading.number_at = first;
    return reading;
  }
  const AmountRead amount = read_amount(is_mark(m_t, each + 1, ":") ? each + 2 : each + 1, true);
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
  if (own_emoji(k)) ++k;  // "蛇🐍 5元"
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
  Reading reading = with_amount(parted_by_blank ? Form::SignBetParted : Form::SignBet, i, amount);
  reading.number_at = sign;
  reading.sep = sep;
  return reading;
}

// An amount that starts a bet: only with a currency sign or a unit ("50元 12", never "50 12").
AmountRead LineReader::marked_amount(std::size_t i, bool sign_units) const {
  if (!is_kind(m_t, i, TokenKind::Number) && !is_kind(m_t, i, TokenKind::Currency)) return {};
  const AmountRead amount = read_amount(i, sign_units);
  if (amount.status != AmountRead::Status::Ok) return {};
  if (!amount.marks.prefix && !amount.marks.suffix && !amount.marks.multiplied) return {};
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
  bool joined = false;  // a word that joins two bets between 号 and the figure
  // A number alone above its amount with the amount's unit ("26号" / "80元"), merged; or above an
  // amount alone that no bet number can be ("07号" / "100").
  const auto amount_below = [&](std::size_t at) {
    if (!is_kind(m_t, at, TokenKind::Join)) return false;
    if (marked_amount(at + 1, false).status == AmountRead::Status::Ok) return true;
    return at + 2 == m_t.size() && is_kind(m_t, at + 1, TokenKind::Number) && !bet_number(at + 1, 3) &&
           read_amount(at + 1, false).status == AmountRead::Status::Ok;
  };
  if (amount_below(k)) ++k;
  if (is_kind(m_t, k, TokenKind::Hao)) {
    ++k;
    if (amount_below(k)) {
      ++k;
    } else if (is_mark(m_t, k, ":=/")) {
      ++k;  // "12号:50", "5号/20"
    } else {
      // "15号下注30元", "8号 押40": a short word between 号 and the amount.
      const std::size_t between = word_between(k);
      joined = between > 0 && is_word(text_of(k), WordUse::And);
      k += between;
    }
  } else if (is_mark(m_t, k, BET_MARKS)) {
    sep = m_t[k].mark;
    ++k;
  } else if (is_kind(m_t, k, TokenKind::Word) && m_t[k].blank_before && is_word(text_of(k), WordUse::AmountLabel)) {
    // The amount's label between the number and its figure ("号码：12 金额：50").
    k += is_mark(m_t, k + 1, ":") ? 2 : 1;
  } else if (!(k < m_t.size() && (m_t[k].blank_before || m_t[k].kind == TokenKind::Currency))) {
    return {};
  }
  const AmountRead amount = read_amount(k, false);
  if (amount.status == AmountRead::Status::Missing) return {};
  Reading reading = with_amount(Form::NumberBet, i, amount);
  reading.number_at = i;
  reading.sep = sep;
  // A month and a day with words after them ("11/20 记账") may be a date heading what follows.
  // "12号 还有 20": the figure may be the number of a bet of its own.
  if (joined && !amount.marks.prefix && !amount.marks.suffix) reading.doubtful = true;
  const unsigned month = plain_value(i, 2).value_or(0);
  const unsigned day = sep == '/' || sep == '-' ? plain_value(k, 2).value_or(0) : 0;
  if (month <= 12 && day >= 1 && day <= 31 && !m_t[k - 1].blank_before && !m_t[k].blank_before && amount.end == k + 1 &&
      amount.end < m_t.size() && m_t[amount.end].kind == TokenKind::Word) {
    reading.doubtful = true;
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
    if (form.read == nullptr) continue;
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
  const SlipForm& row = row_of(reading.form);
  const auto refuse = [&](std::size_t end) {
    if (row.after == ABetOrItsHeadDrops) return skip(reading.form, reading.begin, reading.number_at + 1);
    return refused(reading.form, reading.begin, std::max(end, reading.begin + 1));
  };
  if (reading.amount.status == AmountRead::Status::CommaSplit) {
    const Reading next = read_form(reading.amount.split, false);
    const std::size_t next_end = next.outcome == Reading::Outcome::None ? reading.amount.split + 1 : next.end;
    if (row.comma == TakeTheNextDown || next.outcome != Reading::Outcome::Bets) return refuse(next_end);
    return reading;
  }
  // Digits right before 尾 or 头 ("牛3头", "猪 20头") are that kept-apart bet's, not the amount
  // of the bet before them.
  if (is_kind(m_t, reading.end, TokenKind::Unkept) && m_t[reading.end].mark == OF_DIGITS_MARK && !m_t[reading.end].blank_before &&
      reading.end > 0 && m_t[reading.end - 1].kind == TokenKind::Number) {
    return refused(reading.form, reading.begin, reading.end);
  }
  if (row.after == Anything) return reading;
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
                       (following.outcome == Skip &&
                        (following.form == Form::Time || following.form == Form::Date || following.form == Form::Count));
    if (!plain) return refuse(following.outcome == None ? next + 1 : following.end);
    // "12 50 13 20": numbers and amounts parted by blanks only pair in more than one way.
    if (is_bare(reading) && following.outcome == Bets && is_bare(following)) return refuse(following.end);
    // "7 8 12 16每个2037 42 47每个50": a shared amount whose last two digits are a number, right
    // before another run, may hold that run's first number ("每个20" and "37 42 47每个50").
    if (row.comma == TakeTheNextDown && following.outcome == Bets && row_of(following.form).run == RunPart::Closes &&
        ends_in_a_number(reading.amount)) {
      reading.doubtful = true;
    }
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
  const auto& numbers = (*m_sign_numbers)[zodiac::zodiac_index(*sign)];
  if (numbers.empty()) return;
  m_signs.push_back(SignStretch{*sign, static_cast<std::uint32_t>(m_out.bets.size()), static_cast<std::uint32_t>(numbers.size())});
  for (const std::uint8_t number : numbers) add_bet(number, confidence);
}

void LineReader::emit(const Reading& reading) {
  const AmountRead& amount = reading.amount;
  if (reading.form == Form::NumberRun) return emit_number_run(reading);
  if (reading.form == Form::SignRun) return emit_sign_run(reading);
  begin_bet(m_t[reading.begin].source_begin);
  const std::size_t first = m_out.bets.size();
  open_group(amount.amount);
  if (reading.form == Form::SignBet || reading.form == Form::SignBetParted || reading.form == Form::SignAmountFirst) {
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

namespace {

// The text of a run as received, from its first number or sign to its amount's unit.
std::string_view run_text(std::string_view source, const std::vector<Token>& t, const Reading& reading) {
  const std::size_t begin = t[reading.begin].source_begin;
  const std::size_t end = t[reading.end - 1].source_end;
  return text::trim(source.substr(begin, end - begin));
}

}  // namespace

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
  // Two numbers and a dash ("30-36各10") are the pair or every number from one to the other: the
  // line is listed and its bets left in doubt, unless nothing lies between them.
  if (reading.chain_end - reading.begin == 3 && is_mark(m_t, reading.begin + 1, "-") &&
      m_t[reading.begin].kind == TokenKind::Number && m_t[reading.begin + 2].kind == TokenKind::Number) {
    const std::uint8_t low = *bet_number(reading.begin, 2);
    const std::uint8_t high = *bet_number(reading.begin + 2, 2);
    if (high > low + 1) {
      m_segment_unread = true;
      m_part_list = true;
    }
  }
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
// ("平特 马10") give no bet; the bets of a segment that holds digits no form read (a stray
// number, "x3" after an amount) are marked.
void LineReader::end_segment() {
  if (m_segment_void) {
    for (std::size_t k = m_segment_begin; m_segment_cancelled && k < m_out.bets.size() && m_struck.size() < Named::MOST; ++k) {
      m_struck.emplace_back(m_out.bets[k].number, m_out.groups[m_out.bets[k].group].amount);
    }
    m_out.bets.resize(m_segment_begin);
    while (!m_signs.empty() && m_signs.back().first_bet >= m_segment_begin) m_signs.pop_back();
    // A cancel among words the reader does not know ("兔不要了换猴") is not understood either.
    m_part_marks = m_part_marks || (m_segment_marks && m_part_unknown);
  } else {
    if (m_segment_unread && m_out.bets.size() > m_segment_begin) m_marks.emplace_back(m_segment_begin, m_out.bets.size());
    m_part_marks = m_part_marks || m_segment_marks;
  }
  m_segment_void = false;
  m_segment_cancelled = false;
  m_segment_unread = false;
  m_segment_marks = false;
  m_segment_begin = m_out.bets.size();
}

// A part of the line (up to a line feed that parts it) is read: a word the reader does not
// know leaves its bets in doubt, and one that gave none with a bet's marks is unread.
void LineReader::end_part() {
  if (!m_word_signs.empty() && m_word_signs.size() + m_token_signs.size() >= 2) m_part_marks = true;
  if (m_word_signs.size() + m_token_signs.size() < 2) m_word_signs.clear();
  for (const auto* signs : {&m_token_signs, &m_word_signs}) {
    for (const zodiac::Zodiac sign : *signs) {
      if (m_named.signs.size() < Named::MOST) m_named.signs.push_back(sign);
    }
  }
  m_token_signs.clear();
  m_word_signs.clear();
  if (m_out.bets.size() > m_part_begin) {
    if (m_part_unknown) m_marks.emplace_back(m_part_begin, m_out.bets.size());
    if (m_part_list) m_unread_parts.push_back(m_part);
  } else if (m_part_marks || (m_part_numbers_alone >= 2 && m_part_odd_digits) || (m_part_change && m_part_digits)) {
    // … or numbers alone among digits that are none ("26、29、3339、41"): a run the OCR ran two
    // of its numbers together in; or a change of an amount that no change form reads ("都改成30",
    // "加10"): it says what becomes of bets it does not name.
    m_unread_parts.push_back(m_part);
  }
  m_any_unknown = m_any_unknown || m_part_unknown;
  m_part_unknown = false;
  m_part_marks = false;
  m_part_list = false;
  m_part_numbers_alone = 0;
  m_part_odd_digits = false;
  m_part_digits = false;
  m_part_change = false;
  m_part_begin = m_out.bets.size();
  ++m_part;
}

// What a token dropped alone names, and whether it is a bet's mark that no form read: 号, a unit
// after a number, a currency sign before one, an each-word, a sign or its emoji.
void LineReader::dropped(std::size_t i) {
  if (!m_drop_first) m_drop_first = i;
  m_drop_last = i;
  const Token& token = m_t[i];
  const bool after_number = i > 0 && m_t[i - 1].kind == TokenKind::Number;
  switch (token.kind) {
    case TokenKind::Number:
      m_segment_unread = true;
      // Digits no form read ("04 14 24 10块一个", "1▯"): the line is listed, whatever else it gave.
      m_part_list = true;
      m_part_digits = true;
      // A figure after a bet's number that no form read, a mark between them that no form takes
      // ("12#50", "12) 50", "12→50"): a bet in a form the reader does not take.
      if (bet_number_marked_before(i)) m_segment_marks = true;
      // Digits that stand apart from words, as the numbers of a run do ("26、29、3339、41"); an
      // address's are not ("2栋1单元502").
      if (apart_from_words(i)) {
        if (bet_number(i, 2)) {
          ++m_part_numbers_alone;
        } else {
          m_part_odd_digits = true;
        }
      }
      name(i);
      break;
    case TokenKind::Adjust:
      m_part_change = m_part_change || amount_after(i);  // "加10", not "加我微信"
      break;
    case TokenKind::Hao:
      // After a number, or after what the reader could not read as one ("幺八号", "二一号").
      m_segment_marks = true;
      break;
    case TokenKind::Unit:
    case TokenKind::SignUnit:
      m_segment_marks = m_segment_marks || (after_number && !token.blank_before);
      break;
    case TokenKind::Currency:
      m_segment_marks = m_segment_marks || is_kind(m_t, i + 1, TokenKind::Number);
      break;
    case TokenKind::Each:
    case TokenKind::Sign:
      m_segment_marks = true;
      name(i);
      break;
    case TokenKind::Punct:
      // A sign's emoji is a bet's mark the reader does not read, unless it stands right beside
      // the sign's own character ("🐮牛 30").
      if (token.mark == EMOJI_SIGN_MARK && !beside_its_sign(i)) {
        m_segment_marks = true;
        m_part_unknown = true;
      }
      break;
    case TokenKind::Word: {
      // Words that say every bet shares the figure right after them ("单数的都来30"): an amount
      // of bets the line names in words the reader does not take.
      if (is_kind(m_t, i + 1, TokenKind::Number) && !m_t[i + 1].blank_before && holds_word(text_of(i), WordUse::All) &&
          !known_words(text_of(i))) {
        m_segment_marks = true;
      }
      // … or a word that holds a sign right before the amount that ends a line ("小兔子20", "S蛇20").
      m_segment_marks = m_segment_marks || unplaced_before_amount(i) || sign_word_before_amount(i);
      // … or a sign inside words, with an amount after it or in numerals at its end ("猴子五十",
      // "买只鸡 20", "属鸡的 来50"): a sign bet in words the reader does not take.
      m_segment_marks = m_segment_marks || sign_word_with_amount(i);
      // A look-alike letter alone among the numbers of a run ("Z l 33各20"): a number the OCR
      // misread, that no form read.
      if (lookalike_in_run(i)) {
        m_segment_unread = true;
        m_part_list = true;
      }
      // A numeral the tokens left a word, in a run between 、 ("十、二十、三十各十块"): a number of
      // the run that no form read.
      const auto value = numeral_value(text_of(i));
      if (value && *value >= 1 && *value <= 49 && (is_mark(m_t, i + 1, "\x01") || (i > 0 && is_mark(m_t, i - 1, "\x01")))) {
        m_segment_unread = true;
        m_part_list = true;
      }
      // A word the reader does not know between a bet's number and a figure, parted by blanks
      // ("12 删掉 50"): a bet, or a change of one, in words the reader cannot take.
      if (i > 0 && token.blank_before && bet_number(i - 1, 2) && is_kind(m_t, i + 1, TokenKind::Number) &&
          m_t[i + 1].blank_before && !known_words(text_of(i))) {
        m_segment_marks = true;
      }
      // An amount's label before its figure ("金额：50") is a bet's mark.
      if (is_word(text_of(i), WordUse::AmountLabel) &&
          (is_kind(m_t, i + 1, TokenKind::Number) || (is_mark(m_t, i + 1, ":") && is_kind(m_t, i + 2, TokenKind::Number)))) {
        m_segment_marks = true;
      }
      name(i);
      break;
    }
    default:
      break;
  }
}

bool LineReader::bet_number_marked_before(std::size_t i) const {
  const auto odd_mark = [&](std::size_t k) {
    if (m_t[k].kind != TokenKind::Punct || m_t[k].mark == EMOJI_SIGN_MARK) return false;
    return RUN_MARKS.find(m_t[k].mark) == std::string_view::npos && BET_MARKS.find(m_t[k].mark) == std::string_view::npos;
  };
  std::size_t k = i;
  for (std::size_t marks = 0; marks < 2 && k > 0 && odd_mark(k - 1); ++marks) --k;
  return k < i && k > 0 && m_drop_first && *m_drop_first <= k - 1 && bet_number(k - 1, 2).has_value();
}

bool LineReader::amount_after(std::size_t i) const {
  return is_kind(m_t, i + 1, TokenKind::Number) || is_kind(m_t, i + 1, TokenKind::Currency);
}

bool LineReader::day_or_hour_before(std::size_t i) const {
  if (i == 0 || m_t[i].blank_before || m_t[i - 1].kind != TokenKind::Word || m_t[i].kind != TokenKind::Number) return false;
  const std::string_view word = text_of(i - 1);
  return ends_with_word(word, WordUse::BeforeNumber) || ends_with_word(word, WordUse::ClockWord) ||
         ends_with_word(word, WordUse::Weekday);
}

bool LineReader::bet_follows(std::size_t i) const {
  for (std::size_t k = i + 1; k < m_t.size() && m_t[k].kind != TokenKind::Separator; ++k) {
    if (m_t[k].kind == TokenKind::Number || m_t[k].kind == TokenKind::Sign) return true;
  }
  return false;
}

bool LineReader::apart_from_words(std::size_t i) const {
  const auto apart = [&](std::size_t k) { return m_t[k].kind != TokenKind::Word && m_t[k].kind != TokenKind::Sign; };
  return (i == 0 || m_t[i].blank_before || apart(i - 1)) && (i + 1 == m_t.size() || m_t[i + 1].blank_before || apart(i + 1));
}

// Two or more numbers each with its amount after a slash or a dash, parted by blanks ("24/15
// 25/15", "10-20   30-20"): bets in a form the reader does not take, not numbers alone.
bool LineReader::number_amount_pairs(std::size_t begin, std::size_t end) const {
  std::size_t pairs = 0;
  for (std::size_t k = begin; k < end; k += 3, ++pairs) {
    if (!(k + 2 < end && is_kind(m_t, k, TokenKind::Number) && is_mark(m_t, k + 1, "/-") &&
          is_kind(m_t, k + 2, TokenKind::Number) && !m_t[k + 1].blank_before && !m_t[k + 2].blank_before && (k == begin || m_t[k].blank_before))) {
      return false;
    }
  }
  return pairs >= 2;
}

// Whether the word at `i` is one look-alike letter standing alone before numbers (and more such
// letters) that the each-word of a run ends ("S B 18各10").
bool LineReader::lookalike_in_run(std::size_t i) const {
  const auto lone_letter = [&](std::size_t k) {
    const std::string_view text = text_of(k);
    return m_t[k].kind == TokenKind::Word && text.size() == 1 && lookalike_digit(text[0]) != 0;
  };
  if (!lone_letter(i) || (i > 0 && !m_t[i].blank_before) || i + 1 >= m_t.size() || !m_t[i + 1].blank_before) return false;
  for (std::size_t k = i + 1; k < m_t.size() && m_t[k].kind != TokenKind::Separator; ++k) {
    if (m_t[k].kind == TokenKind::Each) return true;
    if (m_t[k].kind != TokenKind::Number && !lone_letter(k)) return false;
  }
  return false;
}

// Whether the cancel at `i` stands in brackets after a number or sign it names ("（14号取消）",
// "(鸡不要)").
bool LineReader::names_in_brackets(std::size_t i) const {
  bool names = false;
  for (std::size_t k = i; k-- > 0 && m_t[k].kind != TokenKind::Separator;) {
    if (is_mark(m_t, k, "(")) return names;
    names = names || m_t[k].kind == TokenKind::Number || m_t[k].kind == TokenKind::Sign;
  }
  return false;
}

// A word of one or two Chinese characters the reader cannot place, alone before the amount that
// ends the line ("犭侯20", "鼡30"): a sign the OCR broke or wrote in a rare form.
bool LineReader::sign_word_before_amount(std::size_t i) const {
  constexpr std::size_t MOST_BYTES = 12;
  const std::string_view text = text_of(i);
  if (text.size() > MOST_BYTES || known_words(text) || (i > 0 && m_t[i - 1].kind != TokenKind::Separator && m_t[i - 1].kind != TokenKind::Join)) {
    return false;
  }
  bool sign = false;
  for (std::size_t pos = 0; pos < text.size() && !sign;) {
    const auto decoded = text::decode_utf8_at(text, pos);
    if (!decoded) return false;
    sign = zodiac::zodiac_from_code_point(simplified(decoded->code_point)).has_value();
    pos += decoded->length;
  }
  if (!sign || !is_kind(m_t, i + 1, TokenKind::Number) || m_t[i + 1].blank_before) return false;
  std::size_t after = i + 2;
  if (is_kind(m_t, after, TokenKind::Unit) || is_kind(m_t, after, TokenKind::SignUnit)) ++after;
  return after == m_t.size() || m_t[after].kind == TokenKind::Separator || m_t[after].kind == TokenKind::Join;
}

bool LineReader::sign_word_with_amount(std::size_t i) const {
  const std::string_view text = text_of(i);
  if (known_words(text)) return false;
  std::optional<std::size_t> sign_end;
  bool numeral_after = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::decode_utf8_at(text, pos);
    if (!decoded) return false;
    pos += decoded->length;
    if (!sign_end && zodiac::zodiac_from_code_point(simplified(decoded->code_point)).has_value()) {
      sign_end = pos;
    } else if (sign_end && !numeral_after) {
      const auto value = numeral_value(text.substr(pos - decoded->length));
      numeral_after = value && *value >= 1;
    }
  }
  if (!sign_end) return false;
  if (numeral_after) return true;
  // A figure after blanks or more words is the sign's amount only where the sign ends its word
  // ("买只鸡", "属鸡的"): "马路 3" is a road.
  const std::string_view rest = text.substr(*sign_end);
  if (!rest.empty() && rest != "的") return false;
  for (std::size_t k = i + 1; k < m_t.size() && m_t[k].kind != TokenKind::Separator && m_t[k].kind != TokenKind::Join; ++k) {
    if (m_t[k].kind == TokenKind::Word) continue;
    if (m_t[k].kind != TokenKind::Number) return false;
    // The amount ends the line, as a bet's does: "鸡是20还是200" asks.
    std::size_t after = k + 1;
    if (is_kind(m_t, after, TokenKind::Unit) || is_kind(m_t, after, TokenKind::SignUnit)) ++after;
    return after == m_t.size() || m_t[after].kind == TokenKind::Separator || m_t[after].kind == TokenKind::Join;
  }
  return false;
}

bool LineReader::unplaced_before_amount(std::size_t i) const {
  constexpr std::size_t MOST_CHARACTERS = 2;
  const std::string_view text = text_of(i);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    const auto decoded = text::decode_utf8_at(text, pos);
    if (!decoded || decoded->code_point < 0x2E80) return false;
    pos += decoded->length;
  }
  if (characters == 0 || characters > MOST_CHARACTERS || known_words(text) || token_word_at(text, 0, false)) return false;
  if (i > 0 && m_t[i - 1].kind != TokenKind::Separator && m_t[i - 1].kind != TokenKind::Join) return false;
  // A nickname with its digits ("阿九99", "老六66", "小七7", "莉莉520") is a writer's.
  const bool doubled = text.size() == 6 && text.substr(0, 3) == text.substr(3);
  if (doubled || text.starts_with("阿") || text.starts_with("老") || text.starts_with("小")) return false;
  if (!is_kind(m_t, i + 1, TokenKind::Number) || m_t[i + 1].blank_before) return false;
  std::size_t after = i + 2;
  if (is_kind(m_t, after, TokenKind::Unit) || is_kind(m_t, after, TokenKind::SignUnit)) ++after;
  return after == m_t.size() || m_t[after].kind == TokenKind::Separator || m_t[after].kind == TokenKind::Join;
}

bool LineReader::beside_its_sign(std::size_t i) const {
  const auto decoded = text::decode_utf8_at(text_of(i), 0);
  const auto sign = decoded ? sign_of_emoji(decoded->code_point) : std::nullopt;
  const auto same = [&](std::size_t k) {
    return k < m_t.size() && m_t[k].kind == TokenKind::Sign && zodiac::zodiac_from_char(text_of(k)) == sign;
  };
  if (!sign) return false;
  if ((i > 0 && !m_t[i].blank_before && same(i - 1)) || (i + 1 < m_t.size() && !m_t[i + 1].blank_before && same(i + 1))) return true;
  // … or right after the amount of a bet on it ("猴20🐵", "猴 20元🐵").
  std::size_t k = i;
  if (k > 0 && !m_t[k].blank_before && (m_t[k - 1].kind == TokenKind::Unit || m_t[k - 1].kind == TokenKind::SignUnit)) --k;
  if (k == 0 || m_t[k - 1].kind != TokenKind::Number || (k == i && m_t[i].blank_before)) return false;
  return k >= 2 && same(k - 2);
}

// The tokens dropped since the last reading are words the reader knows, or they leave the
// line's reading in doubt; `forgiven` when they are a writer's name before a time of day.
void LineReader::judge_dropped(bool forgiven) {
  if (!m_drop_first) return;
  const std::size_t first = *m_drop_first;
  m_drop_first.reset();
  if (forgiven) return;
  // Each stretch of letters with nothing between them that holds a word: the tokens cut "时间"
  // and "下注" in two. A unit or 号 alone ("10元", "26号") is a bet's mark, not a word.
  const auto letters = [&](std::size_t k) {
    switch (m_t[k].kind) {
      case TokenKind::Number: case TokenKind::Punct: case TokenKind::Separator: case TokenKind::Join:
      case TokenKind::Currency: case TokenKind::LineNo:
        return false;
      default:
        return true;
    }
  };
  for (std::size_t k = first; k <= m_drop_last; ++k) {
    if (!letters(k)) continue;
    std::size_t end = k;
    bool word = m_t[k].kind == TokenKind::Word;
    while (end + 1 <= m_drop_last && letters(end + 1) && !m_t[end + 1].blank_before && m_t[end + 1].begin == m_t[end].end) {
      ++end;
      word = word || m_t[end].kind == TokenKind::Word;
    }
    const std::string_view text = std::string_view(m_tokens.normalized).substr(m_t[k].begin, m_t[end].end - m_t[k].begin);
    // "买大 1000": a bet this ledger does not keep; beside a number's 号 or a sign it is a word
    // the reader does not know ("12号 50 双").
    const auto bet_marks = [&] {
      if (!m_line_bet_marks) {
        m_line_bet_marks = std::any_of(m_t.begin(), m_t.end(), [](const Token& t) { return t.kind == TokenKind::Hao || t.kind == TokenKind::Sign; });
      }
      return *m_line_bet_marks;
    };
    if (word && unkept_words(text) && !bet_marks()) {
      m_segment_void = true;
    } else if (word && !known_words(text)) {
      m_part_unknown = true;
    }
    k = end;
  }
}

// The words a reading took in ("15号下注30元", "3号楼 20"): known, or the reading is in doubt.
void LineReader::judge_words(std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end && k < m_t.size(); ++k) {
    if (m_t[k].kind == TokenKind::Word && !known_words(text_of(k))) m_part_unknown = true;
  }
}

void LineReader::name(std::size_t i) {
  if (m_t[i].kind == TokenKind::Number) {
    if (const auto value = plain_value(i, 6); value && m_named.values.size() < Named::MOST) m_named.values.push_back(*value);
    return;
  }
  // A sign, or a short word that holds signs ("猴换鼠", "了换猴"): the signs it names. A word's sign
  // is a bet's mark only beside another sign: alone it is most often a name's ("龙哥", "马云").
  const std::string_view text = text_of(i);
  const bool word = m_t[i].kind == TokenKind::Word;
  // A sign that begins four letters or more the reader does not know ("鸡先别买", "猪就算了吧") is
  // the sign the words are of, as they may take its bet back: a name is shorter ("龙哥", "马老板"),
  // and a word that holds the sign ("马上") is no sign.
  constexpr std::size_t LEADING_SIGN_LETTERS = 4;
  constexpr std::size_t LEADING_SIGN_MOST = 8;
  if (word && text.size() >= LEADING_SIGN_LETTERS * 3 && text.size() <= LEADING_SIGN_MOST * 3 &&
      token_word_at(text, 0, false) == nullptr && !known_words(text.substr(3))) {
    if (const auto sign = zodiac::zodiac_from_char(text.substr(0, 3))) {
      m_token_signs.push_back(*sign);
      return;
    }
  }
  if (word && text.size() > 12) return;
  for (std::size_t pos = 0; pos + 3 <= text.size(); pos += 3) {
    const auto sign = zodiac::zodiac_from_char(text.substr(pos, 3));
    if (!sign) continue;
    // … but a sign among words that change nothing ("狗也要") is the sign's.
    const bool among_known = word && known_words(text.substr(0, pos)) && known_words(text.substr(pos + 3));
    (word && !among_known ? m_word_signs : m_token_signs).push_back(*sign);
    m_segment_marks = m_segment_marks || among_known;
  }
}

// The figures of a total: a count before 注 or 个, a sum with its unit or currency sign, or one
// number alone that may be either.
void LineReader::total_of(const Reading& reading) {
  SlipTotal total;
  std::size_t numbers = 0;
  for (std::size_t k = reading.begin; k < reading.end; ++k) {
    if (m_t[k].kind != TokenKind::Number) continue;
    ++numbers;
    const bool counted = is_kind(m_t, k + 1, TokenKind::Zhu) || is_kind(m_t, k + 1, TokenKind::SignUnit);
    if (counted) {
      total.count = plain_value(k, 6);
      continue;
    }
    const AmountRead amount = read_amount(k > reading.begin && m_t[k - 1].kind == TokenKind::Currency ? k - 1 : k, false);
    if (amount.status == AmountRead::Status::Ok) total.money = amount.amount;
    total.bare = !amount.marks.prefix && !amount.marks.suffix;
  }
  total.bare = total.bare && numbers == 1;
  if (total.money || total.count) m_totals.push_back(total);
}

// "改成 12 30": the bets after the word stand in for those on the same numbers before it, on
// this line and the line before; those they stand in for are struck out.
void LineReader::apply_amend() {
  std::vector<TicketReading::Bet>& bets = m_out.bets;
  if (!m_amend_from || *m_amend_from > bets.size()) return;
  const std::size_t from = *m_amend_from;
  std::bitset<50> replaced;
  for (std::size_t k = from; k < bets.size(); ++k) replaced.set(bets[k].number);
  for (std::size_t k = std::min(m_previous_line_begin, from); k < from; ++k) {
    if (replaced.test(bets[k].number)) bets[k].number = 0;
  }
}

void LineReader::read(std::size_t from) {
  m_line_begin = m_out.bets.size();
  m_segment_begin = m_out.bets.size();
  m_part_begin = m_out.bets.size();
  std::size_t i = from;
  if (from > 0) m_stretch_begin = m_t[from - 1].source_end;
  while (i < m_t.size()) {
    const Token& token = m_t[i];
    switch (token.kind) {
      case TokenKind::Separator:
        judge_dropped();
        close_stretch(token.source_begin);
        end_segment();
        if (token.mark == '\n') end_part();
        m_stretch_begin = token.source_end;
        ++i;
        continue;
      case TokenKind::Unkept:
        // "鸡 100蚊平特虎 50": a kind of bet this ledger does not keep begins a segment of its own
        // after bets read before it.
        if (m_out.bets.size() > m_segment_begin) {
          judge_dropped();
          close_stretch(token.source_begin);
          end_segment();
          m_stretch_begin = token.source_begin;
        }
        [[fallthrough]];
      case TokenKind::Cancel:
        judge_dropped();
        if (names_in_brackets(i) && m_out.bets.size() > m_segment_begin) {
          m_segment_unread = true;  // "12号30 14号30（14号取消）": which bet it strikes is not read
        } else {
          m_segment_void = true;
          m_segment_cancelled = m_segment_cancelled || token.kind == TokenKind::Cancel;
          // Between bets ("07.21.38各300元撤销 09 40元") it strikes those before it or those after:
          // the line is listed.
          if (token.kind == TokenKind::Cancel && m_out.bets.size() > m_segment_begin && bet_follows(i)) {
            m_part_marks = true;
            m_part_list = true;
          }
        }
        ++i;
        continue;
      case TokenKind::Amend:
        judge_dropped();
        close_stretch(token.source_begin);
        m_stretch_begin = token.source_end;
        m_amend_from = m_out.bets.size();
        m_part_change = m_part_change || amount_after(i);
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
    // The readings on either side of an amount the OCR ran into the next number are marked.
    const std::size_t reading_end = std::max(reading.end, i + 1);
    while (m_next_glued < m_glued.size() && m_glued[m_next_glued] < i) ++m_next_glued;
    const bool beside_cut = m_next_glued < m_glued.size() && m_glued[m_next_glued] <= reading_end;
    switch (reading.outcome) {
      case Reading::Outcome::None:
        // No form starts here: this token drops alone, and digits that no form reads leave the
        // bets beside them in doubt.
        dropped(i);
        ++i;
        break;
      case Reading::Outcome::Skip:
        // A name right before a time of day ("王五 09:31") is its writer's.
        judge_dropped(reading.form == Form::Time && m_drop_first && m_drop_last + 1 == reading.begin);
        if (reading.form == Form::Count) {
          if (const auto count = plain_value(reading.number_at, 3)) m_totals.push_back(SlipTotal{std::nullopt, count, false});
        }
        if (reading.form == Form::Total) total_of(reading);
        // Signs without an amount ("鼠牛 10"), or a sign whose amount the forms refused ("龙 30002 500"):
        // a bet's marks, unread.
        if (reading.form == Form::SignList || row_of(reading.form).after != NoBet) {
          m_segment_marks = true;
          for (std::size_t k = reading.begin; k < reading.end; ++k) name(k);
        }
        // Numbers alone after the bets of a line ("猪、龙各200元🧧09 17 29"): a run whose amount is
        // not on the line, left unread beside them.
        if (reading.form == Form::NumberList) {
          m_segment_unread = true;
          m_part_list = true;
          m_part_numbers_alone += 2;
          m_segment_marks = m_segment_marks || number_amount_pairs(reading.begin, reading.end);
        }
        i = std::max(reading.end, i + 1);
        break;
      case Reading::Outcome::Refused:
        // A refused bet's text is no part of the bets around it, and the line is listed whatever
        // else it gave ("33号7、15号3026 20").
        judge_dropped();
        m_segment_unread = true;
        m_segment_marks = true;
        m_part_list = true;
        for (std::size_t k = reading.begin; k < reading.end; ++k) {
          if (m_t[k].kind == TokenKind::Number || m_t[k].kind == TokenKind::Sign) name(k);
        }
        i = std::max(reading.end, i + 1);
        close_stretch(m_t[reading.begin].source_begin);
        m_stretch_begin = m_t[i - 1].source_end;
        break;
      case Reading::Outcome::Bets: {
        judge_dropped();
        judge_words(reading.begin, reading.end);
        const std::size_t first = m_out.bets.size();
        emit(reading);
        // An amount with % after it ("12号 50%") is a share, not money.
        const bool share = is_mark(m_t, reading.end, "%") && !m_t[reading.end].blank_before;
        // A run that holds a number twice ("7 17 3⏎7 41 各10"): the OCR may have cut one across lines.
        bool twice = false;
        if (reading.form == Form::NumberRun) {
          std::bitset<50> seen;
          for (std::size_t k = first; k < m_out.bets.size() && !twice; ++k) {
            twice = seen.test(m_out.bets[k].number);
            seen.set(m_out.bets[k].number);
          }
        }
        if (twice) m_part_list = true;  // … and the number it cut is in none of its bets
        if (reading.doubtful || beside_cut || share || twice || day_or_hour_before(reading.begin)) {
          m_marks.emplace_back(first, m_out.bets.size());
        }
        i = std::max(reading.end, i + 1);
        m_last_amount_end = reading.end;
        m_last_group_first = first;
        m_last_bare_amount = !reading.amount.marks.suffix;
        break;
      }
    }
  }
  judge_dropped();
  close_stretch(m_source.size());
  end_segment();
  end_part();
  apply_amend();
}

bool LineReader::ends_in_bare_amount() const {
  return m_out.bets.size() > m_last_group_first && m_last_bare_amount && m_last_amount_end == m_t.size() &&
         m_last_amount_end > 0 && m_t[m_last_amount_end - 1].kind == TokenKind::Number;
}

std::vector<SlipExamples> slip_form_examples() {
  std::vector<SlipExamples> rows;
  for (const SlipForm& form : SLIP_FORMS) rows.push_back(SlipExamples{"forms", form.name, form.examples});
  return rows;
}

}  // namespace kestrova::ocr
