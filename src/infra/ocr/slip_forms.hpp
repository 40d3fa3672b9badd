// The line forms of a slip: the table of forms (`SLIP_FORMS` in slip_forms.cpp), each with its
// reader, what may follow its amount, its part in a run broken over lines and its examples, and
// the reader of one line's tokens through it, left to right, every form reading its amount with
// one amount reader. What no form reads drops alone; a reading with something around it left
// unread is marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

// What parts the numbers of a run: "-", ".", "/", ",", "、", and "~" or 到 for a range.
constexpr std::string_view RUN_MARKS = "-./,~\x01";
// What parts the signs of a run.
constexpr std::string_view SIGN_RUN_MARKS = ",./\x01";
// What may stand between a number or sign and its amount.
constexpr std::string_view BET_MARKS = ":=/-";

// What an amount carries besides its digits.
struct Marks {
  bool prefix = false;  // a currency sign before the amount
  bool suffix = false;  // a unit or currency sign after it
  bool comma = false;   // thousands separators in it
  bool multiplied = false;  // 万, 千, 百 or k after it: an amount as plainly as a unit makes it
  unsigned lookalikes = 0;
};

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
  bool doubtful = false;      // read, but another reading is as likely: marked
};

// The numbers of one sign in a sign bet or run: bets [first_bet, first_bet + count).
struct SignStretch {
  zodiac::Zodiac sign{};
  std::uint32_t first_bet = 0;
  std::uint32_t count = 0;
};

// What a form's line is to the lines around it when a slip breaks a run of numbers over lines.
enum class RunPart : std::uint8_t {
  None,
  Continues,  // numbers alone: the run goes on on the next line
  Closes,     // numbers, if any, then the each-word and amount: the run of the lines above ends here
};

// The part the form's row gives it in a run broken over lines.
[[nodiscard]] RunPart run_part_of(Form form);

// The table's examples, a row for each form.
[[nodiscard]] std::vector<SlipExamples> slip_form_examples();

// A total or a count a line states ("合计90", "共3注30元", "(2注)"): of the bets of its line, or
// else of the message above it.
struct SlipTotal {
  std::optional<money::Amount> money;
  std::optional<unsigned> count;
  bool bare = false;  // one number and no unit ("共计15"): a sum or a count
};

// What a line that gave no bet names, for the bets above it that it may be about ("15号删掉",
// "猴换鼠", "不是20是50"): its numbers (as a bet's number or amount) and signs, the first few.
struct Named {
  static constexpr std::size_t MOST = 8;
  std::vector<unsigned> values;
  std::vector<zodiac::Zodiac> signs;
};

// The reader of one line's tokens through the table of forms, its bets added to `out`.
class LineReader {
 public:
  LineReader(const SlipTokens& tokens, std::string_view source, const zodiac::ZodiacMap& mapping, TicketReading& out,
             std::size_t previous_line_begin);

