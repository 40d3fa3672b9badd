// The tokens of a recognised slip line: one pass over the line in its normalised form (NFKC,
// full-width marks made ASCII), each token with its offsets into that form and into the text as
// received. The slip forms (slip_forms.cpp) read these tokens and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/zodiac.hpp"

namespace kestrova::ocr {

enum class TokenKind : std::uint8_t {
  Number,      // digits, look-alike letters among them, with a fraction or thousands groups
  Separator,   // a line feed (unless lines join), carriage return, ";" or "|": bets never span it
  Join,        // the line feed between the lines of a merged run: a blank between its numbers
  Punct,       // one mark: - . / , : = ~ ( ) 、 and any other; `mark` holds it ('?' for others)
  Currency,    // ¥ or $
  Unit,        // 元 块 米
  SignUnit,    // 个 蚊, units of a sign bet
  Multiplier,  // 万, or w right after digits (mark 'w'); 千 or k right after digits ('k'); 百 right after digits ('h')
  Sign,        // a zodiac sign that begins a word
  Each,        // 各 每 各号 各买 每个 每注 都是, 都 or 全部 before an amount: each number or sign before it takes the amount after it
  Hao,         // 号
  Zhu,         // 注, the count of bets
  Total,       // 共 共计 合计 总计 小计
  Cancel,      // 取消 作废 撤销 撤单 打错 发错 不要
  Adjust,      // 加 再加 减: a later line's change of an amount (mark '+' or '-')
  Amend,       // 改成 改为 换成
  Special,     // 特 特码 before a sign
  Xiao,        // 肖 after a sign
  Unkept,      // 平特 平码 尾数 头数 二中二 三中三, 尾 or 头 right after digits: bets this ledger does not keep
  Range,       // 到 至 between two numbers
  Clock,       // 点 时 分 秒
  Calendar,    // 年 月 日
  LineNo,      // ① and its kin
  Word,        // anything else: names, notes, greetings
};

// The mark of a Punct token that stands for "、", and of one that is a sign's emoji ("🐲"); of an
// Each token that says all numbers above share the amount ("都是").
inline constexpr char DUN_MARK = '\x01';
inline constexpr char EMOJI_SIGN_MARK = '\x02';
inline constexpr char ALL_ABOVE = 'a';
// The mark of an Amend token that may swap one bet for another as well ("换成").
inline constexpr char SWAP_MARK = 's';
// The mark of an Unkept token that makes the digits right before it that bet's ("3尾", "4头").
inline constexpr char OF_DIGITS_MARK = 'd';

// 20 bytes: a long line has a token for every few bytes, and all of them are kept at once.
struct Token {
  TokenKind kind = TokenKind::Word;
  char mark = 0;  // Punct: the mark; Separator: the character
  // Number only: look-alike letters in it, and whether it holds a "," or a "." (then it is no
  // bet number), or is malformed (a broken fraction or grouping, an exponent).
  std::uint8_t lookalikes = 0;
  bool blank_before : 1 = false;  // white space right before it
  bool grouped : 1 = false;
  bool fraction : 1 = false;
  bool malformed : 1 = false;
  bool signed_number : 1 = false;  // a "+" or "-" right before it, after a blank or the start
  std::uint32_t begin = 0;         // in the normalised text
  std::uint32_t end = 0;
  std::uint32_t source_begin = 0;  // in the text as received
  std::uint32_t source_end = 0;
};
static_assert(sizeof(Token) == 20);

struct SlipTokens {
  std::string normalized;
  std::vector<Token> tokens;

  [[nodiscard]] std::string_view text_of(const Token& token) const {
    return std::string_view(normalized).substr(token.begin, token.end - token.begin);
  }
};

// The tokens of `line` in one pass. With `lines_join`, line feeds are Join tokens, else
// Separators. A line longer than 4 GiB is not cut into tokens (nothing that long is received).
[[nodiscard]] SlipTokens tokenize_slip_line(std::string_view line, bool lines_join);

// Whether `c` is a letter of any script: what a word of a line is made of.
[[nodiscard]] bool is_letter(char32_t c);

// The sign an emoji of the twelve pictures ("🐲", "🐴"), or none: a mark of a bet that the reader
// does not read as the sign, as a picture may stand for something else.
[[nodiscard]] std::optional<zodiac::Zodiac> sign_of_emoji(char32_t c);

// The digits of a Number token with its look-alike letters read as digits ("l2" is "12").
[[nodiscard]] std::string number_digits(std::string_view token_text);

// Where an amount's tokens end at `at`, the words that say it is the amount of each one ("10元/注",
// "5元/个", "10块一个", "5元一注"): the token after them; 0 where there are none. `t` is `tokens`'
// tokens, or the same tokens parted otherwise.
[[nodiscard]] std::size_t each_one_end(const SlipTokens& tokens, const std::vector<Token>& t, std::size_t at);

// Whether token `i` is there and of `kind`; whether it is one of the marks `marks`.
[[nodiscard]] inline bool is_kind(const std::vector<Token>& t, std::size_t i, TokenKind kind) {
  return i < t.size() && t[i].kind == kind;
}
[[nodiscard]] inline bool is_mark(const std::vector<Token>& t, std::size_t i, std::string_view marks) {
  return i < t.size() && t[i].kind == TokenKind::Punct && marks.find(t[i].mark) != std::string_view::npos;
}

}  // namespace kestrova::ocr
