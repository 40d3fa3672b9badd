#include "infra/ocr/ticket_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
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
// `raw` cut to 512 bytes and kept in the reading's texts.
std::string_view keep_raw(TicketReading& out, std::string_view raw) {
  const std::string_view kept = kept_of(raw, MAX_RAW_BYTES);
  return out.texts.keep(kept, kept.size() != raw.size());
}

void give_raw(TicketReading& out, std::size_t first, std::string_view raw) {
  if (first >= out.bets.size()) return;
  out.groups[out.bets[first].group].raw = keep_raw(out, raw);
}

// ---- confidences, in 32-bit steps in the order the number and zodiac line forms give them

float penalty_of(unsigned lookalikes) { return std::min(0.05F * static_cast<float>(lookalikes), 0.2F); }
float finish(float confidence, float penalty) { return std::clamp(confidence - penalty, 0.0F, 1.0F); }

struct Marks {
  bool prefix = false;  // a currency sign before the amount
  bool suffix = false;  // a unit or currency sign after it
  bool comma = false;   // thousands separators in it
  bool multiplied = false;  // 万, 千, 百 or k after it: an amount as plainly as a unit makes it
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
                                 SignBetParted, SignAmountFirst, NumberBet, NumberAmountFirst };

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
  bool doubtful = false;         // read, but another reading is as likely: marked
};

// The numbers of one sign in a sign bet or run: bets [first_bet, first_bet + count).
struct SignStretch {
  zodiac::Zodiac sign{};
  std::uint32_t first_bet = 0;
  std::uint32_t count = 0;
};

// Two lines the OCR ran into one leave an amount run into the next bet's number: "各200017号 40"
// ("各2000" and "17号 40"), "12=5013=20", "兔20027~31各5". Digits after an amount's mark (各, a
// sign, 号, "=", "/", a currency sign) and right before a number's (号, "=", "/", a range) are
// cut into the amount and the number, the number taking two digits where they make one (one
// when the two begin with 0 after a one-digit amount: "各205号" is 20 and 5). Returns the tokens
// to read: `tokens.tokens` when nothing is cut, else `split`; `glued` holds each cut's second
// half.
const std::vector<Token>& split_glued(const SlipTokens& tokens, std::vector<Token>& split, std::vector<std::size_t>& glued) {
  const std::vector<Token>& t = tokens.tokens;
  const auto cut_at = [&](std::size_t k) -> std::size_t {
    const Token& token = t[k];
    if (k == 0 || k + 1 >= t.size() || token.kind != TokenKind::Number || t[k + 1].blank_before || token.grouped ||
        token.fraction || token.malformed || token.lookalikes > 0 || token.signed_number) {
      return 0;
    }
    const Token& before = t[k - 1];
    // "39 5019/33/36各50": the amount of a number and a blank ("39 50") ran into a run.
    const bool bare_amount = token.blank_before && before.kind == TokenKind::Number && tokens.text_of(before).size() <= 2 &&
                             (k < 2 || t[k - 2].kind != TokenKind::Number);
    if (token.blank_before && !bare_amount) return 0;
    const bool word_after_hao = before.kind == TokenKind::Word && k >= 2 && t[k - 2].kind == TokenKind::Hao;  // "43号买5020号10"
    const bool amount_mark = bare_amount || before.kind == TokenKind::Each || before.kind == TokenKind::Sign ||
                             before.kind == TokenKind::Hao || before.kind == TokenKind::Currency ||
                             before.kind == TokenKind::Xiao || word_after_hao ||
                             (before.kind == TokenKind::Punct && std::string_view("=/-:").find(before.mark) != std::string_view::npos);
    const Token& after = t[k + 1];
    const bool continues = k + 2 < t.size() && (t[k + 2].kind == TokenKind::Number || t[k + 2].kind == TokenKind::Currency);
    const bool number_mark =
        after.kind == TokenKind::Hao || after.kind == TokenKind::Range ||
        (after.kind == TokenKind::Punct &&
         (after.mark == '~' || (std::string_view("=/,\x01").find(after.mark) != std::string_view::npos && continues)));
    if (!amount_mark || !number_mark) return 0;
    const std::string_view digits = tokens.text_of(token);
    // Two digits are cut only when they are no number themselves: "每个51至6" is 5 and 1.
    if (digits.size() < 2 || (digits.size() == 2 && (digits[0] - '0') * 10 + (digits[1] - '0') <= 49)) return 0;
    for (const std::size_t tail : {std::size_t{2}, std::size_t{1}}) {
      const std::string_view last = digits.substr(digits.size() - tail);
      const int number = tail == 2 ? (last[0] - '0') * 10 + (last[1] - '0') : last[0] - '0';
      if (number < 1 || number > 49 || (tail == 2 && last[0] == '0' && digits.size() < 4)) continue;
      const std::string_view head = digits.substr(0, digits.size() - tail);
      if (head.find_first_not_of('0') == std::string_view::npos) continue;
      return digits.size() - tail;
    }
    return 0;
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::size_t cut = cut_at(k);
    if (cut == 0) {
      // "14号1.5万37到40各300": a number right after 万 that a number's mark follows is the next
      // bet's, not "1万5" spoken short.
      if (k > 0 && t[k - 1].kind == TokenKind::Multiplier && t[k].kind == TokenKind::Number && !t[k].blank_before &&
          k + 1 < t.size() && !t[k + 1].blank_before &&
          (t[k + 1].kind == TokenKind::Hao || t[k + 1].kind == TokenKind::Range || (t[k + 1].kind == TokenKind::Punct && t[k + 1].mark == '~'))) {
        glued.push_back(split.empty() ? k : split.size());
      }
      if (!split.empty()) split.push_back(t[k]);
      continue;
    }
    if (split.empty()) split.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(k));
    Token head = t[k];
    Token tail = t[k];
    head.end = tail.begin = head.begin + static_cast<std::uint32_t>(cut);
    // The text as received holds the digits one byte each, or full width three bytes each.
    const std::uint32_t source = t[k].source_end - t[k].source_begin;
    const std::uint32_t chars = t[k].end - t[k].begin;
    const std::uint32_t width = source == chars ? 1 : source == 3 * chars ? 3 : 0;
    head.source_end = tail.source_begin = width != 0 ? head.source_begin + width * static_cast<std::uint32_t>(cut) : t[k].source_end;
    tail.blank_before = false;
    split.push_back(head);
    glued.push_back(split.size());
    split.push_back(tail);
  }
  return split.empty() ? t : split;
}

class LineReader;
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

// What a form's line is to the lines around it when a slip breaks a run of numbers over lines.
enum class RunPart : std::uint8_t {
  None,
  Continues,  // numbers alone: the run goes on on the next line
  Closes,     // numbers, if any, then the each-word and amount: the run of the lines above ends here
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

class LineReader {
 public:
  LineReader(const SlipTokens& tokens, std::string_view source, const zodiac::ZodiacMap& mapping,
             TicketReading& out, std::size_t previous_line_begin)
      : m_tokens(tokens), m_t(split_glued(tokens, m_split, m_glued)), m_source(source), m_mapping(mapping), m_out(out),
        m_previous_line_begin(previous_line_begin) {
    chain_ends();
    reserve_items();
  }