  // Reads the line's tokens from `from` on.
  void read(std::size_t from = 0);
  // Where this line's items begin in the list, once read.
  [[nodiscard]] std::size_t line_begin() const { return m_line_begin; }
  // The ranges of bets whose reading is not whole, to be marked.
  [[nodiscard]] const std::vector<std::pair<std::size_t, std::size_t>>& marks() const { return m_marks; }
  // The sign bets the line gave, each sign's numbers a stretch of bets.
  [[nodiscard]] std::vector<SignStretch>& signs() { return m_signs; }
  // The parts of the line (parted by its line feeds, from 0) that gave no bet but hold a bet's
  // marks: 号 (after a number or what the reader could not read as one), a unit after a number,
  // an each-word, a sign, a sign's emoji, a bet the forms refused.
  [[nodiscard]] const std::vector<std::uint32_t>& unread_parts() const { return m_unread_parts; }
  // Whether a word the reader does not know stands on the line; what it names; its totals.
  [[nodiscard]] bool unknown_words() const { return m_any_unknown; }
  [[nodiscard]] const Named& named() const { return m_named; }
  // The bets a cancel on the line struck of its own ("12号 20 作废"), number and amount: they may
  // be the bets above, said again to strike them.
  [[nodiscard]] const std::vector<std::pair<std::uint8_t, money::Amount>>& struck() const { return m_struck; }
  [[nodiscard]] const std::vector<SlipTotal>& totals() const { return m_totals; }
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
  Reading per_bet_run(std::size_t i, std::size_t chain_end, Form form = Form::NumberRun) const;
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
  void end_part();
  void apply_amend();
  void dropped(std::size_t i);
  bool lookalike_in_run(std::size_t i) const;
  bool names_in_brackets(std::size_t i) const;
  bool unplaced_before_amount(std::size_t i) const;
  bool sign_word_before_amount(std::size_t i) const;
  // Whether the word at `i` holds a sign with an amount after it that ends the line, or in numerals at
  // the word's end.
  bool sign_word_with_amount(std::size_t i) const;
  bool number_amount_pairs(std::size_t begin, std::size_t end) const;
  bool apart_from_words(std::size_t i) const;
  // Whether the number at `i` comes right after a word that makes it a day of the month, an hour
  // or an ordinal as well ("明天12号", "下午3", "第3").
  bool day_or_hour_before(std::size_t i) const;
  // Whether an amount's digits or currency sign come right after token `i`.
  bool amount_after(std::size_t i) const;
  // Whether the figure at `i` comes after a bet's number that no form read, one or two marks
  // between them that no form takes ("12#50", "12=>50").
  bool bet_number_marked_before(std::size_t i) const;
  // Whether a number or a sign follows token `i` before the segment ends.
  bool bet_follows(std::size_t i) const;
  bool beside_its_sign(std::size_t i) const;
  // Whether token `i` is a sign's emoji beside its sign, which stands in no bet's way.
  bool own_emoji(std::size_t i) const { return is_mark(m_t, i, {&EMOJI_SIGN_MARK, 1}) && beside_its_sign(i); }
  void judge_dropped(bool forgiven = false);
  void judge_words(std::size_t begin, std::size_t end);
  void name(std::size_t i);
  void total_of(const Reading& reading);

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
  bool m_segment_cancelled = false;  // … by a cancel, not as a bet this ledger does not keep
  bool m_segment_unread = false;
  std::optional<std::size_t> m_amend_from;
  // The tokens dropped alone since the last reading, judged together ("时间", "下注" are words
  // the tokens cut in two).
  std::optional<std::size_t> m_drop_first;
  std::size_t m_drop_last = 0;
  bool m_segment_marks = false;  // a bet's marks no form read
  bool m_part_marks = false;
  bool m_part_list = false;  // numbers alone that no each-word closed, beside the part's bets
  std::size_t m_part_numbers_alone = 0;  // bet numbers read as a list, or that no form read
  bool m_part_odd_digits = false;        // digits no form read that no bet number can be
  bool m_part_digits = false;            // digits no form read
  bool m_part_change = false;            // a word that changes an amount ("改成", "加")
  std::optional<bool> m_line_bet_marks;  // whether the line holds 号 or a sign, once asked
  bool m_part_unknown = false;
  bool m_any_unknown = false;
  std::vector<std::pair<std::uint8_t, money::Amount>> m_struck;
  std::uint32_t m_part = 0;
  std::size_t m_part_begin = 0;
  std::vector<std::uint32_t> m_unread_parts;
  Named m_named;
  std::vector<zodiac::Zodiac> m_token_signs;  // the part's signs named by sign tokens, and inside words
  std::vector<zodiac::Zodiac> m_word_signs;
  std::vector<SlipTotal> m_totals;
  std::vector<std::pair<std::size_t, std::size_t>> m_marks;
  std::vector<SignStretch> m_signs;
  std::size_t m_last_amount_end = 0;
  std::size_t m_last_group_first = 0;
  bool m_last_bare_amount = false;
};

// The table of slip forms: what each reads, what may follow its amount, its part in a run broken
// over lines, and its examples with what each gives ("1 2@10.00": 1 and 2 at 10.00; a sign
// stands for its numbers; empty: no bet). The forms are tried in this order at each token; the

}  // namespace kestrova::ocr
