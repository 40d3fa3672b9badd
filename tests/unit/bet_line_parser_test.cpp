// The number bet-line parser: tables of recognised lines and the bets that must (or must not)
// come out of them. Confidences are 32-bit floats compared exactly; each expected value is the
// shortest text of the float that the parser's steps give (1.0 - 0.05 - 0.1 is 0.84999996).
#include "infra/ocr/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrova::ocr {
namespace {

// One expected bet; confidence is compared with ==, so it must be the exact float the parser's
// steps give.
struct Want {
  int number;
  std::string amount;
  std::string raw;
  float confidence;
};

struct Case {
  std::string name;
  std::string input;
  std::vector<Want> want;
};

// The size is asserted first so the loop never indexes past either vector; amounts are compared as
// their two-decimal text.
void expect_items(const std::vector<ParsedBetItem>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].amount.to_string(), want[i].amount);
    EXPECT_EQ(got[i].raw, want[i].raw);
    EXPECT_EQ(got[i].confidence, want[i].confidence);
  }
}

// Each case's trace names it and shows its input, because all the tables share this one loop.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    expect_items(parse_bet_lines(c.input), c.want);
  }
}

// Against 0.95 for a bare two-digit number, a one-digit number gives 0.9, and a unit or currency
// mark raises it to 1.0. An amount equal to the number gives 0.84999996, or 0.79999995 with a
// one-digit number. A leading zero makes the number count as two digits, and raw is the whole
// segment, a trailing name and outer blanks included.
TEST(BetLineParser, NumberFirstFormsAndConfidence) {
  run({
      {"blank, no marks", "12 50", {{12, "50.00", "12 50", 0.95F}}},
      {"single-digit number", "5 50", {{5, "50.00", "5 50", 0.9F}}},
      {"leading zero counts as two digits", "05 50", {{5, "50.00", "05 50", 0.95F}}},
      {"three digits with zeros", "007 50", {{7, "50.00", "007 50", 0.95F}}},
      {"hao and unit", "12号50元", {{12, "50.00", "12号50元", 1.0F}}},
      {"equals and unit", "12=50元", {{12, "50.00", "12=50元", 1.0F}}},
      {"currency right after the number", "12¥50", {{12, "50.00", "12¥50", 1.0F}}},
      {"currency after a blank", "12 ¥50", {{12, "50.00", "12 ¥50", 1.0F}}},
      {"dollar", "12 $50", {{12, "50.00", "12 $50", 1.0F}}},
      {"both currency and unit", "12 ¥50元", {{12, "50.00", "12 ¥50元", 0.95F}}},
      {"dash separator", "12-50", {{12, "50.00", "12-50", 0.9F}}},
      {"slash separator", "12/50", {{12, "50.00", "12/50", 0.95F}}},
      {"colon separator", "12:50块", {{12, "50.00", "12:50块", 1.0F}}},
      {"amount equal to the number", "12 12", {{12, "12.00", "12 12", 0.84999996F}}},
      {"equal with decimals", "7 7.00", {{7, "7.00", "7 7.00", 0.79999995F}}},
      {"thousands separator", "12 1,000", {{12, "1000.00", "12 1,000", 0.92F}}},
      {"zero amount", "12 0", {{12, "0.00", "12 0", 0.95F}}},
      {"largest amount", "49 99999999.99", {{49, "99999999.99", "49 99999999.99", 0.95F}}},
      {"a name after the bet is dropped", "12 50 张三", {{12, "50.00", "12 50 张三", 0.95F}}},
      {"full-width digits and space", "１２　５０元", {{12, "50.00", "１２　５０元", 1.0F}}},
      {"raw keeps its blanks", " 13 20 ", {{13, "20.00", " 13 20 ", 0.95F}}},
  });
}

// Without ¥ or 元 an amount-first line is not read at all, and in this order a number of three
// digits is refused.
TEST(BetLineParser, AmountFirstNeedsACurrencyMark) {
  run({
      {"unit", "50元 12", {{12, "50.00", "50元 12", 0.95F}}},
      {"single-digit number", "50元 5", {{5, "50.00", "50元 5", 0.9F}}},
      {"currency sign", "¥50 12", {{12, "50.00", "¥50 12", 0.95F}}},
      {"both marks", "¥50元 12", {{12, "50.00", "¥50元 12", 0.9F}}},
      {"with hao", "50元 12号", {{12, "50.00", "50元 12号", 0.95F}}},
      {"amount equal to the number", "12元 12", {{12, "12.00", "12元 12", 0.84999996F}}},
      {"no marks is no bet", "50 12", {}},
      {"no marks, three digits first", "100 5", {}},
      {"number of three digits", "50元 100", {}},
  });
}