  // Reads the line's tokens from `from` on.
  void read(std::size_t from = 0);
  // Where this line's items begin in the list, once read.
  [[nodiscard]] std::size_t line_begin() const { return m_line_begin; }
  // The ranges of bets whose reading is not whole, to be marked.
  [[nodiscard]] const std::vector<std::pair<std::size_t, std::size_t>>& marks() const { return m_marks; }
  // The sign bets the line gave, each sign's numbers a stretch of bets.
  [[nodiscard]] std::vector<SignStretch>& signs() { return m_signs; }
  // Whether the line ends right after the digits of a bet's amount with no unit: the OCR may
  // have cut the amount there. The bets of that last reading begin at `last_group_first`.
  [[nodiscard]] bool ends_in_bare_amount() const;
  [[nodiscard]] std::size_t last_group_first() const { return m_last_group_first; }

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
  bool ends_in_a_number(const AmountRead& amount) const {
    const std::int64_t yuan = amount.amount.cents() / 100;
    return amount.amount.cents() % 100 == 0 && yuan >= 100 && yuan % 100 >= 1 && yuan % 100 <= 49 && !amount.marks.suffix;
  }
  // The tokens of a short word between 号 and the amount ("下注", "买", "押"): 0 when there is none.
  std::size_t word_between(std::size_t i) const {
    if (!is_kind(m_t, i, TokenKind::Word)) return 0;
    const std::string_view word = text_of(i);
    if (static_cast<unsigned char>(word[0]) < 0x80 || word.size() > 9) return 0;
    const std::size_t amount = is_kind(m_t, i + 1, TokenKind::Zhu) ? i + 2 : i + 1;  // "下注"
    if (!is_kind(m_t, amount, TokenKind::Number) && !is_kind(m_t, amount, TokenKind::Currency)) return 0;
    return amount - i;
  }
  bool at_line_start(std::size_t i) const {
    return i == 0 || m_t[i - 1].kind == TokenKind::Join || (m_t[i - 1].kind == TokenKind::Separator && m_t[i - 1].mark == '\n');
  }
  void chain_ends();
  bool continues_run(std::size_t i) const;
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
  // The tokens with every amount that ran into the next bet's number cut in two, when there is
  // one; the second halves' places.
  std::vector<Token> m_split;
  std::vector<std::size_t> m_glued;
  std::size_t m_next_glued = 0;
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
  bool m_segment_unread = false;
  std::optional<std::size_t> m_amend_from;
  std::optional<unsigned> m_count;
  std::vector<std::pair<std::size_t, std::size_t>> m_marks;
  std::vector<SignStretch> m_signs;
  std::size_t m_last_amount_end = 0;
  std::size_t m_last_group_first = 0;
  bool m_last_bare_amount = false;
};

// The table of slip forms: what each reads, what may follow its amount, its part in a run broken
// over lines, and its examples with what each gives ("1 2@10.00": 1 and 2 at 10.00; a sign
// stands for its numbers; empty: no bet). The forms are tried in this order at each token; the
// first that starts there reads it. Every form that gives bets reads its amount with read_amount.
constexpr SlipExample LINE_NUMBER_EXAMPLES[] = {{"1. 12 50", "12@50.00"}, {"(1) 鼠 80", "鼠@80.00"}, {"① 12 50", "12@50.00"}};
constexpr SlipExample DATE_EXAMPLES[] = {{"12月16日", ""}, {"2026年12月", ""}, {"2026-12-16", ""}, {"12-17 09:15", ""},
                                         {"12/03 17:33", ""}, {"周五 11-20", ""}, {"日期 3/14", ""}, {"11.20 周五", ""}};
constexpr SlipExample TIME_EXAMPLES[] = {{"09:31", ""}, {"13:05:20", ""}, {"12点50", ""}, {"12时30分", ""}, {"12:50块", "12@50.00"}};
constexpr SlipExample TOTAL_EXAMPLES[] = {{"共 6 注 60 元", ""}, {"小计 3 注 30", ""}, {"共计15", ""}};
constexpr SlipExample COUNT_EXAMPLES[] = {{"(2注)", ""}, {"01 02各10 (2注)", "1 2@10.00"}, {"01 02各10 共2个", "1 2@10.00"}};
constexpr SlipExample NUMBER_RUN_EXAMPLES[] = {{"01 02 03各10", "1 2 3@10.00"}, {"1,2,3各¥5元", "1 2 3@5.00"},
                                               {"1号、2号各10元", "1 2@10.00"}, {"1~5各10", "1 2 3 4 5@10.00"},
                                               {"07各20", "7@20.00"}, {"05.17各20", "5 17@20.00"},
                                               {"01 02各10,03 04各20", ""}, {"01 02\n03各10", "1 2 3@10.00"}};
constexpr SlipExample NUMBER_LIST_EXAMPLES[] = {{"01 02 03", ""}, {"01 02 03\n04各5", "1 2 3 4@5.00"}};
constexpr SlipExample SIGN_RUN_EXAMPLES[] = {{"鼠、牛各10", "鼠 牛@10.00"}, {"鼠牛每10", "鼠 牛@10.00"}, {"马各50", "马@50.00"}};
constexpr SlipExample SIGN_LIST_EXAMPLES[] = {{"鼠牛 10", ""}};
constexpr SlipExample SIGN_BET_EXAMPLES[] = {{"马10", "马@10.00"}, {"鼠:10", "鼠@10.00"}, {"特马10", "马@10.00"},
                                             {"马肖10个", "马@10.00"}, {"马10 5", "马@10.00"}};
constexpr SlipExample SIGN_BET_PARTED_EXAMPLES[] = {{"鼠 10元", "鼠@10.00"}, {"马 12 50", "12@50.00"}};
constexpr SlipExample SIGN_AMOUNT_FIRST_EXAMPLES[] = {{"10元 鼠", "鼠@10.00"}, {"¥10 鼠", "鼠@10.00"}, {"10 鼠", ""}};
constexpr SlipExample NUMBER_BET_EXAMPLES[] = {{"12 50", "12@50.00"},       {"12号50元", "12@50.00"}, {"12=50", "12@50.00"},
                                               {"12¥50", "12@50.00"},       {"12 1万", "12@10000.00"}, {"12 5k", "12@5000.00"},
                                               {"15号下注30元", "15@30.00"}, {"12 50 13", ""},            {"12 50 13 20", ""},
                                               {"5 9号20元", "9@20.00"},     {"12 50,13 20", "12@50.00 13@20.00"}};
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
      } else if (after > k + 1 && !continues_run(next)) {
        next = n;  // "14号25 15号35": the number after "14号" is its amount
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
  // A month and a day before a time of day, as a chat header shows them: "12-17 09:15"; or with
  // a weekday or a label beside them: "周五 11-20", "日期 3/14", "11.20 周五".
  const auto month = plain_value(i, 2);
  const auto day = plain_value(i + 2, 2);
  const auto dated = [&](std::size_t before, std::size_t after) {
    const std::string_view normalized = m_tokens.normalized;
    const std::string_view head = text::trim(normalized.substr(0, m_t[before].begin));
    const std::string_view tail = after < m_t.size() && m_t[after].blank_before ? normalized.substr(m_t[after].begin) : "";
    const auto weekday_at_end = [&](std::string_view text) {
      for (const std::string_view word : {"周", "星期", "礼拜"}) {
        for (const std::string_view day : {"一", "二", "三", "四", "五", "六", "日", "天"}) {
          if (text.ends_with(std::string(word) + std::string(day))) return true;
        }
      }
      return false;
    };
    const bool weekday_first = tail.starts_with("周") || tail.starts_with("星期") || tail.starts_with("礼拜");
    return head.ends_with("日期") || weekday_at_end(head) || weekday_first;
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
  Reading reading = with_amount(parted_by_blank ? Form::SignBetParted : Form::SignBet, i, amount);
  reading.number_at = sign;
  reading.sep = sep;
  return reading;
}

// An amount that starts a bet: only with a currency sign or a unit ("50元 12", never "50 12").
AmountRead LineReader::marked_amount(std::size_t i, bool sign_units) const {
  if (!is_kind(m_t, i, TokenKind::Number) && !is_kind(m_t, i, TokenKind::Currency)) return {};
  AmountRead amount = read_amount(i, sign_units);
  if (amount.status != AmountRead::Status::Ok) return {};
  // "10蚊 12": 蚊, a sign bet's unit, marks an amount before a number too.
  if (!amount.marks.suffix && is_kind(m_t, amount.end, TokenKind::SignUnit) && text_of(amount.end) == "蚊") {
    amount.marks.suffix = true;
    ++amount.end;
  }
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
  if (is_kind(m_t, k, TokenKind::Hao)) {
    ++k;
    // "15号下注30元", "8号 押40": a short word between 号 and the amount is dropped.
    k += word_between(k);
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
// ("平特 马10") give no bet; the bets of a segment that holds digits no form read (a stray
// number, "x3" after an amount) are marked.
void LineReader::end_segment() {
  if (m_segment_void) {
    m_out.bets.resize(m_segment_begin);
    while (!m_signs.empty() && m_signs.back().first_bet >= m_segment_begin) m_signs.pop_back();
  } else if (m_segment_unread && m_out.bets.size() > m_segment_begin) {
    m_marks.emplace_back(m_segment_begin, m_out.bets.size());
  }
  m_segment_void = false;
  m_segment_unread = false;
  m_segment_begin = m_out.bets.size();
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
  std::size_t i = from;
  if (from > 0) m_stretch_begin = m_t[from - 1].source_end;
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
    // The readings on either side of an amount the OCR ran into the next number are marked.
    const std::size_t reading_end = std::max(reading.end, i + 1);
    while (m_next_glued < m_glued.size() && m_glued[m_next_glued] < i) ++m_next_glued;
    const bool beside_cut = m_next_glued < m_glued.size() && m_glued[m_next_glued] <= reading_end;
    switch (reading.outcome) {
      case Reading::Outcome::None:
        // No form starts here: this token drops alone, and digits that no form reads leave the
        // bets beside them in doubt.
        if (token.kind == TokenKind::Number) m_segment_unread = true;
        ++i;
        break;
      case Reading::Outcome::Skip:
        if (reading.form == Form::Count) m_count = plain_value(reading.number_at, 3);
        i = std::max(reading.end, i + 1);
        break;
      case Reading::Outcome::Refused:
        // A refused bet's text is no part of the bets around it.
        m_segment_unread = true;
        i = std::max(reading.end, i + 1);
        close_stretch(m_t[reading.begin].source_begin);
        m_stretch_begin = m_t[i - 1].source_end;
        break;
      case Reading::Outcome::Bets: {
        const std::size_t first = m_out.bets.size();
        emit(reading);
        if (reading.doubtful || beside_cut) m_marks.emplace_back(first, m_out.bets.size());
        i = std::max(reading.end, i + 1);
        m_last_amount_end = reading.end;
        m_last_group_first = first;
        m_last_bare_amount = !reading.amount.marks.suffix;
        break;
      }
    }
  }
  close_stretch(m_source.size());
  end_segment();
  apply_amend();
  // A count that is not the number of bets the line gave ("01 02 03各10 (4注)") leaves them in doubt.
  if (m_count) {
    std::size_t bets = 0;
    for (std::size_t k = m_line_begin; k < m_out.bets.size(); ++k) bets += m_out.bets[k].number != 0 ? 1 : 0;
    if (bets != *m_count && bets > 0) m_marks.emplace_back(m_line_begin, m_out.bets.size());
  }
}

bool LineReader::ends_in_bare_amount() const {
  return m_out.bets.size() > m_last_group_first && m_last_bare_amount && m_last_amount_end == m_t.size() &&
         m_last_amount_end > 0 && m_t[m_last_amount_end - 1].kind == TokenKind::Number;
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
  bool bare = true;  // the numbers are parted by blanks, or one "/" or "-", only
  bool second_zero = false;  // the second number is written with a leading zero ("01 02"): no amount
};

LineShape shape_of_part(RunPart part) {
  switch (part) {
    case RunPart::Continues: return LineShape::Numbers;
    case RunPart::Closes: return LineShape::Closing;
    case RunPart::None: break;
  }
  return LineShape::Other;
}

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
      shaped.shape = shape_of_part(row_of(Form::NumberRun).run);
      return shaped;
    }
    if (plain_digits(i, 1, 2)) {
      const std::string_view digits = tokens.text_of(t[i]);
      const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
      if (value < 1 || value > 49) return {LineShape::Other, 0};
      // "33号 15": a number after a number marked with 号, itself unmarked, is its amount.
      if (i > 0 && t[i - 1].kind == TokenKind::Hao && !is_kind(t, i + 1, TokenKind::Hao) &&
          !is_kind(t, i + 1, TokenKind::Each) && !is_kind(t, i + 1, TokenKind::Range) && !is_mark(t, i + 1, RUN_MARKS)) {
        return {LineShape::Other, 0};
      }
      if (++shaped.numbers == 2) shaped.second_zero = digits.size() == 2 && digits[0] == '0';
      continue;
    }
    if (!(shaped.numbers == 1 && is_mark(t, i, "/-") && !t[i].blank_before)) shaped.bare = false;
    const bool between = (i > 0 || is_mark(t, i, "-./\x01")) &&
                         (t[i].kind == TokenKind::Hao || t[i].kind == TokenKind::Range || is_mark(t, i, RUN_MARKS));
    if (!between) return {LineShape::Other, 0};
  }
  if (shaped.numbers == 0) return {LineShape::Other, 0};
  shaped.shape = shape_of_part(row_of(Form::NumberList).run);
  return shaped;
}

