// The tokens of a recognised line: their offsets into the text as received, and the signs told
// from other characters.
#include "infra/ocr/slip_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "infra/ocr/parser.hpp"

namespace kestrova::ocr {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

// Every token's offsets into the text as received are those the search text itself gives for
// its offsets into the normalised form: a signed number's from its sign on.
TEST(SlipTokens, SourceOffsetsAreThoseOfTheSearchText) {
  const std::vector<std::string> lines = {
      "１２　５０，１３　２０",                  // full-width digits, blanks and commas
      "①12 50 ⑵马10 ㈠",                       // enclosed numbers, one that NFKC makes several characters
      "e\xcc\x81 12=50 \xef\xbc\x8b" "5",        // a combining mark, a full-width plus
      "\xff" "12 50\xfe 13",                     // bytes that are no UTF-8
      "+12 -5 x+3 ＋７ −8",                      // signed numbers, after blanks and not
      "鼠、牛各１０元；马１０ 12 50",            // signs, units, marks
      repeated("１２ ５０，①马１０ +3 ", 2000),  // thousands of changes on one line
      repeated("1,", 5000),                      // a token for every byte
      "",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    for (const bool join : {false, true}) {
      const SlipTokens tokens = tokenize_slip_line(line, join);
      const SearchText search = normalize_for_search(line);
      ASSERT_EQ(tokens.normalized, search.text);
      std::size_t checked = 0;
      for (const Token& token : tokens.tokens) {
        const std::size_t begin = token.signed_number ? token.begin - 1 : token.begin;
        ASSERT_EQ(token.source_begin, search.source_offset(begin, false)) << "token at " << token.begin;
        ASSERT_EQ(token.source_end, search.source_offset(token.end, true)) << "token at " << token.begin;
        ++checked;
      }
      EXPECT_EQ(checked, tokens.tokens.size());
    }
  }
  // The list that outgrew its first room holds every token.
  EXPECT_EQ(tokenize_slip_line(repeated("1,", 5000), false).tokens.size(), 10000U);
}

// The twelve signs, and only they, are Sign tokens; a character that shares a sign's slot in
// the lookup ("骁" beside "马", "鼵" beside "鼠") is a word's letter.
TEST(SlipTokens, SignsAreTheTwelveCharactersAlone) {
  struct Case {
    std::string line;
    std::vector<TokenKind> kinds;
  };
  using enum TokenKind;
  const std::vector<Case> cases = {
      {"鼠牛虎兔龙蛇马羊猴鸡狗猪", std::vector<TokenKind>(12, Sign)},
      {"马10", {Sign, Number}},
      {"骁10", {Word, Number}},
      {"鼵 10", {Word, Number}},
      {"馬10", {Sign, Number}},  // the traditional forms are the signs
      {"騎10", {Word, Number}},
      {"马云10", {Word, Number}},
      {"张马 10", {Word, Number}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<TokenKind> kinds;
    for (const Token& token : tokenize_slip_line(c.line, false).tokens) kinds.push_back(token.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

// Numerals and traditional characters are read as the digits and the simplified characters they
// stand for; each token's text as received is what the writer wrote.
TEST(SlipTokens, WrittenNumbersReadAsDigitsAndKeepTheirText) {
  struct Case {
    std::string line;
    std::string normalized;
    std::vector<std::string> received;  // per token
  };
  const std::vector<Case> cases = {
      {"二十五号八十块", "25号80块", {"二十五", "号", "八十", "块"}},
      {"１２號 两百元", "12号 200元", {"１２", "號", "两百", "元"}},
      {"龍 一千五", "龙 1500", {"龍", "一千五"}},
      {"⑦号 20", "7号 20", {"⑦", "号", "20"}},
      {"五号 十块", "5号 10块", {"五", "号", "十", "块"}},
      {"1⃣️7⃣️号 50", "17号 50", {"1⃣️7⃣️", "号", "50"}},
      {"已收到 各位", "已收到 各位", {"已收到", "各位"}},
      {"① 12 50", "1 12 50", {"①", "12", "50"}},
      {"三哥 周一 一共 二中二", "三哥 周一 一共 二中二", {"三哥", "周一", "一共", "二中二"}},
      {"狗三十猪二十", "狗30猪20", {"狗", "三十", "猪", "二十"}},
      {"五马 三羊", "五马 三羊", {"五马", "三羊"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const SlipTokens tokens = tokenize_slip_line(c.line, false);
    EXPECT_EQ(tokens.normalized, c.normalized);
    std::vector<std::string> received;
    for (const Token& token : tokens.tokens) {
      received.push_back(c.line.substr(token.source_begin, token.source_end - token.source_begin));
    }
    EXPECT_EQ(received, c.received);
  }
}

}  // namespace
}  // namespace kestrova::ocr
