// The words of a slip the reader knows, one table, each word with what it does: the words the
// tokens cut out of a line wherever they stand (each-words, units, totals, cancels, …), those
// that are words of the slip only right after digits ("3千", "4头"), and those the copy knows as
// whole words (particles, labels, the words around a time or a date, the words of a quote).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

// What a word does.
enum class WordUse : std::uint8_t {
  Token,        // a token of its own kind, wherever it stands
  AfterDigits,  // a token of its own kind right after digits; elsewhere a letter of a word ("千千", "老头")
  BeforeAmount, // a token of its own kind right before an amount ("都20"); elsewhere a word ("都取消")
  Particle,     // changes nothing, on a bet line or one that changes a bet ("了", "吧", "一下")
  Filler,       // … the courtesies of a chat and the words around its bets ("帮我", "谢谢", "还有")
  Person,       // … the people of a chat, who may be its writers too ("老板", "我")
  Buy,          // … asking to buy, more or again: the bets are new ones ("再来个", "还买", "要")
  Time,         // … the time, and which draw the bets are for ("今晚", "明天", "这期", "第一次")
  Payment,      // … money owed or paid for the bets ("先欠着", "明天转你"); a line of it gives no bet
  Hope,         // … hopes of a win ("希望中", "中了请你吃饭", "听说很旺"); a line of it gives no bet
  Ack,          // … an answer that the bets were taken ("收到", "已记"), or a question whether they are
                // right ("对吗"): bets with it say them again
  NoBet,        // a line with it that gives no bet is none: a draw that came ("上期开6狗"), money paid
  UnkeptWord,   // a bet this ledger does not keep, as a whole word after fillers ("买大 1000", "单 500")
  Label,        // what follows it after a colon is no writer's name ("电话", "单号", "合计")
  ClockWord,    // the part of the day before a time ("下午3:30")
  Weekday,      // a day of the week beside a date ("周五 11-20")
  DateLabel,    // a month and a day after it are a date ("日期 3/14")
  QuoteWord,    // begins a reply's quote ("回复 小王：…")
  Confirm,      // begins the bets said again ("确认一下：19号50"): they book nothing that stands
  All,          // every bet of the message above, before a cancel ("全部取消")
  Redo,         // starting again: the bets beside or below it are new, those above may be struck
                // ("重新来 15号30", "作废重下")
  BackRef,      // before an amount a change names: the bet written just before at it ("刚才的30改成50")
  Swap,         // between two numbers: the bet on the first moves to the second ("16换26"); elsewhere
                // a word the reader does not know ("猴换鼠")
  PointsBack,   // points back at the bets above: a line of it that gives none says what becomes of
                // them, or that more are meant ("上面的都翻倍", "也一样", "同上"); it is listed unread
  Above,        // … the bets above, on a line listed unread that says what becomes of bets ("以上每个
                // 号20"); a chat's own lines begin with it too ("以上为历史消息")
  AmountLabel,  // the label of an amount before its figure ("金额：50"), a bet's mark
  BeforeNumber, // right before digits, makes them a day of the month, an hour or an ordinal as
                // much as a bet's number ("明天12号", "第3"); so do the part of a day and a weekday
                // ("下午3", "周三12号"): a bet read from them is marked
  And,          // joins two bets ("还有", "以及"): between 号 and a figure, the figure may be a number
                // as much as the amount ("12号 还有 20"): the bet is marked
  Unclear,      // says the screenshot or the writing is cut or unclear ("看不清", "截图到这里"): on a
                // line that gives no bet, the bets of the message above it are in doubt
};

struct SlipWord {
  std::string_view text;
  WordUse use;
  TokenKind kind = TokenKind::Word;  // Token, AfterDigits and BeforeAmount: the token it is
  char mark = 0;                     // … and its mark
};

// The token word that begins at `pos` of the normalised line, the longest where one begins
// another; with `after_digits`, the words that are words of the slip right after digits too;
// those that are words of the slip before an amount where one follows.
[[nodiscard]] const SlipWord* token_word_at(std::string_view text, std::size_t pos, bool after_digits);

// Whether `text` is wholly words that change nothing on a bet line (particles, fillers, labels,
// the words of a time, a date or a quote), with marks, blanks, emoji and digits between them
// (the digits are the caller's to judge).
[[nodiscard]] bool known_words(std::string_view text);

// Whether `text` holds talk that is no bet: of a draw that came, money paid or owed, a hope
// ("上期开6狗", "转你的是50块", "希望12号中"); a line of it that gives no bet names none. Words of
// one character ("转", "旺") are too often the letters of others to say so.
[[nodiscard]] bool talk_of_no_bet(std::string_view text);

// Whether `text` is known words that end in a bet this ledger does not keep ("大", "买大"): the
// segment gives no bet, and names none.
[[nodiscard]] bool unkept_words(std::string_view text);

// Whether `text` is one known word of `use`.
[[nodiscard]] bool is_word(std::string_view text, WordUse use);

// Whether `text` holds a known word of `use` anywhere.
[[nodiscard]] bool holds_word(std::string_view text, WordUse use);

// Whether `text` ends with a known word of `use`.
[[nodiscard]] bool ends_with_word(std::string_view text, WordUse use);

// Whether `text` begins with a known word of `use`: its length, or 0.
[[nodiscard]] std::size_t word_prefix(std::string_view text, WordUse use);

// The character a traditional one stands for in the slip's words ("龍" is "龙", "號" is "号"), both
// three bytes long; any other character is itself.
[[nodiscard]] char32_t simplified(char32_t c);

// Chinese numerals: whether `c` is one (零 〇 一 … 九 两 十 百 千 万 廿 卅, and the forms of a
// receipt, 壹 … 玖 拾 佰 仟), and the number a run of them writes ("二十五" 25, "两百" 200, "一千五"
// 1500, "一百零五" 105), or none when the run writes no number ("百", "十百", "一二").
[[nodiscard]] bool is_numeral(char32_t c);
// Whether `c` writes a digit as a numeral does (一 … 九, 零, 〇, 两), or as 幺 does when a number is
// said digit by digit ("幺八" for 18).
[[nodiscard]] bool is_digit_numeral(char32_t c);
[[nodiscard]] std::optional<std::uint64_t> numeral_value(std::string_view text);

// The table's examples, a row for each use of a word: what a line holding such words gives.
[[nodiscard]] std::vector<SlipExamples> slip_word_examples();

}  // namespace kestrova::ocr