// Merges lines as they come: a line on its own, or the lines of a run of numbers joined by line
// feeds, the closing one last (then its line feeds join the run; in a run that no line closes
// they part its lines). Calls `each(text, tokens, doubtful)` with every merged line; a run whose
// first line is two numbers alone ("12 30" before "01 02各10") is doubtful: that line may be a
// bet of its own.
// What parts the first two numbers of a line, as written: " ", "  ", "、", "/"; empty when there
// are not two.
std::string_view first_separator(std::string_view line) {
  const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  std::size_t i = 0;
  while (i < line.size() && !digit(i)) ++i;
  while (digit(i)) ++i;
  const std::size_t begin = i;
  while (i < line.size() && !digit(i)) ++i;
  if (i == line.size()) return {};
  return line.substr(begin, i - begin);
}

template <class Each>
class Merger {
 public:
  // `text`: the whole text the lines are cut from, whose end bounds what a carry can take.
  Merger(Each& each, std::string_view text) : m_each(each), m_text(text) {}

  void push(std::string_view untrimmed) {
    const std::string_view line = text::trim(untrimmed);
    push(line, tokenize_slip_line(line, false));
  }

  // A trimmed line and its tokens, its line feeds parted.
  void push(std::string_view line, const SlipTokens& tokens) {
    const ShapedLine shaped = shape_of(tokens);
    if (shaped.shape == LineShape::Empty || shaped.shape == LineShape::Timestamp) {
      flush();
      return;
    }
    if (!m_carry.empty()) {
      // Two numbers alone above numbers parted otherwise ("45 10" above "2、10、20各10") are a bet
      // of their own: a wrapped run keeps its marks from line to line.
      if (m_doubtful && m_carry.find('\n') == std::string::npos &&
          (shaped.shape == LineShape::Numbers || shaped.shape == LineShape::Closing) &&
          first_separator(m_carry) != first_separator(line)) {
        flush();
      }
    }
    if (!m_carry.empty()) {
      if (shaped.shape == LineShape::Numbers || shaped.shape == LineShape::Closing) {
        // Past 64 KiB the carry takes room for the rest of the text at once, rather than growing
        // by copying itself into one twice its size again and again, each copy into memory never
        // touched before.
        const std::size_t size = m_carry.size() + 1 + line.size();
        if (size > m_carry.capacity() && size > CARRY_GROWS_BY_COPYING) m_carry.reserve(std::max(size, m_carry_bound));
        m_carry.append("\n").append(line);
        if (shaped.shape == LineShape::Closing) flush(true);
        return;
      }
      flush();
    }
    if (shaped.shape == LineShape::Numbers) {
      m_carry = line;
      m_doubtful = shaped.numbers == 2 && shaped.bare && !shaped.second_zero;
      // The lines are cut from the text: the carry can take at most what is left of it.
      const bool inside = line.data() >= m_text.data() && line.data() <= m_text.data() + m_text.size();
      m_carry_bound = inside ? static_cast<std::size_t>(m_text.data() + m_text.size() - line.data()) : line.size();
      return;
    }
    m_each(line, tokens, false);
  }