// Every case with two repaired letters loses 0.1 from 0.95, giving 0.84999996; five repaired
// letters lose only 0.2, giving 0.75. A word is repaired only when it has a digit and reads fully
// after repair. Lower-case b is not among the repaired letters, so "1b 50" reads number 1.
TEST(BetLineParser, LettersMistakenForDigitsAreRepairedAtACost) {
  run({
      {"l and O", "l2 5O", {{12, "50.00", "l2 5O", 0.84999996F}}},
      {"amount first", "5OO元 12", {{12, "500.00", "5OO元 12", 0.84999996F}}},
      {"I and S", "I2 S0", {{12, "50.00", "I2 S0", 0.84999996F}}},
      {"B and Z", "1B 5Z0", {{18, "520.00", "1B 5Z0", 0.84999996F}}},
      {"five letters cost no more than 0.2", "l2 5OOOO", {{12, "50000.00", "l2 5OOOO", 0.75F}}},
      {"words without a digit are not repaired", "IB SZO", {}},
      {"a word that still does not read stays as it was", "12 5Ox", {{12, "5.00", "12 5Ox", 0.95F}}},
      {"lower-case b is no digit", "1b 50", {{1, "50.00", "1b 50", 0.9F}}},
  });
}

// A refused segment gives no bet at all rather than a partial one: signs, exponents, more than two
// decimals, malformed thousands groups, amounts past 99999999.99 and numbers outside 1 to 49.
TEST(BetLineParser, RefusedAndUnreadableSegments) {
  run({
      {"number zero", "0 50", {}},
      {"number above 49", "50 50", {}},
      {"signed amount", "12 -50", {}},
      {"signed number", "+12 50", {}},
      {"scientific", "12 1e3", {}},
      {"three decimals", "12 50.123", {}},
      {"point without decimals", "12 50.", {}},
      {"short group", "12 1,00", {}},
      {"trailing comma", "12 50,", {}},
      {"over the largest amount", "12 100000000", {}},
      {"digits of another script", "12 ٥٠", {}},
      {"two bets in one segment", "12 50 13 20", {}},
      {"separators and blanks only", " ;\r\n|、 ；｜\t", {}},
      {"empty", "", {}},
  });
}

// A dropped character may stand between the number and the amount, as in "12张50", but it never
// joins two runs into one: "1张2 50" is not read as 12.
TEST(BetLineParser, ADroppedCharacterNeverJoinsTwoDigitRuns) {
  run({
      {"a word between numbers and amount", "01 02每10", {}},
      {"a name between number and amount", "12张50", {{12, "50.00", "12张50", 0.95F}}},
      {"inside what would be one number", "1张2 50", {}},
      {"a symbol outside ASCII", "01 02×10", {}},
      {"a note in brackets after the amount", "12 10(2注)", {}},
      {"a mark between number and amount", "12#50", {{12, "50.00", "12#50", 0.95F}}},
      {"a unit is kept, so it parts nothing", "12 5元0", {}},
      {"next to a blank it changes nothing", "张三 12 50", {{12, "50.00", "张三 12 50", 0.95F}}},
  });
}

// Segments split at semicolons, line breaks, 、, | and ｜, and bets come out in segment order.
// Duplicates stay, and a refused segment is only skipped.
TEST(BetLineParser, EverySegmentGivesAtMostOneBetInOrder) {
  run({
      {"semicolon", "12 50;13 20", {{12, "50.00", "12 50", 0.95F}, {13, "20.00", "13 20", 0.95F}}},
      {"CR LF", "12 50\r\n13 20", {{12, "50.00", "12 50", 0.95F}, {13, "20.00", "13 20", 0.95F}}},
      {"enumeration comma and bars",
       "1 5、2 6|3 7｜4 8",
       {{1, "5.00", "1 5", 0.9F}, {2, "6.00", "2 6", 0.9F}, {3, "7.00", "3 7", 0.9F}, {4, "8.00", "4 8", 0.9F}}},
      {"the same number twice stays twice", "7 10\n7 10", {{7, "10.00", "7 10", 0.9F}, {7, "10.00", "7 10", 0.9F}}},
      {"a refused segment does not spoil its neighbours",
       "12 -50;13 20;x",
       {{13, "20.00", "13 20", 0.95F}}},
  });
}

// Eight threads each parse the same text 200 times into their own slot of results, sharing only
// the read-only text. Every result must equal the single-threaded one.
TEST(BetLineParser, ParsesTheSameOnManyThreadsAtOnce) {
  const std::string text = "12 50;l2 5O；50元 7\n12号¥1,000元";
  const auto expected = parse_bet_lines(text);
  // Four bets, so the comparison below checks real output.
  ASSERT_EQ(expected.size(), 4u);
  std::vector<std::vector<ParsedBetItem>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&text, &result] {
      for (int i = 0; i < 200; ++i) result = parse_bet_lines(text);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace kestrova::ocr
