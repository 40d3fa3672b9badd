// The zodiac bet-line parser and the rules of recognised text it shares with the slip reader
// (segments, their normalisation, amounts): tables of recognised text and what must (or must
// not) come out of it.
#include "infra/ocr/parser.hpp"
#include "infra/ocr/regex.hpp"
#include "infra/ocr/zodiac_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::ocr {
namespace {

using zodiac::Zodiac;

struct Want {
  Zodiac sign;
  std::string amount;
  std::string raw;
  float confidence;
};

struct ParseCase {
  std::string name;
  std::string input;
  std::vector<Want> want;
};

void expect_items(const std::vector<ZodiacBetItem>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(got[i].sign, want[i].sign);
    EXPECT_EQ(got[i].amount.to_string(), want[i].amount);
    EXPECT_EQ(got[i].raw, want[i].raw);
    EXPECT_FLOAT_EQ(got[i].confidence, want[i].confidence);
  }
}

TEST(ZodiacParser, LineFormsAndConfidence) {
  const ParseCase cases[] = {
      {"sign then amount", "鼠10", {{Zodiac::Rat, "10.00", "鼠10", 0.95F}}},
      {"colon", "鼠:10", {{Zodiac::Rat, "10.00", "鼠:10", 0.95F}}},
      {"equals", "牛=10", {{Zodiac::Ox, "10.00", "牛=10", 0.95F}}},
      {"slash", "虎/10", {{Zodiac::Tiger, "10.00", "虎/10", 0.95F}}},
      {"blank", "鼠 10", {{Zodiac::Rat, "10.00", "鼠 10", 0.95F}}},
      {"unit", "鼠 10元", {{Zodiac::Rat, "10.00", "鼠 10元", 1.0F}}},
      {"other units", "兔 10块", {{Zodiac::Rabbit, "10.00", "兔 10块", 1.0F}}},
      {"currency right after the sign", "鼠¥10", {{Zodiac::Rat, "10.00", "鼠¥10", 1.0F}}},
      {"dollar right after the sign", "龙$10", {{Zodiac::Dragon, "10.00", "龙$10", 1.0F}}},
      {"currency after a blank", "鼠 ¥10", {{Zodiac::Rat, "10.00", "鼠 ¥10", 1.0F}}},
      {"both currency and unit", "鼠 ¥10元", {{Zodiac::Rat, "10.00", "鼠 ¥10元", 0.95F}}},
      {"dash separator", "鼠-10", {{Zodiac::Rat, "10.00", "鼠-10", 0.90F}}},
      {"dash with blanks", "鼠 - 10", {{Zodiac::Rat, "10.00", "鼠 - 10", 0.90F}}},
      {"dash, currency and unit", "蛇-¥10元", {{Zodiac::Snake, "10.00", "蛇-¥10元", 0.90F}}},
      {"amount first with unit", "10元 鼠", {{Zodiac::Rat, "10.00", "10元 鼠", 0.95F}}},
      {"amount first with currency", "¥10 猪", {{Zodiac::Pig, "10.00", "¥10 猪", 0.95F}}},
      {"amount first with both marks", "¥10元 鼠", {{Zodiac::Rat, "10.00", "¥10元 鼠", 0.90F}}},
      {"amount first without marks", "10 鼠", {}},
      {"amount first without a blank", "10元鼠", {}},
      {"signed amount", "鼠 -10", {}},
      {"plus sign", "鼠 +10", {}},
      {"two signs", "鼠牛 10", {}},
      {"a word around the sign", "老鼠 10", {}},
      {"trailing note", "鼠 10 张三", {}},
      {"traditional character", "馬 10", {}},
      {"sign only", "鼠", {}},
      {"thousands separator", "鼠 1,000", {{Zodiac::Rat, "1000.00", "鼠 1,000", 0.95F}}},
      {"grouped with decimals", "羊 12,345,678.90", {{Zodiac::Goat, "12345678.90", "羊 12,345,678.90", 0.95F}}},
      {"one decimal", "鼠 10.5", {{Zodiac::Rat, "10.50", "鼠 10.5", 0.95F}}},
      {"leading zeros", "鸡 007", {{Zodiac::Rooster, "7.00", "鸡 007", 0.95F}}},
      {"zero", "鼠 0", {{Zodiac::Rat, "0.00", "鼠 0", 0.95F}}},
      {"largest amount", "狗 99999999.99", {{Zodiac::Dog, "99999999.99", "狗 99999999.99", 0.95F}}},
      {"over the largest amount", "鼠 100000000", {}},
      {"digits beyond any decimal", "鼠 1234567890123456789012345678901234567890", {}},
      {"three decimals", "鼠 10.555", {}},
      {"point without decimals", "鼠 10.", {}},
      {"two points", "鼠 1.2.3", {}},
      {"short group", "鼠 1,00", {}},
      {"long group", "鼠 1,0000", {}},
      {"trailing comma", "鼠 10,", {}},
      {"scientific", "鼠 1e3", {}},
      {"scientific with sign", "鼠 1E+3", {}},
      {"digits of another script", "鼠 ١٠", {}},
      {"full-width", "鼠１０元", {{Zodiac::Rat, "10.00", "鼠１０元", 1.0F}}},
      {"full-width yen", "猴￥10", {{Zodiac::Monkey, "10.00", "猴￥10", 1.0F}}},
      {"full-width colon and comma", "鼠：1，000", {{Zodiac::Rat, "1000.00", "鼠：1，000", 0.95F}}},
      {"ideographic space", "马　10", {{Zodiac::Horse, "10.00", "马　10", 0.95F}}},
      {"zero-width space between digits", "鼠1\u200B0", {{Zodiac::Rat, "10.00", "鼠1\u200B0", 0.95F}}},
      {"raw keeps the segment's blanks", " 鼠\u00A0 10 ", {{Zodiac::Rat, "10.00", " 鼠\u00A0 10 ", 0.95F}}},
      // Blanks that are not collapsed still read as blanks, however many there are.
      {"vertical tabs as blanks", "鼠\v\v10\v元", {{Zodiac::Rat, "10.00", "鼠\v\v10\v元", 1.0F}}},
      {"line separators around a dash", "鼠\u2028-\u2028¥\u202810", {{Zodiac::Rat, "10.00", "鼠\u2028-\u2028¥\u202810", 0.95F}}},
      {"amount first over vertical tabs", "¥\v10\v元\v\v鼠", {{Zodiac::Rat, "10.00", "¥\v10\v元\v\v鼠", 0.90F}}},
      {"amount first needs a blank before the sign", "10\v元鼠", {}},
      {"a long run of blanks before a word", "鼠" + std::string(1 << 20, '\v') + "x", {}},
      {"a long run of blanks after the amount", "10元" + std::string(1 << 20, '\f') + "x", {}},
      {"empty", "", {}},
      {"no sign", "12 50", {}},
      {"separators and blanks only", " ;\r\n|、 ；｜\t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    expect_items(parse_zodiac_text(c.input), c.want);
  }
}

TEST(ZodiacParser, EverySeparatorEndsASegmentAndOrderIsKept) {
  const ParseCase cases[] = {
      {"enumeration comma", "鼠10、牛20", {{Zodiac::Rat, "10.00", "鼠10", 0.95F}, {Zodiac::Ox, "20.00", "牛20", 0.95F}}},
      {"all separators",
       "鼠1\r\n牛2\r虎3\n兔4;龙5|蛇6；马7｜羊8",
       {{Zodiac::Rat, "1.00", "鼠1", 0.95F},
        {Zodiac::Ox, "2.00", "牛2", 0.95F},
        {Zodiac::Tiger, "3.00", "虎3", 0.95F},
        {Zodiac::Rabbit, "4.00", "兔4", 0.95F},
        {Zodiac::Dragon, "5.00", "龙5", 0.95F},
        {Zodiac::Snake, "6.00", "蛇6", 0.95F},
        {Zodiac::Horse, "7.00", "马7", 0.95F},
        {Zodiac::Goat, "8.00", "羊8", 0.95F}}},
      {"same sign twice stays twice",
       "鼠10\n鼠10",
       {{Zodiac::Rat, "10.00", "鼠10", 0.95F}, {Zodiac::Rat, "10.00", "鼠10", 0.95F}}},
      {"unreadable segments in between are skipped",
       "鼠10;;老鼠 10; 牛 20元 ",
       {{Zodiac::Rat, "10.00", "鼠10", 0.95F}, {Zodiac::Ox, "20.00", " 牛 20元 ", 1.0F}}},
      {"a refused segment does not spoil its neighbours",
       "鼠 -10|牛 1e3|虎 30",
       {{Zodiac::Tiger, "30.00", "虎 30", 0.95F}}},
      {"bytes that are not UTF-8 spoil only their segment", "鼠\xff" "10；牛20", {{Zodiac::Ox, "20.00", "牛20", 0.95F}}},
      {"a small semicolon is not a separator", "鼠10﹔牛20", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_items(parse_zodiac_text(c.input), c.want);
  }
}

TEST(ZodiacParser, ParsesTheSameOnManyThreadsAtOnce) {
  const std::string text = "鼠10、牛 ¥20元；10元 马";
  const auto expected = parse_zodiac_text(text);
  ASSERT_EQ(expected.size(), 3u);
  std::vector<std::vector<ZodiacBetItem>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&text, &result] {
      for (int i = 0; i < 200; ++i) result = parse_zodiac_text(text);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(BetSegments, SplitGivesByteRangesOfEverySegment) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a;b|c、d；e｜f", {"a", "b", "c", "d", "e", "f"}},
      {";a;", {"", "a", ""}},
      {" 13 20 ", {" 13 20 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> got;
    for (const SegmentRange range : split_bet_segments(c.input)) {
      got.push_back(c.input.substr(range.begin, range.end - range.begin));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(BetSegments, NormalisationTable) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"鼠 10", "鼠 10"},
      {"  鼠\t\u00A0 10\u3000", "鼠 10"},
      {"１２　５０元", "12 50元"},
      {"１２，０００", "12,000"},
      {"￥５０", "\u00A550"},
      {"\uFEFF1\u200B2\u20603", "123"},
      {"12－50：3", "12-50:3"},
      {"1\u2028 2", "1\u2028 2"},
      {"", std::nullopt},
      {" \t\u3000\u00A0\u2003", std::nullopt},
      {"\uFEFF\u200B", std::nullopt},
      {"鼠\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = normalize_zodiac_text(c.input);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->raw, c.input);
    EXPECT_EQ(got->normalized, *c.want);
  }

  // parse_zodiac_text normalises each segment by its offsets into the whole text.
  const std::string text = "x; 鼠 10 ;y";
  const auto middle = normalize_bet_segment(text, 2, 10);
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(middle->raw, " 鼠 10 ");
  EXPECT_EQ(middle->normalized, "鼠 10");
  EXPECT_EQ(normalize_bet_segment(text, 5, 2), std::nullopt);
  EXPECT_EQ(normalize_bet_segment(text, 0, text.size() + 1), std::nullopt);
}

TEST(BetSegments, CollapseBlanksTouchesOnlyTabsSpacesAndNoBreakSpaces) {
  EXPECT_EQ(collapse_blanks("a \t\u00A0 b"), "a b");
  EXPECT_EQ(collapse_blanks("\t\ta\u00A0"), " a ");
  EXPECT_EQ(collapse_blanks("a\u3000\u3000b\n\nc"), "a\u3000\u3000b\n\nc");
}

// A whole line normalised as a segment is, with the way back to the text as received: what a
// pattern finds in the normalised text is cut from the original at the same characters.
TEST(BetSegments, SearchTextLeadsBackToTheTextAsReceived) {
  struct Case {
    std::string input;
    std::string normalized;
    std::string found;  // searched for in the normalised text
    std::string source;  // what it stands for in the input
  };
  const Case cases[] = {
      {"01 02各10", "01 02各10", "02各10", "02各10"},
      {"０１ ０２各３６６．５８", "01 02各366.58", "02各366.58", "０２各３６６．５８"},
      {"01 02各￥10元", "01 02各¥10元", "¥10", "￥10"},
      {"12 50，13 20", "12 50,13 20", ",13", "，13"},
      {"01\u200b02", "0102", "0102", "01\u200b02"},
      {"a\xff 12", "a\xEF\xBF\xBD 12", "12", "12"},
      {"1\u0301 2", "1\u0301 2", "2", "2"},  // a combining mark stays with its character
      {"⑴ 02", "(1) 02", "1", "⑴"},           // inside a character that became several
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const SearchText text = normalize_for_search(c.input);
    EXPECT_EQ(text.text, c.normalized);
    const std::size_t at = text.text.find(c.found);
    ASSERT_NE(at, std::string::npos);
    const std::size_t begin = text.source_offset(at, false);
    const std::size_t end = text.source_offset(at + c.found.size(), true);
    EXPECT_EQ(c.input.substr(begin, end - begin), c.source);
  }
}

TEST(BetSegments, MalformedNumericRuns) {
  struct Case {
    std::string input;
    bool malformed;
  };
  const Case cases[] = {
      {"1,000", false},        {"12,345,678", false}, {"1,000.5", false}, {"50.12", false},
      {"no digits", false},    {".5", false},         {"7 8 9", false},   {"1,00", true},
      {"1234,567", true},      {"50,", true},         {",50", false},     {"50.", true},
      {"50.123", true},        {"1.2.3", true},       {"1..2", true},     {"12 1,00", true},
      {"12 50.", true},        {"1.5,000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(has_malformed_numeric_run(c.input), c.malformed);
  }
}

TEST(BetAmounts, ReadingAndComparingWithANumber) {
  struct Case {
    std::string captured;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1,000", "1000.00"},   {"0", "0.00"},          {"007.5", "7.50"}, {"99999999.99", "99999999.99"},
      {"100000000", std::nullopt}, {"10.555", std::nullopt}, {"١٠", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captured);
    const auto got = read_bet_amount(c.captured);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.want);
  }

  for (const char* equal : {"7", "7.0", "7.00"}) {
    SCOPED_TRACE(equal);
    EXPECT_TRUE(amount_equals_number(*read_bet_amount(equal), 7));
  }
  EXPECT_FALSE(amount_equals_number(*read_bet_amount("7.01"), 7));
  EXPECT_FALSE(amount_equals_number(*read_bet_amount("70"), 7));
}

TEST(ZodiacExpansion, OneBetPerNumberOfTheSignInTheMappingsOrder) {
  const zodiac::ZodiacMap horse_year = zodiac::generate_by_rule(Zodiac::Horse).mapping();
  const auto rat = ZodiacBetItem{Zodiac::Rat, money::parse_amount("10").value(), "鼠10", 0.95F};
  const auto horse = ZodiacBetItem{Zodiac::Horse, money::parse_amount("5.5").value(), "马5.5", 1.0F};

  struct Case {
    std::string name;
    std::vector<ZodiacBetItem> items;
    zodiac::ZodiacMap mapping;
    std::string replacement;
    std::vector<ParsedBetItem> want;
  };
  const money::Amount ten = rat.amount;
  const money::Amount five_fifty = horse.amount;
  const Case cases[] = {
      {"a sign gives its four numbers",
       {rat},
       horse_year,
       "",
       {{7, ten, "鼠10", 0.95F}, {19, ten, "鼠10", 0.95F}, {31, ten, "鼠10", 0.95F}, {43, ten, "鼠10", 0.95F}}},
      {"a replacement raw stands in for every item's",
       {rat},
       horse_year,
       "鼠牛各10",
       {{7, ten, "鼠牛各10", 0.95F},
        {19, ten, "鼠牛各10", 0.95F},
        {31, ten, "鼠牛各10", 0.95F},
        {43, ten, "鼠牛各10", 0.95F}}},
      {"the year's sign gives five, items stay in order",
       {horse, rat},
       horse_year,
       "",
       {{1, five_fifty, "马5.5", 1.0F},
        {13, five_fifty, "马5.5", 1.0F},
        {25, five_fifty, "马5.5", 1.0F},
        {37, five_fifty, "马5.5", 1.0F},
        {49, five_fifty, "马5.5", 1.0F},
        {7, ten, "鼠10", 0.95F},
        {19, ten, "鼠10", 0.95F},
        {31, ten, "鼠10", 0.95F},
        {43, ten, "鼠10", 0.95F}}},
      {"a sign without a list gives nothing", {horse, rat}, {{Zodiac::Rat, {43, 7}}}, "", {{43, ten, "鼠10", 0.95F}, {7, ten, "鼠10", 0.95F}}},
      {"no items", {}, horse_year, "鼠牛各10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_zodiac_items(c.items, c.mapping, c.replacement), c.want);
  }
}

TEST(ZodiacExpansion, ParsedTextThroughASessionMapping) {
  const zodiac::ZodiacMap mapping = zodiac::generate_by_rule(Zodiac::Horse).mapping();
  const auto items = expand_zodiac_items(parse_zodiac_text("鼠10、牛 20元"), mapping, "");
  std::vector<std::uint8_t> numbers;
  for (const auto& item : items) numbers.push_back(item.number);
  EXPECT_EQ(numbers, (std::vector<std::uint8_t>{7, 19, 31, 43, 6, 18, 30, 42}));
  EXPECT_EQ(items.back().amount.to_string(), "20.00");
  EXPECT_EQ(items.back().raw, "牛 20元");
  EXPECT_FLOAT_EQ(items.back().confidence, 1.0F);
}

TEST(RegexDeathTest, APatternThatDoesNotCompileEndsTheProcess) {
  EXPECT_EXIT((void)Regex::compile_or_die("(?P<amt>\\d", "main regex must compile"), ::testing::ExitedWithCode(101),
              "main regex must compile");
}

}  // namespace
}  // namespace kestrova::ocr