  void flush(bool closed = false) {
    if (m_carry.empty()) return;
    m_each(std::string_view(m_carry), tokenize_slip_line(m_carry, closed), closed && m_doubtful);
    m_carry.clear();
  }

 private:
  static constexpr std::size_t CARRY_GROWS_BY_COPYING = std::size_t{64} << 10;
  Each& m_each;
  std::string_view m_text;
  std::string m_carry;
  std::size_t m_carry_bound = 0;
  bool m_doubtful = false;
};

// ---- the copy as messages

// A confidence below the page's mark: the operator sees the item before anything is booked.
constexpr float MARKED_CONFIDENCE = 0.5F;
// How far back a later line looks for the bet it names, and a quote for the line it quotes.
constexpr std::size_t LOOK_BACK = 64;
constexpr std::size_t QUOTE_LOOK_BACK = 256;
// How much of a line a quote is compared with.
constexpr std::size_t QUOTED_BYTES = 512;

bool starts_with_digit(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// A time of day as a chat shows it: "18:20", "8:20", "下午6:20", "18：20".
bool is_clock(std::string_view text) {
  for (const std::string_view word : {"上午", "下午", "中午", "晚上", "凌晨", "早上"}) {
    if (text.starts_with(word)) {
      text.remove_prefix(word.size());
      break;
    }
  }
  std::size_t colon = text.find(':');
  std::size_t colon_size = 1;
  if (colon == std::string_view::npos) {
    colon = text.find("：");
    colon_size = 3;
  }
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  const std::string_view hours = text.substr(0, colon);
  const std::string_view minutes = text.substr(colon + colon_size);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(hours) || minutes.size() != 2 || !digits(minutes)) return false;
  return (hours.size() == 1 ? hours[0] - '0' : (hours[0] - '0') * 10 + (hours[1] - '0')) <= 23 && minutes[0] <= '5';
}

// Words before a colon that label what follows rather than name who wrote it.
constexpr std::array<std::string_view, 16> LABELS = {"日期", "时间", "电话", "手机", "单号", "订单号", "流水号", "合计",
                                                     "共计", "总计", "小计", "备注", "地址", "微信", "期号", "金额"};

// Whether a text can be a writer's name: short, no blank, no digit first, nothing of a bet in
// it, and not a sign alone ("马:10" is a bet).
bool is_name(std::string_view text) {
  if (text.empty() || text.size() > 24 || starts_with_digit(text)) return false;
  if (text.find_first_of(" \t:=$,.~") != std::string_view::npos) return false;
  for (const std::string_view part : {"号", "各", "每", "元", "块", "¥", "：", "，", "、", "特", "取消", "改", "回复", "引用"}) {
    if (text.find(part) != std::string_view::npos) return false;
  }
  if (zodiac::zodiac_from_char(text)) return false;
  return std::find(LABELS.begin(), LABELS.end(), text) == LABELS.end();
}

// A name as its tokens show it: words, and digits at its end ("阿杰88"), nothing of a bet.
bool is_plain_name(const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  std::size_t first = 0;
  while (first < t.size() && t[first].kind == TokenKind::Punct && t[first].mark == '?') ++first;  // "🍀好运来"
  if (first == t.size() || t[first].kind != TokenKind::Word) return false;
  for (std::size_t k = first + 1; k < t.size(); ++k) {
    const bool last_digits = k + 1 == t.size() && t[k].kind == TokenKind::Number && !t[k].blank_before;
    if (t[k].kind != TokenKind::Word && !last_digits) return false;
  }
  return true;
}

// A line's text before a colon that names its writer, and what follows it; none when there is
// no such name.
std::optional<std::pair<std::string_view, std::string_view>> split_name(std::string_view line) {
  std::size_t colon = std::string_view::npos;
  std::size_t colon_size = 0;
  for (const auto& [mark, size] : {std::pair<std::string_view, std::size_t>{"：", 3}, {":", 1}}) {
    const std::size_t at = line.find(mark);
    if (at != std::string_view::npos && at < colon) {
      colon = at;
      colon_size = size;
    }
  }
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = text::trim(line.substr(0, colon));
  const std::string_view rest = text::trim(line.substr(colon + colon_size));
  if (!is_name(name)) return std::nullopt;
  return std::pair{name, rest};
}

// A line that begins a message: its writer's name and the time ("小王 18:20"), or the time alone
// (the name, if any, comes on a line of its own).
std::optional<std::string_view> header_name(std::string_view line) {
  if (is_clock(line)) return std::string_view{};
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos || !is_clock(line.substr(blank + 1))) return std::nullopt;
  const std::string_view name = text::trim(line.substr(0, blank));
  if (!is_name(name)) return std::nullopt;
  return name;
}

struct Quote {
  std::string_view name;  // whom it quotes, when it says
  std::string_view text;
};

// A reply's quote of an earlier message: "回复 小王：25号 80元", "引用 老周：鸡20", "「…」", "『…』",
// "> 25号 80元".
std::optional<Quote> quote_of(std::string_view line) {
  for (const std::string_view word : {"回复", "引用"}) {
    if (!line.starts_with(word)) continue;
    const auto named = split_name(text::trim(line.substr(word.size())));
    if (!named) return std::nullopt;
    return Quote{named->first, named->second};
  }
  if (line.starts_with(">") || line.starts_with("＞")) return Quote{{}, text::trim(line.substr(line[0] == '>' ? 1 : 3))};
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"「", "」"}, {"『", "』"}}) {
    if (!line.starts_with(open)) continue;
    std::string_view inner = line.substr(open.size());
    const std::size_t end = inner.rfind(close);
    if (end != std::string_view::npos) inner = inner.substr(0, end);
    inner = text::trim(inner);
    if (const auto named = split_name(inner)) return Quote{named->first, named->second};
    return Quote{{}, inner};
  }
  return std::nullopt;
}

