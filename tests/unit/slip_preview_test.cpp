// What a recognised answer previews: the bets (number and amount, in order) that the reading
// of a whole answer gives, as cmd_run_ocr carries them. One table per kind of slip an agent
// gets every day, each row named by what it shows. Where the reading of a row is a choice
// between two meanings, the comment beside it says so. Confidences are those the reading gives
// each item, before the preview caps them at the engine's own.
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrova::ocr {
namespace {

using Bet = std::pair<int, std::string>;
using Bets = std::vector<Bet>;
// A bet with the confidence it is read at: 32-bit floats compared exactly, each the shortest
// text of what the reading's float steps give (1.0 - 0.05 - 0.1 is 0.84999996).
using Rated = std::vector<std::tuple<int, std::string, float>>;
// A bet with the text it was read from.
using Sourced = std::vector<std::tuple<int, std::string, std::string>>;

// The year of the horse: 马 1 13 25 37 49, 鼠 7 19 31 43, 牛 6 18 30 42, 羊 12 24 36 48,
// 狗 9 21 33 45, 兔 4 16 28 40.
const zodiac::ZodiacMapping& horse_year() {
  // Built on the first call and kept for the whole run, since a function-local static is
  // initialised once. Every row of every test is read against this one mapping, and so are the
  // expected sign lists.
  static const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  return mapping;
}

const std::vector<std::uint8_t>& numbers_of(const std::string& sign) {
  // The sign must be one the mapping holds: `at` throws std::out_of_range for a key with no entry,
  // and gtest reports that as a failure of the test that asked. The returned reference stays valid
  // because it points into the static mapping.
  return horse_year().mapping().at(*zodiac::zodiac_from_char(sign));
}

// Expected bets for numbers written out by hand, one per number in the order given, all at one
// amount text. For example, at({1, 2}, "5.00") gives (1, "5.00") then (2, "5.00"). Amounts are
// spelt with two places, because they are compared with the text of amount.to_string().
Bets at(std::initializer_list<int> numbers, const std::string& amount) {
  Bets out;
  for (const int n : numbers) out.emplace_back(n, amount);
  return out;
}

// Every number from `first` to `last` at one amount.
Bets from_to(int first, int last, const std::string& amount) {
  // Both ends are included, so from_to(1, 5, ...) gives five bets, 1 through 5. With `first` past
  // `last` the loop never runs and the list is empty.
  Bets out;
  for (int n = first; n <= last; ++n) out.emplace_back(n, amount);
  return out;
}

// Every number of a sign, as the mapping lists them.
Bets sign_at(const std::string& sign, const std::string& amount) {
  Bets out;
  // Each uint8_t widens to the pair's int. The order is the mapping's, so a row built with this
  // expects the parser to give a sign's numbers in that same order.
  for (const std::uint8_t n : numbers_of(sign)) out.emplace_back(n, amount);
  return out;
}

// Like `at`, but each bet also carries the confidence the row expects. The float is stored as
// written and later compared exactly, so 0.9F must equal the parser's float bit for bit.
Rated rated(std::initializer_list<int> numbers, const std::string& amount, float confidence) {
  Rated out;
  for (const int n : numbers) out.emplace_back(n, amount, confidence);
  return out;
}

// A sign's numbers in the mapping's order, each at the same amount and the same expected
// confidence.
Rated rated_sign(const std::string& sign, const std::string& amount, float confidence) {
  Rated out;
  for (const std::uint8_t n : numbers_of(sign)) out.emplace_back(n, amount, confidence);
  return out;
}

// Items of one bet or run are expected to share the text they came from, so the one raw string is
// repeated for each number.
Sourced sourced(std::initializer_list<int> numbers, const std::string& amount, const std::string& raw) {
  Sourced out;
  for (const int n : numbers) out.emplace_back(n, amount, raw);
  return out;
}

// A sign's numbers, each carrying the same raw text, for rows where signs share an amount or stand
// on a line of their own.
Sourced sourced_sign(const std::string& sign, const std::string& amount, const std::string& raw) {
  Sourced out;
  for (const std::uint8_t n : numbers_of(sign)) out.emplace_back(n, amount, raw);
  return out;
}

// Joins expected pieces end to end, keeping each piece's order, so a row can say "these bets, then
// those". Items is deduced from the braced list, so every part must already be the same vector
// type. For example, then({at({1}, "2.00"), sign_at("鼠", "5.00")}) gives 1 at 2.00 followed by
// every 鼠 number at 5.00.
template <class Items>
Items then(std::initializer_list<Items> parts) {
  Items out;
  for (const Items& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One table row. `name` labels a failure, and `input` is a whole recognised answer, newlines
// included. `want` is the full expected sequence, empty when the answer should give no bet at all.
template <class Want>
struct Row {
  std::string name;
  std::string input;
  Want want;
};
using Case = Row<Bets>;
using RatedCase = Row<Rated>;
using SourcedCase = Row<Sourced>;

// Reads every row's answer whole, as the preview does, and compares what `view` keeps of each
// item with the row's want.
template <class Want, class View>
void expect_rows(std::span<const Row<Want>> cases, View view) {
  // Rows are checked one by one with the non-fatal EXPECT_EQ, so a failing row does not hide the
  // rows after it.
  for (const Row<Want>& c : cases) {
    // Every failure inside this iteration is printed with the row's name and its quoted input,
    // which is how the failing row is found in a table of a dozen.
    SCOPED_TRACE(c.name + ": \"" + c.input + "\"");
    Want got;
    // The whole input goes to the parser at once, never line by line, because carries, wrapped
    // runs, changes and cancels depend on the lines around them. The parser gets the same mapping
    // the expected sign lists were built from.
    for (const ParsedBetItem& item : parse_ticket_text(c.input, horse_year().mapping())) got.push_back(view(item));
    // Whole-vector equality: a missing, extra or reordered item fails the row just as a wrong
    // amount does.
    EXPECT_EQ(got, c.want);
  }
}

void expect_previews(std::span<const Case> cases) {
  // Keeps only the number and the amount's text. Amounts are compared as strings, so a want must
  // spell them exactly as to_string prints them.
  expect_rows<Bets>(cases, [](const ParsedBetItem& item) { return Bet{item.number, item.amount.to_string()}; });
}

void expect_rated(std::span<const RatedCase> cases) {
  expect_rows<Rated>(cases, [](const ParsedBetItem& item) {
    // The number is made an int, and the confidence is kept as the parser's float, the element
    // types Rated holds.
    return std::tuple{int{item.number}, item.amount.to_string(), item.confidence};
  });
}

void expect_sourced(std::span<const SourcedCase> cases) {
  expect_rows<Sourced>(cases, [](const ParsedBetItem& item) {
    // Keeps the raw text the item was read from, compared byte for byte, so blanks and full-width
    // characters in a want must match exactly.
    return std::tuple{int{item.number}, item.amount.to_string(), item.raw};
  });
}

// Rows the preview settles one way. A comma between two runs is taken as a thousands mark and
// refuses both runs. An amount written first needs a unit. 鼠牛 10 without 各 gives nothing, and 鼠标
// is a word, not a sign.
TEST(SlipPreview, ReadingsThatStandAsTheyWere) {
  const Case cases[] = {
      {"a carry before a sign line is read alone", "01 02\n鼠各5", then({at({1}, "2.00"), sign_at("鼠", "5.00")})},
      {"a blank line ends a carry", "01 02\n\n03 04", then({at({1}, "2.00"), at({3}, "4.00")})},
      {"a time alone gives nothing", "12:30", {}},
      {"a full-width time above a run is dropped", "12：30\n01 02各5", at({1, 2}, "5.00")},
      {"numbers over three lines share one amount", "01 02 03\n04 05\n06各10", at({1, 2, 3, 4, 5, 6}, "10.00")},
      {"six comma-separated numbers keep their bets", "1,2,3,4,5,6各10", at({1, 2, 3, 4, 5, 6}, "10.00")},
      {"a coordinate prefix goes", "12,30,220,18,0,01 02各¥10元", at({1, 2}, "10.00")},
      {"a shared thousand", "01 02各1,000", at({1, 2}, "1000.00")},
      {"a comma between two runs is read as a thousands mark and refuses both", "01 02各10,03 04各20", {}},
      {"a note after the shared amount", "01 02各10(2注)", at({1, 2}, "10.00")},
      {"每 shares an amount", "01 02每10", at({1, 2}, "10.00")},
      // Read, and marked: two bets counted where one was read (see the marks' own tests).
      {"a count of two after one bet", "12 10(2注)", at({12}, "10.00")},
      {"a bet line above a run keeps its bet", "12 50\n01 02各10", then({at({12}, "50.00"), at({1, 2}, "10.00")})},
      // Either 12 at 30 or two more numbers of the run: both are numbers 1 to 49, so the run.
      {"two numbers 1 to 49 above a run merge into it", "12 30\n01 02各10", at({12, 30, 1, 2}, "10.00")},
      {"two numbers alone are a number and its amount", "01 02", at({1}, "2.00")},
      {"two signs sharing one amount", "鼠、牛各10", then({sign_at("鼠", "10.00"), sign_at("牛", "10.00")})},
      {"a name after the bet", "12 50 张三", at({12}, "50.00")},
      {"full-width digits and blank", "１２　５０元", at({12}, "50.00")},
      {"an amount first needs its unit", "50 12", {}},
      {"two signs before one amount without 各", "鼠牛 10", {}},
      {"a sign inside a word", "鼠标 10", {}},
  };
  // The C array converts to a span of its rows, so a row added to the table is checked with no
  // count to update.
  expect_previews(cases);
}

// A full-width point reads as a decimal point wherever an ASCII one would: 366．58 gives 366.58 and
// 20．5 gives 20.50. An amount ending in the point, or one with three places, is refused, whether
// shared or on a line of its own.
TEST(SlipPreview, FullWidthMarksShareAnAmountAsTheyReadOnOneLine) {
  const Case cases[] = {
      {"a full-width point in a shared amount", "01 02各366．58", at({1, 2}, "366.58")},
      {"the same amount on a line of its own", "01 366．58", at({1}, "366.58")},
      {"a shared amount ending in a full-width point", "01 02各20．", {}},
      {"the same amount on a line of its own is refused", "01 20．", {}},
      {"a wrapped run with a full-width point", "01 02 03\n04 05各20．5", at({1, 2, 3, 4, 5}, "20.50")},
      {"full-width digits and blank", "０１　０２各１０", at({1, 2}, "10.00")},
      {"a full-width slash parts numbers", "01／02各5", at({1, 2}, "5.00")},
      {"a full-width thousands comma", "01 02各1，000", at({1, 2}, "1000.00")},
      {"a wrapped run of one number", "01 02\n03各10．5", at({1, 2, 3}, "10.50")},
      {"signs with a full-width amount", "鼠牛各１０．５", then({sign_at("鼠", "10.50"), sign_at("牛", "10.50")})},
      {"three places are refused in full width too", "01 02各10．555", {}},
  };
  expect_previews(cases);
}

// ￥ and ＄ before a shared or single amount are dropped as ¥ is, and a 元 after them changes
// nothing. So 01 02各￥10 gives 1 and 2, each at 10.00.
TEST(SlipPreview, FullWidthCurrencySignsShareAnAmount) {
  const Case cases[] = {
      {"full-width yen", "01 02各￥10", at({1, 2}, "10.00")},
      {"full-width dollar", "01 02各＄10", at({1, 2}, "10.00")},
      {"a wrapped run with full-width yen", "01 02 03\n04 05各￥10", at({1, 2, 3, 4, 5}, "10.00")},
      {"the same on a line of its own", "01 ￥10", at({1}, "10.00")},
      {"full-width yen and a unit", "01 02各￥10元", at({1, 2}, "10.00")},
      {"signs with full-width yen", "鼠牛各￥20", then({sign_at("鼠", "20.00"), sign_at("牛", "20.00")})},
  };
  expect_previews(cases);
}

// A blank inside digits is not a thousands mark: 各1 000 refuses its run, and a wrapped run goes
// with it. Digits after the blank are allowed only when they are a 注 count or begin a run of their
// own.
TEST(SlipPreview, AnAmountBrokenByABlankIsRefused) {
  const Case cases[] = {
      {"a shared amount broken by a blank", "01 02各1 000", {}},
      {"the same on a line of its own", "01 1 000", {}},
      {"a sign amount broken by a blank", "鼠牛各1 000", {}},
      {"the run goes with its refused amount", "01 02\n03各1 000", {}},
      {"digits after the blank", "01 02各10 2", {}},
      {"a count after the blank is no part of the amount", "01 02各10 2注", at({1, 2}, "10.00")},
      {"digits after the blank that begin the next run are that run's", "01 02各10 03 04各20",
       then({at({1, 2}, "10.00"), at({3, 4}, "20.00")})},
  };
  expect_previews(cases);
}

// Sign bets on one line each keep the amount written after them, whether parted by blanks or a
// full-width comma, or set beside a number bet. A sign ending a longer word, as in 小马 or 牛哥：, is
// read as part of a name.
TEST(SlipPreview, EachSignKeepsItsOwnAmount) {
  const Case cases[] = {
      {"two sign bets on one line", "马10 羊20", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"two sign bets with blanks", "马 10 羊 20", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"two sign bets parted by a full-width comma", "马10，羊20", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"a number bet then a sign bet", "12 50 马10", then({at({12}, "50.00"), sign_at("马", "10.00")})},
      // 马 is a surname too: parted from the digits by a blank only, it is a name before a bet.
      {"a sign parted by a blank is a name", "马 12 50", at({12}, "50.00")},
      {"units and marks on two sign bets", "鼠 ¥10元 牛 ¥20元", then({sign_at("鼠", "10.00"), sign_at("牛", "20.00")})},
      {"a sign inside a name is part of the name", "小马 12 50", at({12}, "50.00")},
      {"a name with a sign and a colon", "牛哥：12 50", at({12}, "50.00")},
  };
  expect_previews(cases);
}

// Clock times, dates and day words give no bet alone and are skipped before a bet. A time is
// recognised only with a possible hour: 45:30 has none, so it reads as number 45 at 30. 12:50块 has
// a unit, so it reads as 12 at 50.
TEST(SlipPreview, TimesAndDatesAreNoBets) {
  const Case cases[] = {
      {"a name and a time", "王五 09:31", {}},
      {"a time and a name", "13:05 阿强", {}},
      {"an afternoon time", "下午3:30", {}},
      {"a month and day", "12月16日", {}},
      {"an evening time in full width", "晚上８：３０", {}},
      {"a time with seconds", "13:05:22 阿强", {}},
      {"a whole date", "2026年12月16日", {}},
      {"a bet after a chat header", "王五 09:31 12 50", at({12}, "50.00")},
      {"a sign bet after a time", "09:31 马10", sign_at("马", "10.00")},
      {"a run after a date", "2026年12月16日 01 02各10", at({1, 2}, "10.00")},
      {"a run after a time", "12:30 01 02各10", at({1, 2}, "10.00")},
      {"a unit makes it a bet", "12:50块", at({12}, "50.00")},
      {"no time of day has 45 hours", "张三 45:30", at({45}, "30.00")},
  };
  expect_previews(cases);
}

// After a shared amount, a name, thanks or a semicolon ends the wrapped run. A trailing word is
// dropped, and what follows a semicolon starts a new run.
TEST(SlipPreview, WordsAfterASharedAmountCloseTheRun) {
  const Case cases[] = {
      {"a name after the amount", "01 02\n03 04各10 张三", at({1, 2, 3, 4}, "10.00")},
      {"thanks after the unit", "01 02\n03各5元 谢谢", at({1, 2, 3}, "5.00")},
      {"the next run after the amount", "01 02\n03 04各10;05 06各20", then({at({1, 2, 3, 4}, "10.00"), at({5, 6}, "20.00")})},
  };
  expect_previews(cases);
}

// The number closing a run or bet is its amount and is never borrowed as the first number of the
// next run. In 1 123 45各10, the 123 stays whole as the amount of 1, and 45 alone takes 10.
TEST(SlipPreview, AnAmountIsNeverANumberOfTheNextRun) {
  const Case cases[] = {
      {"a sign run's amount before a number run", "鼠牛各5 01 02各10",
       then({sign_at("鼠", "5.00"), sign_at("牛", "5.00"), at({1, 2}, "10.00")})},
      {"a number run's amount before a number run", "01 02各5 03 04各10", then({at({1, 2}, "5.00"), at({3, 4}, "10.00")})},
      {"a sign bet's amount before a run", "狗 20 01 02各10", then({sign_at("狗", "20.00"), at({1, 2}, "10.00")})},
      {"a number bet's amount before a run", "12 50 01 02各10", then({at({12}, "50.00"), at({1, 2}, "10.00")})},
      {"a longer number gives no digit to the run", "1 123 45各10", then({at({1}, "123.00"), at({45}, "10.00")})},
  };
  expect_previews(cases);
}

// A line is read in segments parted by ;, |, a full-width comma or a blank before a new run, and
// items come out in the order written. A refused segment, such as 10.555 with its three places,
// drops only its own bets.
TEST(SlipPreview, EveryRunAndBetOfALineIsReadInOrder) {
  const Case cases[] = {
      {"two runs parted by a semicolon", "01 02各10;03 04各20", then({at({1, 2}, "10.00"), at({3, 4}, "20.00")})},
      {"two sign runs parted by a full-width comma", "鼠牛各10，马羊各20",
       then({sign_at("鼠", "10.00"), sign_at("牛", "10.00"), sign_at("马", "20.00"), sign_at("羊", "20.00")})},
      {"a bet then a run", "12 50|01 02各10", then({at({12}, "50.00"), at({1, 2}, "10.00")})},
      {"a sign bet then a run", "狗 20|01 02各10", then({sign_at("狗", "20.00"), at({1, 2}, "10.00")})},
      {"a number run then a sign run", "01 02各10 鼠牛各5",
       then({at({1, 2}, "10.00"), sign_at("鼠", "5.00"), sign_at("牛", "5.00")})},
      {"a run inside a chat line", "张三：01/02各5 谢谢", at({1, 2}, "5.00")},
      {"a sign bet then a number bet", "鼠10;12 50", then({sign_at("鼠", "10.00"), at({12}, "50.00")})},
      {"a refused run spoils only its own segment", "01 02各10.555;12 50", at({12}, "50.00")},
  };
  expect_previews(cases);
}

// 各 or 每 after a single number or sign still shares the amount with it. 小马 is a word, not a sign,
// and 50 is past 49, so those two rows give nothing.
TEST(SlipPreview, OneNumberOrSignSharesAnAmount) {
  const Case cases[] = {
      {"one sign", "马各50", sign_at("马", "50.00")},
      {"one number", "07各20", at({7}, "20.00")},
      {"one number and a note", "3各10(2注)", at({3}, "10.00")},
      {"one sign with 每", "鼠每5", sign_at("鼠", "5.00")},
      {"a name before the sign", "李四 鼠各10", sign_at("鼠", "10.00")},
      {"a sign inside a name", "小马各10", {}},
      {"no bet number", "50各10", {}},
  };
  expect_previews(cases);
}

// A comma, ASCII or full-width, between two whole bets parts them, but inside digits it is a
// thousands mark. So 1,000 reads as 1000.00, while 1,00, which makes no group of three, refuses
// the bet.
TEST(SlipPreview, SeparatorsAndNamesBetweenBets) {
  const Case cases[] = {
      {"two bets parted by a full-width comma", "12 50，13 20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"two bets parted by a comma", "12 50,13 20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"a name and a full-width colon", "张三：12 50", at({12}, "50.00")},
      {"a name, a colon and two bets", "张三: 12 50，13 20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"a name before a sign bet", "张三：马10", sign_at("马", "10.00")},
      {"a sign and a colon are a sign bet", "鼠：10", sign_at("鼠", "10.00")},
      {"a thousands comma", "12 1,000", at({12}, "1000.00")},
      {"a comma that makes no thousand is refused", "12 1,00", {}},
  };
  expect_previews(cases);
}

// Each line form at the confidence its rules give, read through the whole answer.
TEST(SlipPreview, EachLineFormKeepsItsConfidence) {
  // The rows expect 0.95 for a plain number and amount, and 0.9 for a one-digit number or a dash.
  // 号 with a unit, or full width with a unit, reads at 1.0, and a thousands comma at 0.92. An
  // amount equal to its number, or repaired letters, land at 0.84999996. In 01 02各2 only number 2
  // takes that cost.
  const RatedCase cases[] = {
      {"number and amount", "12 50", rated({12}, "50.00", 0.95F)},
      {"a number of one digit", "5 50", rated({5}, "50.00", 0.9F)},
      {"号 and a unit", "12号50元", rated({12}, "50.00", 1.0F)},
      {"a prefix and a suffix", "12 ¥50元", rated({12}, "50.00", 0.95F)},
      {"a dash between number and amount", "12-50", rated({12}, "50.00", 0.9F)},
      {"an amount equal to its number", "12 12", rated({12}, "12.00", 0.84999996F)},
      {"a thousands comma", "12 1,000", rated({12}, "1000.00", 0.92F)},
      {"two repaired letters", "l2 5O", rated({12}, "50.00", 0.84999996F)},
      {"the amount first, repaired", "5OO元 12", rated({12}, "500.00", 0.84999996F)},
      {"the amount first, a number of one digit", "50元 5", rated({5}, "50.00", 0.9F)},
      {"full width", "１２　５０元", rated({12}, "50.00", 1.0F)},
      {"a sign bet", "鼠10", rated_sign("鼠", "10.00", 0.95F)},
      {"a sign bet with a dash", "鼠-10", rated_sign("鼠", "10.00", 0.9F)},
      {"a sign bet, the amount first", "10元 鼠", rated_sign("鼠", "10.00", 0.95F)},
      {"a wrapped run reads as its single lines", "01 02 03\n04 05\n06各10",
       rated({1, 2, 3, 4, 5, 6}, "10.00", 0.95F)},
      {"numbers of one digit in a run", "1,2,3,4,5,6各10", rated({1, 2, 3, 4, 5, 6}, "10.00", 0.9F)},
      {"a shared thousand", "01 02各1,000", rated({1, 2}, "1000.00", 0.92F)},
      {"an amount equal to one number of the run", "01 02各2",
       then({rated({1}, "2.00", 0.95F), rated({2}, "2.00", 0.84999996F)})},
  };
  expect_rated(cases);
}

// raw keeps the text each item came from. For a single bet that is its segment with its blanks.
// For a wrapped run it is every line joined by its newlines, and for a run inside a chat line only
// the run. The characters are kept as received, full width included.
TEST(SlipPreview, EveryItemCarriesTheTextItWasReadFrom) {
  const SourcedCase cases[] = {
      {"a name after the bet stays in its text", "12 50 张三", sourced({12}, "50.00", "12 50 张三")},
      {"each segment its own, blanks kept", "12 50; 13 20 |14 30",
       then({sourced({12}, "50.00", "12 50"), sourced({13}, "20.00", " 13 20 "), sourced({14}, "30.00", "14 30")})},
      {"a wrapped run carries its lines", "01 02 03\n04 05\n06各10",
       sourced({1, 2, 3, 4, 5, 6}, "10.00", "01 02 03\n04 05\n06各10")},
      {"signs sharing an amount carry their run", "鼠、牛各10",
       then({sourced_sign("鼠", "10.00", "鼠、牛各10"), sourced_sign("牛", "10.00", "鼠、牛各10")})},
      {"a carry read alone carries itself", "01 02\n鼠 5元",
       then({sourced({1}, "2.00", "01 02"), sourced_sign("鼠", "5.00", "鼠 5元")})},
      {"a run inside a chat line carries the run only", "张三：01/02各5 谢谢", sourced({1, 2}, "5.00", "01/02各5")},
      {"the text as received, not normalised", "１２　５０元", sourced({12}, "50.00", "１２　５０元")},
  };
  expect_sourced(cases);
}

// A shared amount reads, and is refused, exactly as the same amount after one number on a line
// of its own, letters taken for digits and their cost included.
TEST(SlipPreview, LookAlikeLettersInASharedAmountReadAsOnALineOfTheirOwn) {
  const RatedCase cases[] = {
      {"a shared amount that starts with O", "01 02各O5", rated({1, 2}, "5.00", 0.9F)},
      {"the same amount on a line of its own", "01 O5", rated({1}, "5.00", 0.9F)},
      {"letters without a digit are no amount", "01 02各SO", {}},
      {"the same on a line of its own", "01 SO", {}},
      {"B for 8", "01 02各B0", rated({1, 2}, "80.00", 0.9F)},
      {"a repaired thousand is refused as on its own line", "01 02各1,OOO", {}},
      {"the same thousand on a line of its own", "01 1,OOO", {}},
      {"O after a digit", "01 02各1OO", rated({1, 2}, "100.00", 0.84999996F)},
      {"lower-case l and a unit", "01 02各l0元", rated({1, 2}, "10.00", 0.95F)},
      {"the same amount after one number", "01 l0元", rated({1}, "10.00", 0.95F)},
      {"lower-case o", "01 02各1o", rated({1, 2}, "10.00", 0.9F)},
      {"upper-case I", "01 02各I5", rated({1, 2}, "15.00", 0.9F)},
      {"full-width look-alikes", "01 02各５Ｏ", rated({1, 2}, "50.00", 0.9F)},
      {"a wrapped run", "01 02\n03各5O", rated({1, 2, 3}, "50.00", 0.9F)},
      // Letters are repaired after numbers only; a sign's amount is read as written.
      {"signs sharing a lettered amount", "鼠牛各1O", {}},
      {"the same after one sign", "鼠 1O", {}},
  };
  expect_rated(cases);
}

// A form of a slip that no single line form is reads at the confidence of the line form
// nearest to it, and a repaired amount at its repair's cost.
TEST(SlipPreview, AFormOfItsOwnReadsAtTheConfidenceOfTheNearestLineForm) {
  // Several 12号50元 bets on one line each read at 1.0, as the single form does, until a repaired 5O
  // drops its own bet to 0.95. A range and a 号-marked run of one-digit numbers read at 0.9, as
  // one-digit runs do, and 每个 reads at a run's 0.95.
  const RatedCase cases[] = {
      {"several bets as 12号50元", "12号50元 13号20元", then({rated({12}, "50.00", 1.0F), rated({13}, "20.00", 1.0F)})},
      {"a repaired amount among them", "12号5O元 13号20元", then({rated({12}, "50.00", 0.95F), rated({13}, "20.00", 1.0F)})},
      {"several bets as 12=50", "12=50 13=20", then({rated({12}, "50.00", 0.95F), rated({13}, "20.00", 0.95F)})},
      {"a range as its numbers in a run", "1~3各10", rated({1, 2, 3}, "10.00", 0.9F)},
      {"a run marked with 号 as a run", "1号2号各10", rated({1, 2}, "10.00", 0.9F)},
      {"another each-word as 各", "01 02每个10", rated({1, 2}, "10.00", 0.95F)},
      {"a wrapped run as a run", "01 02\n03\n04 05各10", rated({1, 2, 3, 4, 5}, "10.00", 0.95F)},
      {"a sign bet after a line number as a sign bet", "(1) 鼠 80", rated_sign("鼠", "80.00", 0.95F)},
      {"pieces as their own lines", "马10 12 50", then({rated_sign("马", "10.00", 0.95F), rated({12}, "50.00", 0.95F)})},
  };
  expect_rated(cases);
}

// A time followed by a comma, or a time after a name and its colon, is dropped rather than taken
// as a number and amount. 04:10,000块 keeps its bet, because 10,000 with a unit makes an amount: 4
// at 10000.00.
TEST(SlipPreview, ATimeBesideACommaOrAfterANamesColonIsNoBet) {
  const Case cases[] = {
      {"a time, a full-width comma and a bet", "12:30，12 50", at({12}, "50.00")},
      {"a time, a comma and a bet", "12:30,12 50", at({12}, "50.00")},
      {"a name's colon before a time", "老板娘：19:10", {}},
      {"a name's colon, a time, a sign bet", "老板娘：19:10 马10", sign_at("马", "10.00")},
      {"an ASCII colon and a one-digit hour", "老王: 8:05", {}},
      {"a time and a trailing comma", "12:30，", {}},
      {"a colon between number and a thousand is a bet", "04:10,000块", at({4}, "10000.00")},
  };
  expect_previews(cases);
}

// The zodiac forms take no cost for a thousands comma.
TEST(SlipPreview, SignBetsWithAThousandsSeparator) {
  // 兔1,500 reads at 0.95, the same as 狗100 beside it, and 马1,000元 reads at 1.0 with its unit.
  // Number bets with a thousand read at 0.92.
  const RatedCase cases[] = {
      {"two sign bets, one with a thousand", "兔1,500 狗100",
       then({rated_sign("兔", "1500.00", 0.95F), rated_sign("狗", "100.00", 0.95F)})},
      {"thousands parted by a full-width comma", "鼠 1,000，牛 2,000",
       then({rated_sign("鼠", "1000.00", 0.95F), rated_sign("牛", "2000.00", 0.95F)})},
      {"a thousand with its unit", "马1,000元 羊500",
       then({rated_sign("马", "1000.00", 1.0F), rated_sign("羊", "500.00", 0.95F)})},
      {"one sign bet with a thousand", "兔1,500", rated_sign("兔", "1500.00", 0.95F)},
      {"full width", "兔１，５００ 狗１００",
       then({rated_sign("兔", "1500.00", 0.95F), rated_sign("狗", "100.00", 0.95F)})},
  };
  expect_rated(cases);
}

// A bracketed, circled or full-width bracketed line number before a sign is dropped. So (1) 鼠 80
// is a sign bet, not number 1 at anything.
TEST(SlipPreview, ALineNumberBeforeASignBetIsNoNumber) {
  const Case cases[] = {
      {"a bracketed line number", "(1) 鼠 80", sign_at("鼠", "80.00")},
      {"a circled line number", "① 鼠 80", sign_at("鼠", "80.00")},
      {"full-width brackets", "（2）马 10", sign_at("马", "10.00")},
      {"a circled number and a unit", "② 狗 50元", sign_at("狗", "50.00")},
      {"two sign bets after a line number", "(3) 羊20 鼠10", then({sign_at("羊", "20.00"), sign_at("鼠", "10.00")})},
  };
  expect_previews(cases);
}

// Lines with 共, 小计, 总计, 合计 or 共计 count bets or money and give no bet. This holds alone or after a
// run, a wrapped run or a sign run: 共3注30元 after a run leaves only the run's three bets.
TEST(SlipPreview, TotalsAreNoBets) {
  const Case cases[] = {
      {"a total of bets and money", "共 6 注 60 元", {}},
      {"a subtotal", "小计 3 注 30", {}},
      {"a total after a run", "01 02 03各10 共3注30元", at({1, 2, 3}, "10.00")},
      {"a grand total", "总计 2注 20元", {}},
      {"a sum of money only", "合计：60元", {}},
      {"a total in full width", "共６注６０元", {}},
      {"a total on the line after the bets", "12 50\n13 20\n共2注70元", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"a total after a sign run", "鼠牛各10 共8注80元", then({sign_at("鼠", "10.00"), sign_at("牛", "10.00")})},
      {"a total after a wrapped run", "01 02\n03各5元 共计15", at({1, 2, 3}, "5.00")},
  };
  expect_previews(cases);
}

// Chat-header dates such as 12-17 or 12/03 beside a time give no bet, nor do hours in words with
// 点, 时, 分 or 半. They are skipped before a bet on the same line or the next.
TEST(SlipPreview, ChatHeaderDatesAndClockWordsAreNoBets) {
  const Case cases[] = {
      {"a month-day date and a time", "12-17 09:15", {}},
      {"a slashed date, a time and a name", "12/03 17:33 三哥", {}},
      {"hour and minutes in words", "12点50", {}},
      {"hour and minutes with 时 and 分", "12时30分", {}},
      {"an afternoon hour", "下午3点", {}},
      {"half past", "12点半", {}},
      {"a header in full width", "１２－１７　０９：１５", {}},
      {"a header, then a bet", "12-17 09:15\n12 50", at({12}, "50.00")},
      {"a header with a name, then a run", "12/03 17:33 三哥：01 02各10", at({1, 2}, "10.00")},
      {"an hour in words before a bet", "晚上8点 12 50", at({12}, "50.00")},
      // Without a time beside it, no month has day 50: number and amount.
      {"a dash between a number and an amount", "12-50", at({12}, "50.00")},
      {"a slash between a number and an amount", "12/50", at({12}, "50.00")},
  };
  expect_previews(cases);
}

// 号 after each number marks it as a number of the run, whether the numbers are parted by 、, by
// blanks or by nothing.
TEST(SlipPreview, EveryNumberMarkedWith号SharesTheAmount) {
  const Case cases[] = {
      {"号 after each number, parted by 、", "1号、2号、3号各10元", at({1, 2, 3}, "10.00")},
      {"号 after each number, nothing between", "1号2号3号各10", at({1, 2, 3}, "10.00")},
      {"号 and blanks", "01号 02号各5", at({1, 2}, "5.00")},
      {"two-digit numbers with 号", "12号、13号各20元", at({12, 13}, "20.00")},
      {"full width", "１号２号各１０", at({1, 2}, "10.00")},
  };
  expect_previews(cases);
}

// 每个, 各买, 每注 and 各号 share an amount as 各 does, after numbers, signs, a single number or a wrapped
// run.
TEST(SlipPreview, TheOtherEachWordsShareAnAmount) {
  const Case cases[] = {
      {"每个", "01 02每个10", at({1, 2}, "10.00")},
      {"各买", "01 02各买10", at({1, 2}, "10.00")},
      {"每注", "01 02每注10", at({1, 2}, "10.00")},
      {"各号", "01 02各号10", at({1, 2}, "10.00")},
      {"每个 after signs", "鼠牛每个5", then({sign_at("鼠", "5.00"), sign_at("牛", "5.00")})},
      {"每注 closing a wrapped run", "01 02\n03每注10元", at({1, 2, 3}, "10.00")},
      {"各买 after one number", "07各买20", at({7}, "20.00")},
  };
  expect_previews(cases);
}

// A line number needs the blank after its point, or brackets, or a circle. With those, 1. 12 13各10
// keeps only 12 and 13, and 10. before a run is dropped even though 10 is a possible bet number.
TEST(SlipPreview, ALineNumberAtTheStartIsNoBetNumber) {
  const Case cases[] = {
      {"a numbered line with its blank", "1. 12 13各10", at({12, 13}, "10.00")},
      {"a circled line number", "① 12 50", at({12}, "50.00")},
      {"a bracketed line number", "(1) 12 50", at({12}, "50.00")},
      {"a line number of two digits", "10. 01 02各5", at({1, 2}, "5.00")},
      {"full-width brackets", "（3）12 50", at({12}, "50.00")},
      // Without the blank a point parts numbers, as in any run.
      {"points between numbers", "1.2.3各10", at({1, 2, 3}, "10.00")},
      {"without its blank 2. is no line number", "2.12 50", {}},
  };
  expect_previews(cases);
}

// ~, ～, 到 and 至 between two numbers give every number from one to the other inclusive, so 40到49
// gives ten bets at 1.00. A dash still gives only its two ends. A range inside a run expands in
// place: 10~12 after 01 02 gives 10, 11 and 12.
TEST(SlipPreview, ARangeStandsForEveryNumberInIt) {
  const Case cases[] = {
      {"a tilde", "1~5各10", from_to(1, 5, "10.00")},
      {"a full-width tilde", "1～5各10", from_to(1, 5, "10.00")},
      {"到", "1到5各10", from_to(1, 5, "10.00")},
      {"至", "1至5各10", from_to(1, 5, "10.00")},
      {"a dash still parts two numbers", "1-5各10", at({1, 5}, "10.00")},
      {"a range inside a run", "01 02 10~12各5", at({1, 2, 10, 11, 12}, "5.00")},
      {"a range over two digits", "40到49各1", from_to(40, 49, "1.00")},
      // Written backwards or past 49, a range says no plain set of numbers.
      {"a range written backwards", "5~1各10", {}},
      {"a range that ends past 49", "45~50各10", {}},
      {"a range that starts at 0", "0~3各10", {}},
  };
  expect_previews(cases);
}

// 万, w or full-width ｗ after an amount multiplies it by 10000. So 1.5万 gives 15000.00, and
// 9999.99万 gives 99999900.00, the largest accepted. 10000万, which would be 100000000.00, is
// refused.
TEST(SlipPreview, TenThousandMultipliesTheAmount) {
  const Case cases[] = {
      {"万", "12 1万", at({12}, "10000.00")},
      {"万 with a decimal", "12 1.5万", at({12}, "15000.00")},
      {"w", "12 1w", at({12}, "10000.00")},
      {"a full-width w", "12 1ｗ", at({12}, "10000.00")},
      {"万 and a unit", "12 1万元", at({12}, "10000.00")},
      {"a shared amount in 万", "01 02各2万", at({1, 2}, "20000.00")},
      {"a sign bet in 万", "马 1万", sign_at("马", "10000.00")},
      {"the largest amount in 万", "12 9999.99万", at({12}, "99999900.00")},
      {"past the largest amount", "12 10000万", {}},
      // The amount before 万 is read by the amount's own rules, which take two places at most.
      {"three places before 万", "12 1.555万", {}},
  };
  expect_previews(cases);
}

// 特, 特码 and 肖 around a sign, and the units 个 and 蚊, leave a plain sign bet. A 平特 or 平码 word before
// the bets refuses the whole line, including a number bet after it.
TEST(SlipPreview, SignFormsAndBetsThisLedgerDoesNotKeep) {
  const Case cases[] = {
      {"特 before a sign", "特鼠 10", sign_at("鼠", "10.00")},
      {"特码 before a sign", "特码鼠 10", sign_at("鼠", "10.00")},
      {"肖 after a sign", "鼠肖 10", sign_at("鼠", "10.00")},
      {"the unit 个", "鼠 10个", sign_at("鼠", "10.00")},
      {"the unit 蚊", "鼠10蚊", sign_at("鼠", "10.00")},
      {"特码, a blank and a unit", "特码 马 20元", sign_at("马", "20.00")},
      {"肖 and 个 together", "羊肖20个", sign_at("羊", "20.00")},
      // 特码 names the special number, which is what every bet of this ledger is on.
      {"特码 before a number bet", "特码 12 50", at({12}, "50.00")},
      {"平特 before a sign", "平特鼠10", {}},
      {"平码 before numbers", "平码 12 50", {}},
      {"a 平特 line gives no bet at all", "平特 马 10 12 50", {}},
  };
  expect_previews(cases);
}

// Lines of numbers without an amount join the run that the next amount closes. This holds even for
// one number to a line, or for the amount alone on its own line. A blank line still breaks them
// apart.
TEST(SlipPreview, AWrappedRunIsOneRun) {
  const Case cases[] = {
      {"a line of one number inside a run", "01 02\n03\n04 05各10", from_to(1, 5, "10.00")},
      {"commas between numbers", "01,02,03\n04,05各10", from_to(1, 5, "10.00")},
      {"the amount on a line of its own", "01 02 03\n各10", at({1, 2, 3}, "10.00")},
      {"full-width commas between numbers", "01，02，03\n04，05各10", from_to(1, 5, "10.00")},
      {"several lines of one number", "01 02\n03\n04\n05各10元", from_to(1, 5, "10.00")},
      // A lone number line below a bet starts the run it precedes rather than standing alone.
      {"a run that starts with one number", "12 50\n03\n04 05各10", then({at({12}, "50.00"), at({3, 4, 5}, "10.00")})},
      {"a blank line still ends a run", "01 02\n\n03各10", then({at({1}, "2.00"), at({3}, "10.00")})},
  };
  expect_previews(cases);
}

// Bets marked by 号, 元 or = need no separator, so 12号50元13号20元 gives two bets. A trailing comma, or
// a word after it, leaves the bet standing.
TEST(SlipPreview, SeveralBetsOnALineWithoutSeparators) {
  const Case cases[] = {
      {"号 and 元 on each bet", "12号50元 13号20元", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"an equals sign on each bet", "12=50 13=20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"nothing at all between bets", "12号50元13号20元", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"three bets", "12=50 13=20 14=30", then({at({12}, "50.00"), at({13}, "20.00"), at({14}, "30.00")})},
      {"号 without a unit", "12号50 13号20", then({at({12}, "50.00"), at({13}, "20.00")})},
      {"a trailing full-width comma", "12 50，", at({12}, "50.00")},
      {"a trailing full-width comma after a unit", "12号50元，", at({12}, "50.00")},
      // A word after the comma goes as a name after a bet does.
      {"a comma and thanks", "12 50，谢谢", at({12}, "50.00")},
      // Blanks alone do not say which digits are numbers and which amounts.
      {"four numbers parted by blanks only", "12 50 13 20", {}},
  };
  expect_previews(cases);
}

// 取消, 作废 or 撤销 drops the bets of its own line, and the whole wrapped run when it sits on the
// closing line. 改成 or 改为 replaces the earlier bet on the same number. Other bets, and the other
// numbers of a run, keep their first amounts.
TEST(SlipPreview, CancelledAndChangedLines) {
  const Case cases[] = {
      {"取消 in full-width brackets", "12 50（取消）", {}},
      {"取消 in brackets", "12 50(取消)", {}},
      {"作废 after the bet", "12 50 作废", {}},
      {"撤销 before the bet", "撤销 12 50", {}},
      {"a cancelled run", "取消 01 02各10", {}},
      // A cancelled line takes no other line with it.
      {"a cancel on the line after", "12 50\n13 20 取消", at({12}, "50.00")},
      {"a cancel on the line before", "撤销 13 20\n12 50", at({12}, "50.00")},
      // The closing line of a wrapped run cancels the whole run it ends.
      {"a cancel on the closing line of a run", "01 02\n03各10 作废", {}},
      {"改成 replaces the bet on its number", "12 50\n改成12 80", at({12}, "80.00")},
      {"改为 with a unit", "12 50\n改为 12 80元", at({12}, "80.00")},
      {"a change to one bet of the line before", "12 50;13 20\n改成13 30", then({at({12}, "50.00"), at({13}, "30.00")})},
      {"a change to one number of a run", "01 02各10\n改成02 20", then({at({1}, "10.00"), at({2}, "20.00")})},
      // With no bet before it to replace, the change is the bet that was meant.
      {"a change with nothing before it", "改成12 80", at({12}, "80.00")},
  };
  expect_previews(cases);
}

// When pieces of a line read differently, each stands or falls alone: a sign bet survives a bare
// number, a 1e3 amount or a 1,00 amount beside it. A minus sign, or a full-width hyphen, before an
// amount or number gives no bet on the line.
TEST(SlipPreview, PiecesThatReadStandWhenAnotherDoesNot) {
  const Case cases[] = {
      {"two sign bets and a number bet", "马10 羊20 12 50",
       then({sign_at("马", "10.00"), sign_at("羊", "20.00"), at({12}, "50.00")})},
      {"a sign bet and a number bet", "马10 12 50", then({sign_at("马", "10.00"), at({12}, "50.00")})},
      {"a run and a number bet", "01 02各10元 12 50", then({at({1, 2}, "10.00"), at({12}, "50.00")})},
      {"a refused run drops itself only", "01 02各10.555 04 05各20", at({4, 5}, "20.00")},
      // The number alone is dropped by itself; the sign bet beside it stands.
      {"a number alone after a sign bet", "马10 12", sign_at("马", "10.00")},
      {"a number alone after a sign bet with a colon", "马:10 12", sign_at("马", "10.00")},
      {"two sign bets and a number alone", "马10 羊20 12", then({sign_at("马", "10.00"), sign_at("羊", "20.00")})},
      {"a sign bet and a refused one", "鼠10 牛1e3", sign_at("鼠", "10.00")},
      {"a number bet and a refused sign bet", "12 50 马1,00", at({12}, "50.00")},
      {"a minus sign is a sign", "12 −50", {}},
      {"a minus sign before the number", "−12 50", {}},
      {"a full-width hyphen is a sign", "12 －50", {}},
  };
  expect_previews(cases);
}

// A line as long as a chat of sign bets is read whole, every bet in its place.
TEST(SlipPreview, ALongLineOfSignBetsReadsEveryBet) {
  // 512 pairs make a line of 1024 sign bets, 6144 bytes of UTF-8. That is long enough that a
  // reading which stopped partway or dropped bets would show in the comparison.
  constexpr int PAIRS = 512;
  std::string line;
  Bets want;
  // The expected items for one pair, built once and appended per pair, so `want` grows in the same
  // order as the line.
  const Bets pair = then({sign_at("马", "10.00"), sign_at("羊", "20.00")});
  for (int i = 0; i < PAIRS; ++i) {
    // Each pair ends in a blank, so the line ends with one too, and the expected list has nothing
    // for it.
    line += "马10 羊20 ";
    want.insert(want.end(), pair.begin(), pair.end());
  }
  Bets got;
  // Parsed directly rather than through expect_rows, since the input is built at run time and has
  // no table row to trace.
  for (const ParsedBetItem& item : parse_ticket_text(line, horse_year().mapping())) {
    got.emplace_back(item.number, item.amount.to_string());
  }
  // One comparison of the whole list: every sign bet expanded to its sign's numbers, in line
  // order.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kestrova::ocr
