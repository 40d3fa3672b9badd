// The words of a slip the reader knows, one table, each word with what it does: the words the
// tokens cut out of a line wherever they stand (each-words, units, totals, cancels, …), those
// that are words of the slip only right after digits ("3千", "4头"), and those the copy knows as
// whole words (particles, labels, the words around a time or a date, the words of a quote).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

// What a word does.
enum class WordUse : std::uint8_t {
  Token,        // a token of its own kind, wherever it stands
  AfterDigits,  // a token of its own kind right after digits; elsewhere a letter of a word ("千千", "老头")
  Particle,     // changes nothing on a line that changes a bet ("了", "吧", "一下")
  Label,        // what follows it after a colon is no writer's name ("电话", "单号", "合计")
  ClockWord,    // the part of the day before a time ("下午3:30")
  Weekday,      // a day of the week beside a date ("周五 11-20")
  DateLabel,    // a month and a day after it are a date ("日期 3/14")
  QuoteWord,    // begins a reply's quote ("回复 小王：…")
};

struct SlipWord {
  std::string_view text;
  WordUse use;
  TokenKind kind = TokenKind::Word;  // Token and AfterDigits: the token it is
  char mark = 0;                     // … and its mark
};

// The token word that begins at `pos` of the normalised line, the longest where one begins
// another; with `after_digits`, the words that are words of the slip right after digits too.
[[nodiscard]] const SlipWord* token_word_at(std::string_view text, std::size_t pos, bool after_digits);

// Whether `text` is one known word of `use`.
[[nodiscard]] bool is_word(std::string_view text, WordUse use);

// Whether `text` ends with a known word of `use`.
[[nodiscard]] bool ends_with_word(std::string_view text, WordUse use);

// Whether `text` begins with a known word of `use`: its length, or 0.
[[nodiscard]] std::size_t word_prefix(std::string_view text, WordUse use);

// The table's examples, a row for each use of a word: what a line holding such words gives.
[[nodiscard]] std::vector<SlipExamples> slip_word_examples();

}  // namespace kestrova::ocr