// The normalised text without blanks and line feeds, as a quote is compared with what it quotes;
// with whether it was shown cut ("…").
std::pair<std::string, bool> squashed(std::string_view normalized) {
  std::string out;
  out.reserve(std::min(normalized.size(), QUOTED_BYTES));
  for (const char c : normalized) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    if (out.size() == QUOTED_BYTES) break;
    out += c;
  }
  bool cut = false;
  while (out.ends_with("...") || out.ends_with("…")) {
    out.resize(out.size() - 3);
    cut = true;
  }
  return {std::move(out), cut};
}

// A line that changes or takes back a bet written earlier.
struct Change {
  enum class Kind : std::uint8_t { None, Cancel, Amount, Adjust, Sign };
  Kind kind = Kind::None;
  std::uint8_t number = 0;              // the bet it names, or 0
  std::optional<zodiac::Zodiac> sign;   // … or the sign it names
  std::optional<zodiac::Zodiac> to;     // Sign: the sign it becomes
  money::Amount amount;                 // Amount: the new amount; Adjust: what is added or taken
  bool minus = false;                   // Adjust: taken
  [[nodiscard]] bool names_a_bet() const { return number != 0 || sign.has_value(); }
};

// "07号取消", "取消07号", "07号不要了", "鸡改成狗", "44改为60", "44号改成60元", "31号减20",
// "31号加20", and, naming nothing, "撤单", "作废", "打错了", "改成80元". Particles, marks and
// emoji around them do not count.
Change change_of(const SlipTokens& tokens) {
  std::vector<const Token*> t;
  const std::vector<Token>& all = tokens.tokens;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Token& token = all[k];
    if (token.kind == TokenKind::Punct) continue;
    if (token.kind == TokenKind::Word) {
      const std::string_view word = tokens.text_of(token);
      static constexpr std::array<std::string_view, 7> PARTICLES = {"了", "吧", "啊", "呀", "哦", "一下", "再"};
      if (std::find(PARTICLES.begin(), PARTICLES.end(), word) != PARTICLES.end()) continue;
      // "这个", "那个", "这注": 个 and 注 are words of their own to the tokens.
      if ((word == "这" || word == "那") && k + 1 < all.size() &&
          (all[k + 1].kind == TokenKind::SignUnit || all[k + 1].kind == TokenKind::Zhu)) {
        ++k;
        continue;
      }
      if (static_cast<unsigned char>(word[0]) >= 0xF0) continue;  // emoji
    }
    t.push_back(&token);
  }
  const auto kind = [&](std::size_t i, TokenKind k) { return i < t.size() && t[i]->kind == k; };
  const auto number = [&](std::size_t i) -> std::uint8_t {
    if (!kind(i, TokenKind::Number)) return 0;
    const Token& token = *t[i];
    if (token.grouped || token.fraction || token.malformed || token.lookalikes > 0 || token.signed_number) return 0;
    const std::string_view digits = tokens.text_of(token);
    if (digits.size() > 2) return 0;
    const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
    return value >= 1 && value <= 49 ? static_cast<std::uint8_t>(value) : 0;
  };
  const auto sign = [&](std::size_t i) -> std::optional<zodiac::Zodiac> {
    if (!kind(i, TokenKind::Sign)) return std::nullopt;
    return zodiac::zodiac_from_char(tokens.text_of(*t[i]));
  };
  // An amount with its unit, and nothing after it.
  const auto amount_at = [&](std::size_t i) -> std::optional<money::Amount> {
    if (!kind(i, TokenKind::Number)) return std::nullopt;
    const Token& token = *t[i];
    if (token.fraction || token.malformed || token.lookalikes > 0 || token.signed_number) return std::nullopt;
    std::size_t end = i + 1;
    if (kind(end, TokenKind::Unit)) ++end;
    if (end != t.size()) return std::nullopt;
    std::string digits(tokens.text_of(token));
    std::erase(digits, ',');
    const auto amount = read_bet_amount(digits);
    if (!amount || amount->cents() <= 0) return std::nullopt;
    return amount;
  };
  Change change;
  // The bet named first: a number (with 号) or a sign.
  std::size_t i = 0;
  const bool cancel_first = kind(0, TokenKind::Cancel);
  if (cancel_first) i = 1;
  if (const std::uint8_t n = number(i)) {
    change.number = n;
    ++i;
    if (kind(i, TokenKind::Hao)) ++i;
  } else if (const auto s = sign(i)) {
    change.sign = s;
    ++i;
  }
  if (cancel_first) {
    if (i == t.size()) change.kind = Change::Kind::Cancel;
    return change;
  }
  if (!change.names_a_bet() && i != 0) return {};
  if (kind(i, TokenKind::Cancel) && i + 1 == t.size()) {
    change.kind = Change::Kind::Cancel;
    return change;
  }
  if (kind(i, TokenKind::Amend)) {
    if (change.sign) {
      if (const auto to = sign(i + 1); to && i + 2 == t.size()) {
        change.kind = Change::Kind::Sign;
        change.to = to;
      }
      return change;
    }
    if (const auto amount = amount_at(i + 1)) {
      change.kind = Change::Kind::Amount;
      change.amount = *amount;
    }
    return change;
  }
  if (kind(i, TokenKind::Adjust) && change.number != 0) {
    if (const auto amount = amount_at(i + 1)) {
      change.kind = Change::Kind::Adjust;
      change.amount = *amount;
      change.minus = t[i]->mark == '-';
    }
  }
  return change;
}

class CopyReader {
 public:
  CopyReader(const zodiac::ZodiacMap& mapping, TicketReading& out, std::string_view normalized_text)
      : m_mapping(mapping), m_out(out), m_text(normalized_text) {
    m_messages.push_back(Message{});
  }

  void read();

 private:
  struct Message {
    std::uint32_t writer = 0;  // 0: not known
    std::uint32_t begin = 0;   // its bets
    std::uint32_t end = 0;
    bool marked = false;
  };
  struct LineRecord {
    std::string squashed;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t writer = 0;
  };
  struct Stretch {
    SignStretch stretch;
    std::uint32_t writer = 0;
  };
  struct Merged {
    CopyReader* copy;
    void operator()(std::string_view line, const SlipTokens& tokens, bool doubtful) const {
      copy->read_merged(line, tokens, doubtful);
    }
  };

  void line(std::string_view untrimmed);
  void read_merged(std::string_view line, const SlipTokens& tokens, bool doubtful);
  void begin_message(std::uint32_t writer);
  void end_message();
  void quote(const Quote& quote);
  void apply(const Change& change, std::string_view text);
  void change_bets(const std::vector<std::uint32_t>& bets, const Change& change, std::string_view text);
  void mark_above();

