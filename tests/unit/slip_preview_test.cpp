// What a recognised answer previews: the bets (number and amount, in order) that the reading
// of a whole answer gives, as cmd_run_ocr carries them. One table of answers a betting agent
// gets every day, grouped by the slip each group of rows is about.
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::ocr {
namespace {

using Bet = std::pair<int, std::string>;
using Bets = std::vector<Bet>;

// The year of the horse: 马 1 13 25 37 49, 鼠 7 19 31 43, 牛 6 18 30 42, 羊 12 24 36 48,
// 狗 9 21 33 45.
const zodiac::ZodiacMapping& horse_year() {
  static const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  return mapping;
}

Bets at(std::initializer_list<int> numbers, const std::string& amount) {
  Bets out;
  for (const int n : numbers) out.emplace_back(n, amount);
  return out;
}

// Every number of a sign, as the mapping lists them.
Bets sign_at(const std::string& sign, const std::string& amount) {
  Bets out;
  for (const std::uint8_t n : horse_year().mapping().at(*zodiac::zodiac_from_char(sign))) out.emplace_back(n, amount);
  return out;
}

Bets then(std::initializer_list<Bets> parts) {
  Bets out;
  for (const Bets& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Case {
  std::string answer;
  Bets want;
};

void expect_previews(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Bets got;
    for (const ParsedBetItem& item : parse_ticket_text(c.answer, horse_year().mapping())) {
      got.emplace_back(item.number, item.amount.to_string());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SlipPreview, ReadingsThatStandAsTheyWere) {
  expect_previews({
      {"01 02\n鼠各5", then({at({1}, "2.00"), sign_at("鼠", "5.00")})},  // the carry is read alone
      {"01 02\n\n03 04", then({at({1}, "2.00"), at({3}, "4.00")})},
      {"12:30", {}},
      {"12：30\n01 02各5", at({1, 2}, "5.00")},
      {"01 02 03\n04 05\n06各10", at({1, 2, 3, 4, 5, 6}, "10.00")},
      {"1,2,3,4,5,6各10", at({1, 2, 3, 4, 5, 6}, "10.00")},
      {"12,30,220,18,0,01 02各¥10元", at({1, 2}, "10.00")},
      {"01 02各1,000", at({1, 2}, "1000.00")},
      {"01 02各10,03 04各20", {}},  // "10,03" is no amount: refused whole
      {"01 02各10(2注)", at({1, 2}, "10.00")},
      {"01 02每10", at({1, 2}, "10.00")},
      {"12 10(2注)", {}},
      {"12 50\n01 02各10", then({at({12}, "50.00"), at({1, 2}, "10.00")})},
      {"12 30\n01 02各10", at({12, 30, 1, 2}, "10.00")},  // ambiguous: merged as numbers
      {"01 02", at({1}, "2.00")},
      {"鼠、牛各10", then({sign_at("鼠", "10.00"), sign_at("牛", "10.00")})},
      {"12 50 张三", at({12}, "50.00")},
      {"１２　５０元", at({12}, "50.00")},
      {"50 12", {}},
      {"鼠牛 10", {}},
      {"老鼠 10", {}},
  });
}

TEST(SlipPreview, FullWidthMarksShareAnAmountAsTheyReadOnOneLine) {
  expect_previews({
      {"01 02各366．58", at({1, 2}, "366.58")},
      {"01 366．58", at({1}, "366.58")},
      {"01 02各20．", {}},
      {"01 20．", {}},
      {"01 02 03\n04 05各20．5", at({1, 2, 3, 4, 5}, "20.50")},
      {"０１　０２各１０", at({1, 2}, "10.00")},
      {"01／02各5", at({1, 2}, "5.00")},
      {"01 02各1，000", at({1, 2}, "1000.00")},
      {"01 02\n03各10．5", at({1, 2, 3}, "10.50")},
      {"鼠牛各１０．５", then({sign_at("鼠", "10.50"), sign_at("牛", "10.50")})},
      {"01 02各10．555", {}},
  });
}

TEST(SlipPreview, FullWidthCurrencySignsShareAnAmount) {
  expect_previews({
      {"01 02各￥10", at({1, 2}, "10.00")},
      {"01 02各＄10", at({1, 2}, "10.00")},
      {"01 02 03\n04 05各￥10", at({1, 2, 3, 4, 5}, "10.00")},
      {"01 ￥10", at({1}, "10.00")},
      {"01 02各￥10元", at({1, 2}, "10.00")},
      {"鼠牛各￥20", then({sign_at("鼠", "20.00"), sign_at("牛", "20.00")})},
  });
}

TEST(SlipPreview, AnAmountBrokenByABlankIsRefused) {
  expect_previews({
      {"01 02各1 000", {}},
      {"01 1 000", {}},
      {"鼠牛各1 000", {}},
      {"01 02\n03各1 000", {}},  // the run goes with its refused amount
      {"01 02各10 2注", {}},
      // Digits after the blank that begin the next run are that run's.
      {"01 02各10 03 04各20", then({at({1, 2}, "10.00"), at({3, 4}, "20.00")})},
  });
}

TEST(SlipPreview, EachSignKeepsItsOwnAmount) {
  expect_previews({
      {"马10 羊20", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"马 10 羊 20", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"马10，羊20", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"12 50 马10", then({at({12}, "50.00"), sign_at("马", "10.00")})},
      {"马10 12", {}},  // never 10 at 12.00
      // Parted from the digits by a blank only, and not read as a sign bet: the line reads as
      // it did, a name (马 is a surname too) before a number bet.
      {"马 12 50", at({12}, "50.00")},
      {"马:10 12", {}},
      {"鼠 ¥10元 牛 ¥20元", then({sign_at("鼠", "10.00"), sign_at("牛", "20.00")})},
      {"小马 12 50", at({12}, "50.00")},  // a sign inside a name is part of the name
      {"牛哥：12 50", at({12}, "50.00")},
  });
}

TEST(SlipPreview, TimesAndDatesAreNoBets) {
  expect_previews({
      {"王五 09:31", {}},
      {"13:05 阿强", {}},
      {"下午3:30", {}},
      {"12月16日", {}},
      {"晚上８：３０", {}},
      {"13:05:22 阿强", {}},
      {"2026年12月16日", {}},
      {"王五 09:31 12 50", at({12}, "50.00")},
      {"09:31 马10", sign_at("马", "10.00")},
      {"2026年12月16日 01 02各10", at({1, 2}, "10.00")},
      {"12:30 01 02各10", at({1, 2}, "10.00")},
      {"12:50块", at({12}, "50.00")},  // a unit makes it a bet
      {"张三 45:30", at({45}, "30.00")},  // no time of day
  });
}

TEST(SlipPreview, WordsAfterASharedAmountCloseTheRun) {
  expect_previews({
      {"01 02\n03 04各10 张三", at({1, 2, 3, 4}, "10.00")},
      {"01 02\n03各5元 谢谢", at({1, 2, 3}, "5.00")},
      {"01 02\n03 04各10;05 06各20", then({at({1, 2, 3, 4}, "10.00"), at({5, 6}, "20.00")})},
  });
}

TEST(SlipPreview, AnAmountIsNeverANumberOfTheNextRun) {
  expect_previews({
      {"鼠牛各5 01 02各10", then({sign_at("鼠", "5.00"), sign_at("牛", "5.00"), at({1, 2}, "10.00")})},
      {"01 02各5 03 04各10", then({at({1, 2}, "5.00"), at({3, 4}, "10.00")})},
      {"狗 20 01 02各10", then({sign_at("狗", "20.00"), at({1, 2}, "10.00")})},
      {"12 50 01 02各10", then({at({12}, "50.00"), at({1, 2}, "10.00")})},
      {"1 123 45各10", then({at({1}, "123.00"), at({45}, "10.00")})},
  });
}

TEST(SlipPreview, EveryRunAndBetOfALineIsReadInOrder) {
  expect_previews({
      {"01 02各10;03 04各20", then({at({1, 2}, "10.00"), at({3, 4}, "20.00")})},
      {"鼠牛各10，马羊各20",
       then({sign_at("鼠", "10.00"), sign_at("牛", "10.00"), sign_at("马", "20.00"), sign_at("羊", "20.00")})},
      {"12 50|01 02各10", then({at({12}, "50.00"), at({1, 2}, "10.00")})},
      {"狗 20|01 02各10", then({sign_at("狗", "20.00"), at({1, 2}, "10.00")})},
      {"01 02各10 鼠牛各5", then({at({1, 2}, "10.00"), sign_at("鼠", "5.00"), sign_at("牛", "5.00")})},
      {"张三：01/02各5 谢谢", at({1, 2}, "5.00")},
      {"鼠10;12 50", then({sign_at("鼠", "10.00"), at({12}, "50.00")})},
      {"01 02各10.555;12 50", at({12}, "50.00")},  // a refused run spoils only its own segment
  });
}

TEST(SlipPreview, OneNumberOrSignSharesAnAmount) {
  expect_previews({
      {"马各50", sign_at("马", "50.00")},
      {"07各20", at({7}, "20.00")},
      {"3各10(2注)", at({3}, "10.00")},
      {"鼠每5", sign_at("鼠", "5.00")},
      {"李四 鼠各10", sign_at("鼠", "10.00")},
      {"小马各10", {}},  // 马 is part of a name
      {"50各10", {}},
  });
}

TEST(SlipPreview, SeparatorsAndNamesBetweenBets) {
  expect_previews({
      {"12 50，13 20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"12 50,13 20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"张三：12 50", at({12}, "50.00")},
      {"张三: 12 50，13 20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"张三：马10", sign_at("马", "10.00")},
      {"鼠：10", sign_at("鼠", "10.00")},
      {"12 1,000", at({12}, "1000.00")},
      {"12 1,00", {}},  // parted at its comma, "00" is no bet: refused as before
      {"12 50，", {}},
      {"12 50，谢谢", {}},
  });
}

}  // namespace
}  // namespace kestrova::ocr