  std::uint32_t writer_id(std::string_view name);
  std::uint32_t writer_of(std::uint32_t bet) const { return bet < m_out.bets.size() ? m_group_writer[m_out.bets[bet].group] : 0; }
  bool same_writer(std::uint32_t a, std::uint32_t b) const { return a == 0 || b == 0 || a == b; }
  std::optional<std::uint32_t> find_bet(std::uint8_t number, std::optional<money::Amount> amount, std::uint32_t writer) const;
  std::optional<std::size_t> find_sign(zodiac::Zodiac sign, std::uint32_t writer) const;
  void mark(std::size_t begin, std::size_t end);
  void strike(std::uint32_t bet) { m_out.bets[bet].number = 0; }
  void regroup(const std::vector<std::uint32_t>& bets, const money::Amount& amount, std::string_view raw);
  void index_new_bets(std::size_t from);
  void add_stretch(const SignStretch& stretch, std::uint32_t writer);
  void finish();

  const zodiac::ZodiacMap& m_mapping;
  TicketReading& m_out;
  std::string_view m_text;
  Merged m_merged{this};
  Merger<const Merged> m_merger{m_merged, m_text};
  std::vector<std::uint32_t> m_group_writer;  // per group of the reading
  std::vector<bool> m_group_sign;             // … whether it is a sign's
  std::array<std::vector<std::uint32_t>, 50> m_by_number;  // every bet on a number, in order
  std::vector<Stretch> m_signs;
  std::vector<Message> m_messages;
  std::vector<LineRecord> m_lines;  // the last lines read, as a ring
  std::size_t m_lines_next = 0;
  std::unordered_map<std::string, std::uint32_t> m_writers;
  std::vector<std::string> m_line_names;  // names on lines of their own, after a time alone
  std::vector<std::int32_t> m_marked_of;  // per confidence: the index of its marked form
  // The bets of the current message that a quote names, and the change a line of it makes
  // without naming a bet.
  std::vector<std::uint32_t> m_quoted;
  bool m_quote_seen = false;
  Change m_unnamed;
  std::string m_unnamed_text;
  bool m_unnamed_has_bets_above = false;
  std::size_t m_previous_line_begin = 0;
  // The last line read ended in an amount without a unit: where its last bets begin.
  std::optional<std::size_t> m_cut_tail;
};

std::uint32_t CopyReader::writer_id(std::string_view name) {
  if (name.empty()) return 0;
  const auto [it, added] = m_writers.try_emplace(std::string(name), static_cast<std::uint32_t>(m_writers.size() + 1));
  return it->second;
}

void CopyReader::mark(std::size_t begin, std::size_t end) {
  std::vector<float>& table = m_out.confidences;
  for (std::size_t k = begin; k < std::min(end, m_out.bets.size()); ++k) {
    TicketReading::Bet& bet = m_out.bets[k];
    if (m_marked_of.size() < table.size()) m_marked_of.resize(table.size(), -1);
    std::int32_t& marked = m_marked_of[bet.confidence];
    if (marked < 0) {
      const float confidence = std::min(table[bet.confidence], MARKED_CONFIDENCE);
      std::size_t i = 0;
      while (i < table.size() && std::bit_cast<std::uint32_t>(table[i]) != std::bit_cast<std::uint32_t>(confidence)) ++i;
      if (i == table.size()) table.push_back(confidence);
      marked = static_cast<std::int32_t>(i);
    }
    bet.confidence = static_cast<std::uint16_t>(marked);
  }
}

std::optional<std::uint32_t> CopyReader::find_bet(std::uint8_t number, std::optional<money::Amount> amount,
                                                  std::uint32_t writer) const {
  // "39号不要了" names the bet on 39 itself before the 39 of a sign bet.
  const std::vector<std::uint32_t>& bets = m_by_number[number];
  std::optional<std::uint32_t> of_a_sign;
  std::size_t looked = 0;
  for (auto it = bets.rbegin(); it != bets.rend() && looked < LOOK_BACK; ++it, ++looked) {
    const TicketReading::Bet& bet = m_out.bets[*it];
    if (bet.number != number || !same_writer(writer, writer_of(*it))) continue;
    if (amount && m_out.groups[bet.group].amount != *amount) continue;
    if (!m_group_sign[bet.group]) return *it;
    if (!of_a_sign) of_a_sign = *it;
  }
  return of_a_sign;
}

std::optional<std::size_t> CopyReader::find_sign(zodiac::Zodiac sign, std::uint32_t writer) const {
  std::size_t looked = 0;
  for (std::size_t k = m_signs.size(); k-- > 0 && looked < LOOK_BACK; ++looked) {
    const Stretch& s = m_signs[k];
    if (s.stretch.sign != sign || !same_writer(writer, s.writer) || s.stretch.count == 0) continue;
    if (m_out.bets[s.stretch.first_bet].number == 0) continue;  // struck out already
    return k;
  }
  return std::nullopt;
}

// The bets move to a group of their own at the amount, keeping their confidences.
void CopyReader::regroup(const std::vector<std::uint32_t>& bets, const money::Amount& amount, std::string_view raw) {
  if (bets.empty()) return;
  const std::uint32_t writer = writer_of(bets.front());
  m_out.groups.push_back(TicketReading::Group{amount, keep_raw(m_out, raw)});
  m_group_writer.push_back(writer);
  m_group_sign.push_back(m_group_sign[m_out.bets[bets.front()].group]);
  const auto group = static_cast<std::uint32_t>(m_out.groups.size() - 1);
  for (const std::uint32_t bet : bets) m_out.bets[bet].group = group;
}

// A later line looks back LOOK_BACK entries at the most: no list keeps more than twice that.
template <class List>
void keep_last(List& list) {
  if (list.size() >= 2 * LOOK_BACK) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(LOOK_BACK));
}

void CopyReader::index_new_bets(std::size_t from) {
  for (std::size_t k = from; k < m_out.bets.size(); ++k) {
    const std::uint8_t number = m_out.bets[k].number;
    if (number == 0) continue;
    m_by_number[number].push_back(static_cast<std::uint32_t>(k));
    keep_last(m_by_number[number]);
  }
}

void CopyReader::add_stretch(const SignStretch& stretch, std::uint32_t writer) {
  m_signs.push_back(Stretch{stretch, writer});
  keep_last(m_signs);
}

void CopyReader::begin_message(std::uint32_t writer) {
  m_merger.flush();
  end_message();
  const auto at = static_cast<std::uint32_t>(m_out.bets.size());
  m_messages.push_back(Message{writer, at, at, false});
  m_cut_tail.reset();
}

// A change that named no bet takes the bets the message quotes, or else leaves the writer's
// message above it in doubt.
void CopyReader::end_message() {
  if (m_unnamed.kind != Change::Kind::None) {
    if (m_quote_seen && !m_quoted.empty()) {
      change_bets(m_quoted, m_unnamed, m_unnamed_text);
    } else {
      mark_above();
    }
  }
  m_quoted.clear();
  m_quote_seen = false;
  m_unnamed = {};
  m_unnamed_text.clear();
  m_unnamed_has_bets_above = false;
}

void CopyReader::mark_above() {
  Message& current = m_messages.back();
  if (m_unnamed_has_bets_above) {
    mark(current.begin, current.end);
    return;
  }
  std::size_t looked = 0;
  for (std::size_t k = m_messages.size() - 1; k-- > 0 && looked < LOOK_BACK; ++looked) {
    Message& message = m_messages[k];
    if (message.end == message.begin || !same_writer(current.writer, message.writer)) continue;
    if (!message.marked) mark(message.begin, message.end);
    message.marked = true;
    return;
  }
}

void CopyReader::change_bets(const std::vector<std::uint32_t>& bets, const Change& change, std::string_view text) {
  std::vector<std::uint32_t> standing;
  for (const std::uint32_t bet : bets) {
    if (m_out.bets[bet].number != 0) standing.push_back(bet);
  }
  if (standing.empty()) return;
  if (change.kind == Change::Kind::Cancel) {
    for (const std::uint32_t bet : standing) strike(bet);
    return;
  }
  if (change.kind == Change::Kind::Amount) {
    regroup(standing, change.amount, text);
    return;
  }
  for (const std::uint32_t bet : standing) mark(bet, bet + 1);
}

void CopyReader::apply(const Change& change, std::string_view text) {
  const std::uint32_t writer = m_messages.back().writer;
  if (!change.names_a_bet()) {
    m_unnamed = change;
    m_unnamed_text = std::string(text);
    m_unnamed_has_bets_above = m_messages.back().end > m_messages.back().begin;
    return;
  }
  // A bet the writer did not make, found under another's name: changed as the line says, but the
  // operator looks at it; a cancel of it leaves it standing, marked.
  if (change.sign) {
    auto found = find_sign(*change.sign, writer);
    const bool other = !found && writer != 0;
    if (other) found = find_sign(*change.sign, 0);
    if (!found) return;
    if (other && change.kind == Change::Kind::Cancel) {
      const SignStretch& stretch = m_signs[*found].stretch;
      mark(stretch.first_bet, stretch.first_bet + stretch.count);
      return;
    }
    const SignStretch stretch = m_signs[*found].stretch;
    const std::uint32_t stretch_writer = m_signs[*found].writer;
    std::vector<std::uint32_t> bets;
    for (std::uint32_t k = 0; k < stretch.count; ++k) bets.push_back(stretch.first_bet + k);
    if (change.kind == Change::Kind::Cancel || change.kind == Change::Kind::Amount) {
      change_bets(bets, change, text);
      if (other) mark(stretch.first_bet, stretch.first_bet + stretch.count);
      return;
    }
    if (change.kind != Change::Kind::Sign) return;
    const auto numbers = m_mapping.find(*change.to);
    if (numbers == m_mapping.end()) return;
    // The bet goes over to the other sign at its amount and confidence.
    const TicketReading::Bet old = m_out.bets[stretch.first_bet];
    for (const std::uint32_t bet : bets) strike(bet);
    const std::size_t first = m_out.bets.size();
    m_out.groups.push_back(TicketReading::Group{m_out.groups[old.group].amount, keep_raw(m_out, text)});
    m_group_writer.push_back(stretch_writer);
    m_group_sign.push_back(true);
    for (const std::uint8_t number : numbers->second) {
      m_out.bets.push_back(TicketReading::Bet{static_cast<std::uint32_t>(m_out.groups.size() - 1), old.confidence, number, false});
    }
    add_stretch(SignStretch{*change.to, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(numbers->second.size())},
                stretch_writer);
    if (other) mark(first, m_out.bets.size());
    index_new_bets(first);
    m_messages.back().end = static_cast<std::uint32_t>(m_out.bets.size());
    return;
  }
  auto found = find_bet(change.number, std::nullopt, writer);
  const bool other = !found && writer != 0;
  if (other) found = find_bet(change.number, std::nullopt, 0);
  if (!found) return;
  if (other) {
    mark(*found, *found + 1);
    if (change.kind == Change::Kind::Cancel) return;
  }
  if (change.kind == Change::Kind::Adjust) {
    const std::int64_t old = m_out.groups[m_out.bets[*found].group].amount.cents();
    const std::int64_t cents = change.minus ? old - change.amount.cents() : old + change.amount.cents();
    const auto amount = money::Amount::from_cents(cents);
    if (cents <= 0 || !amount) {
      mark(*found, *found + 1);
      return;
    }
    Change set = change;
    set.kind = Change::Kind::Amount;
    set.amount = *amount;
    change_bets({*found}, set, text);
    return;
  }
  change_bets({*found}, change, text);
}

// A quoted bet whose original stands in the copy is not booked again; the message's change lines
// may name it. One whose original is not in the copy is previewed marked.
void CopyReader::quote(const Quote& quote) {
  m_merger.flush();
  m_quote_seen = true;
  const std::uint32_t writer = quote.name.empty() ? 0 : writer_id(quote.name);
  const SlipTokens tokens = tokenize_slip_line(quote.text, false);
  const auto [text, cut] = squashed(tokens.normalized);
  // The quoted text as a line of the copy shows it, the named writer's first; a chat whose names
  // the reader did not see still shows the text once.
  const std::size_t count = std::min(m_lines.size(), QUOTE_LOOK_BACK);
  for (const bool any_writer : {false, true}) {
    if (text.empty() || (any_writer && writer == 0)) break;
    for (std::size_t back = 1; back <= count; ++back) {
      const LineRecord& line = m_lines[(m_lines_next + m_lines.size() - back) % m_lines.size()];
      if ((!any_writer && !same_writer(writer, line.writer)) || line.end == line.begin) continue;
      if (cut ? !line.squashed.starts_with(text) : line.squashed != text) continue;
      for (std::uint32_t k = line.begin; k < line.end; ++k) {
        if (m_out.bets[k].number != 0) m_quoted.push_back(k);
      }
      return;
    }
  }
  // Not found as written: the quote's bets, each against the bets that stand.
  TicketReading quoted;
  LineReader reader(tokens, quote.text, m_mapping, quoted, 0);
  reader.read();
  std::vector<std::uint32_t> originals;
  bool all_found = true;
  for (const TicketReading::Bet& bet : quoted.bets) {
    if (bet.number == 0) continue;
    const auto found = find_bet(bet.number, quoted.groups[bet.group].amount, writer);
    if (!found) {
      all_found = false;
      break;
    }
    originals.push_back(*found);
  }
  if (all_found) {
    m_quoted.insert(m_quoted.end(), originals.begin(), originals.end());
    return;
  }
  // Booked as read, marked: the operator decides.
  const std::size_t first = m_out.bets.size();
  const auto group_base = static_cast<std::uint32_t>(m_out.groups.size());
  for (const TicketReading::Group& group : quoted.groups) {
    m_out.groups.push_back(TicketReading::Group{group.amount, m_out.texts.keep(group.raw, false)});
    m_group_writer.push_back(writer);
    m_group_sign.push_back(false);
  }
  for (const TicketReading::Bet& bet : quoted.bets) {
    if (bet.number == 0) continue;
    const float confidence = quoted.confidences[bet.confidence];
    std::size_t slot = 0;
    std::vector<float>& table = m_out.confidences;
    while (slot < table.size() && std::bit_cast<std::uint32_t>(table[slot]) != std::bit_cast<std::uint32_t>(confidence)) ++slot;
    if (slot == table.size()) table.push_back(confidence);
    m_out.bets.push_back(TicketReading::Bet{group_base + bet.group, static_cast<std::uint16_t>(slot), bet.number, bet.first});
  }
  mark(first, m_out.bets.size());
  index_new_bets(first);
  m_messages.back().end = static_cast<std::uint32_t>(m_out.bets.size());
}

void CopyReader::read_merged(std::string_view line, const SlipTokens& tokens, bool doubtful) {
  Message& message = m_messages.back();
  // A line right after one that ended in an amount without a unit, that begins with digits no bet
  // begins with ("16号3" then "0元"): the OCR cut the amount; the bet above is in doubt and the
  // digits are no bet.
  std::size_t from = 0;
  const std::vector<Token>& t = tokens.tokens;
  // ".5万" and ",000" go on with the digits above them too.
  const std::size_t at = !t.empty() && is_mark(t, 0, ".,") && is_kind(t, 1, TokenKind::Number) && !t[1].blank_before ? 1 : 0;
  if (m_cut_tail && at < t.size() && t[at].kind == TokenKind::Number) {
    const bool unit = at + 1 < t.size() && !t[at + 1].blank_before &&
                      (t[at + 1].kind == TokenKind::Unit || t[at + 1].kind == TokenKind::Currency ||
                       t[at + 1].kind == TokenKind::Multiplier || t[at + 1].kind == TokenKind::SignUnit);
    const std::string_view digits = tokens.text_of(t[at]);
    const bool alone = at + 1 == t.size() || t[at + 1].blank_before || t[at + 1].kind == TokenKind::Punct ||
                       t[at + 1].kind == TokenKind::Separator;
    const bool no_number = at == 1 || (alone && (t[at].grouped || t[at].fraction || digits.size() > 2 ||
                                                 digits.find_first_not_of('0') == std::string_view::npos));
    if (unit || no_number) {
      mark(*m_cut_tail, message.end);
      from = at + (unit ? 2 : 1);
    }
  }
  m_cut_tail.reset();
  const std::size_t begin = m_out.bets.size();
  LineReader reader(tokens, line, m_mapping, m_out, m_previous_line_begin);
  reader.read(from);
  m_previous_line_begin = std::min(reader.line_begin(), m_out.bets.size());
  while (m_group_writer.size() < m_out.groups.size()) m_group_writer.push_back(message.writer);
  m_group_sign.resize(m_out.groups.size(), false);
  for (const SignStretch& stretch : reader.signs()) {
    add_stretch(stretch, message.writer);
    if (stretch.count > 0 && stretch.first_bet < m_out.bets.size()) m_group_sign[m_out.bets[stretch.first_bet].group] = true;
  }
  for (const auto& [mark_begin, mark_end] : reader.marks()) mark(mark_begin, mark_end);
  if (doubtful) mark(begin, m_out.bets.size());
  index_new_bets(begin);
  message.end = static_cast<std::uint32_t>(m_out.bets.size());
  if (reader.ends_in_bare_amount()) m_cut_tail = reader.last_group_first();
  // Kept for the quotes that may follow.
  if (m_out.bets.size() > begin) {
    LineRecord record{squashed(tokens.normalized).first, static_cast<std::uint32_t>(begin),
                      static_cast<std::uint32_t>(m_out.bets.size()), message.writer};
    if (m_lines.size() < QUOTE_LOOK_BACK) {
      m_lines.push_back(std::move(record));
      m_lines_next = m_lines.size() % QUOTE_LOOK_BACK;
    } else {
      m_lines[m_lines_next] = std::move(record);
      m_lines_next = (m_lines_next + 1) % QUOTE_LOOK_BACK;
    }
  }
}

void CopyReader::line(std::string_view untrimmed) {
  const std::string_view line = text::trim(untrimmed);
  if (line.empty()) {
    m_merger.push(line);
    m_cut_tail.reset();
    return;
  }
  if (const auto name = header_name(line)) {
    begin_message(writer_id(*name));
    return;
  }
  if (!m_line_names.empty() && std::find(m_line_names.begin(), m_line_names.end(), line) != m_line_names.end()) {
    begin_message(writer_id(line));
    return;
  }
  if (const auto quoted = quote_of(line)) {
    quote(*quoted);
    return;
  }
  std::string_view body = line;
  if (const auto named = split_name(line)) {
    begin_message(writer_id(named->first));
    body = named->second;
    if (body.empty()) return;
    if (const auto quoted = quote_of(body)) {
      quote(*quoted);
      return;
    }
  }
  const SlipTokens tokens = tokenize_slip_line(body, false);
  if (const Change change = change_of(tokens); change.kind != Change::Kind::None) {
    m_merger.flush();
    m_cut_tail.reset();
    apply(change, body);
    return;
  }
  m_merger.push(body, tokens);
}

void CopyReader::read() {
  const std::string_view normalized_text = m_text;
  // Names on lines of their own come right after a time alone: a chat that shows each message's
  // writer above it.
  // Once a chat shows names so, a name-like line that comes back is a name too ("阿虎" above each
  // of their messages, with no time above some).
  const auto name_like = [](std::string_view line) { return is_name(line) && is_plain_name(tokenize_slip_line(line, false)); };
  bool after_clock = false;
  for_each_line(normalized_text, [&](std::string_view untrimmed) {
    const std::string_view line = text::trim(untrimmed);
    if (line.empty()) return;
    if (after_clock && m_line_names.size() < LOOK_BACK && name_like(line) &&
        std::find(m_line_names.begin(), m_line_names.end(), line) == m_line_names.end()) {
      m_line_names.emplace_back(line);
    }
    after_clock = is_clock(line);
  });
  if (!m_line_names.empty()) {
    std::vector<std::pair<std::string_view, unsigned>> lone;  // name-like lines of their own, counted
    for_each_line(normalized_text, [&](std::string_view untrimmed) {
      const std::string_view line = text::trim(untrimmed);
      if (line.empty() || line.size() > 12 || !name_like(line)) return;
      auto it = std::find_if(lone.begin(), lone.end(), [&](const auto& seen) { return seen.first == line; });
      if (it != lone.end()) {
        ++it->second;
      } else if (lone.size() < LOOK_BACK) {
        lone.emplace_back(line, 1);
      }
    });
    for (const auto& [line, seen] : lone) {
      if (seen >= 2 && std::find(m_line_names.begin(), m_line_names.end(), line) == m_line_names.end()) {
        m_line_names.emplace_back(line);
      }
    }
  }
  for_each_line(normalized_text, [&](std::string_view untrimmed) { line(untrimmed); });
  m_merger.flush();
  end_message();
  finish();
}

// The struck-out bets leave the list; each group's first bet that stands carries its text.
void CopyReader::finish() {
  std::vector<TicketReading::Bet>& bets = m_out.bets;
  std::vector<bool> seen(m_out.groups.size(), false);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < bets.size(); ++k) {
    if (bets[k].number == 0) continue;
    TicketReading::Bet bet = bets[k];
    bet.first = !seen[bet.group];
    seen[bet.group] = true;
    bets[kept++] = bet;
  }
  bets.resize(kept);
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
  auto each = [&](std::string_view line, const SlipTokens&, bool) { merged.emplace_back(line); };
  Merger<decltype(each)> merger(each, normalized_text);
  for_each_line(normalized_text, [&](std::string_view line) { merger.push(line); });
  merger.flush();
  return merged;
}

std::vector<SlipFormExamples> slip_form_examples() {
  std::vector<SlipFormExamples> rows;
  for (const SlipForm& form : SLIP_FORMS) rows.push_back(SlipFormExamples{form.name, form.examples});
  return rows;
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

TicketReading read_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  TicketReading reading;
  const std::string normalized = normalize_recognized_text(text);
  CopyReader(mapping, reading, normalized).read();
  return reading;
}

std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  return items_of(read_ticket_text(text, mapping));
}

}  // namespace kestrova::ocr
