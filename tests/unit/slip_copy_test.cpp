// A chat copy read as the messages it holds: quotes booked once, later lines that take back or
// change a bet, lines the OCR ran together or cut, and the mark a reading gets when something
// around it was left unread. Each row gives what the preview shows: number, amount and whether
// the item is marked (its confidence below the page's 0.60), in order.
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <vector>

namespace kestrova::ocr {
namespace {

using Item = std::tuple<int, std::string, bool>;  // number, amount, marked
using Items = std::vector<Item>;

constexpr bool SURE = false;
constexpr bool MARKED = true;

// The year of the horse: 马 1 13 25 37 49, 鼠 7 19 31 43, 羊 12 24 36 48, 狗 9 21 33 45,
// 鸡 10 22 34 46, 龙 3 15 27 39.
const zodiac::ZodiacMapping& horse_year() {
  static const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  return mapping;
}

Items at(std::initializer_list<int> numbers, const std::string& amount, bool marked) {
  Items out;
  for (const int n : numbers) out.emplace_back(n, amount, marked);
  return out;
}

Items sign_at(const std::string& sign, const std::string& amount, bool marked) {
  Items out;
  for (const std::uint8_t n : horse_year().mapping().at(*zodiac::zodiac_from_char(sign))) out.emplace_back(n, amount, marked);
  return out;
}

Items then(std::initializer_list<Items> parts) {
  Items out;
  for (const Items& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Row {
  std::string name;
  std::string input;
  Items want;
};

Items items_of(const std::string& input) {
  Items got;
  for (const ParsedBetItem& item : parse_ticket_text(input, horse_year().mapping())) {
    got.emplace_back(item.number, item.amount.to_string(), item.confidence < 0.6F);
  }
  return got;
}

void expect_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": \"" + row.input + "\"");
    EXPECT_EQ(items_of(row.input), row.want);
  }
}

// A phone that writes in full width shows its headers so too: the time is no number of a bet.
TEST(SlipCopy, AWritersHeaderInFullWidthIsATime) {
  const Row rows[] = {
      {"name, ideographic blank, time", "阿芬　２０：３０\n０５　１５　２５各２０", at({5, 15, 25}, "20.00", SURE)},
      {"… above a run between full-width commas", "阿芬　２０：３０\n０１，０２，０３各１０", at({1, 2, 3}, "10.00", SURE)},
      {"a full-width time alone", "２０：３０\n０７号 ２０", at({7}, "20.00", SURE)},
      {"the writers told apart",
       "小王　１８：２０\n07号 20\n老周　１８：２１\n07号 30\n小王　１８：２５\n07号取消", at({7}, "30.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, AQuotedBetIsBookedOnceAndAQuoteOfNothingInTheCopyIsMarked) {
  const Row rows[] = {
      {"a reply", "小王 18:20\n25号 80元\n老板 18:21\n回复 小王：25号 80元\n收到", at({25}, "80.00", SURE)},
      {"a quote of a sign bet", "老周 18:00\n鸡20\n老板 18:05\n引用 老周：鸡20", sign_at("鸡", "20.00", SURE)},
      {"between corner brackets", "小王 18:20\n25号 80元\n老板 18:21\n收到\n「小王：25号 80元」", at({25}, "80.00", SURE)},
      {"between white corner brackets", "小王 18:20\n25号 80元\n老板 18:21\n『小王: 25号 80元』", at({25}, "80.00", SURE)},
      {"a line that begins with >", "小王 18:20\n25号 80元\n老板 18:21\n> 25号 80元\n好的", at({25}, "80.00", SURE)},
      {"in a chat that puts names before a colon", "小王：25号 80元\n老板：回复 小王：25号 80元", at({25}, "80.00", SURE)},
      {"a quote shown cut", "小王 18:20\n12号50元 13号20元 14号30元\n老板 18:21\n回复 小王：12号50元 13号…",
       then({at({12}, "50.00", SURE), at({13}, "20.00", SURE), at({14}, "30.00", SURE)})},
      {"a quote of a run that was wrapped", "小王 18:20\n01 02 03\n04 05各10\n老板 18:21\n> 01 02 03 04 05各10",
       at({1, 2, 3, 4, 5}, "10.00", SURE)},
      {"a quote whose bet stands under other words", "小王 18:20\n25号 80元\n老板 18:21\n「25=80元」", at({25}, "80.00", SURE)},
      {"the original is not in the copy", "老板 18:21\n回复 小王：25号 80元\n收到", at({25}, "80.00", MARKED)},
      // Both are shown, both marked: the operator decides which stands.
      {"the original stands at another amount", "小王 18:20\n25号 50元\n老板 18:21\n回复 小王：25号 80元",
       then({at({25}, "50.00", MARKED), at({25}, "80.00", MARKED)})},
      {"a quote on the line of its original", "13 10「Kevin：13 10」 收到", at({13}, "10.00", SURE)},
      {"a sign run quoted on its own line", "鼠牛各100元「阿B：鼠牛各100元」",
       then({sign_at("鼠", "100.00", SURE), sign_at("牛", "100.00", SURE)})},
      {"an answer with the quote after it", "小王 18:20\n25号 80元\n老板 18:21\n收到「小王：25号 80元」", at({25}, "80.00", SURE)},
  };
  expect_rows(rows);
}

// Another writer who writes a bet back with a question mark asks whether it is right: the bet is
// in doubt until answered, and the question books nothing.
TEST(SlipCopy, ABetAskedBackByAnotherWriterIsInDoubt) {
  const Row rows[] = {
      {"asked back", "阿珍 20:10\n41号8元\n老板 20:12\n41号8元？", at({41}, "8.00", MARKED)},
      {"… two bets, one other left", "阿珍 20:10\n41号8 06号15\n33号10\n老板 20:12\n41号8 06号15？",
       then({at({41}, "8.00", MARKED), at({6}, "15.00", MARKED), at({33}, "10.00", SURE)})},
      {"… a bet of the asker's own, new", "阿珍 20:10\n41号8\n阿珍 20:15\n06号15？",
       then({at({41}, "8.00", SURE), at({6}, "15.00", SURE)})},
      {"… their own again", "阿珍 20:10\n41号8\n老板 20:12\n收到\n阿珍 20:15\n41号8？",
       then({at({41}, "8.00", SURE), at({41}, "8.00", SURE)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ALaterLineCancelsOrChangesTheBetItNames) {
  const Row rows[] = {
      {"number then cancel", "07号 20\n08号 30\n07号取消", at({8}, "30.00", SURE)},
      {"cancel then number", "07号 20\n取消07号", {}},
      {"no longer wanted", "07号 20\n07号不要了", {}},
      {"not wanted, the number inside", "07号 20\n不要07号了", {}},
      // A cancel in brackets that names a bet of its line is not read: the line's bets are in doubt.
      {"a bet of the line cancelled in brackets", "12号30 14号30（14号取消）", then({at({12}, "30.00", MARKED), at({14}, "30.00", MARKED)})},
      {"… a sign", "鸡20 (鸡不要)", sign_at("鸡", "20.00", MARKED)},
      {"a cancel in brackets that names none", "12号30（作废）", {}},
      {"a sign cancelled", "鸡20\n马10\n鸡取消", sign_at("马", "10.00", SURE)},
      {"a sign for another", "鸡20\n鸡改成狗", sign_at("狗", "20.00", SURE)},
      {"a sign for another, in other words", "鸡20\n鸡换成狗", sign_at("狗", "20.00", SURE)},
      {"a new amount", "44号 50\n44改为60", at({44}, "60.00", SURE)},
      {"a new amount with its words", "44号 50\n44号改成60元", at({44}, "60.00", SURE)},
      {"a sign's new amount", "阿芸\n兔30\n9号20\n阿芸\n兔改成50", then({sign_at("兔", "50.00", SURE), at({9}, "20.00", SURE)})},
      {"… a figure a number can be", "狗 10\n狗改成30", sign_at("狗", "30.00", SURE)},
      {"taken from", "31号 50\n31号减20", at({31}, "30.00", SURE)},
      {"added to", "31号 50\n31号加20", at({31}, "70.00", SURE)},
      {"added to again", "31号 50\n31号再加20", at({31}, "70.00", SURE)},
      {"taken below nothing: marked, not changed", "31号 10\n31号减20", at({31}, "10.00", MARKED)},
      {"one number of a run, in its place", "05 07 09各10\n07改成50",
       then({at({5}, "10.00", SURE), at({7}, "50.00", SURE), at({9}, "10.00", SURE)})},
      {"a new amount of each of a run", "7 8各20\n马30\n7 8改成各40",
       then({at({7, 8}, "40.00", SURE), sign_at("马", "30.00", SURE)})},
      {"… of some numbers of it, with 号", "05 06 07各10\n05号 07号各改成20",
       then({at({5}, "20.00", SURE), at({6}, "10.00", SURE), at({7}, "20.00", SURE)})},
      {"… one of them not the writer's", "老周 18:20\n07号 30\n小王 18:21\n08号 30\n小王 18:22\n07 08改成各40",
       then({at({7}, "40.00", MARKED), at({8}, "40.00", SURE)})},
      {"several numbers cancelled", "12号 20\n13号 20\n14号 20\n12号 13号不要了", at({14}, "20.00", SURE)},
      {"… bare, after the cancel", "01 02 03 04各10\n取消 01 02 04", at({3}, "10.00", SURE)},
      {"the latest bet on the number", "07号 20\n07号 30\n07号取消", at({7}, "20.00", SURE)},
      {"the bet on the number before a sign's", "07号 20\n鼠10\n07号取消", sign_at("鼠", "10.00", SURE)},
      {"the same writer's bet", "小王 18:20\n07号 20\n老周 18:21\n07号 30\n小王 18:25\n07号取消", at({7}, "30.00", SURE)},
      {"another writer's bet is marked, not cancelled", "老周 18:21\n07号 30\n小王 18:25\n07号取消", at({7}, "30.00", MARKED)},
      {"a writer's reply that quotes a bet and cancels it", "小王 18:20\n25号 80元\n小王 18:22\n回复 小王：25号 80元\n取消", {}},
      {"the cancel above the quote", "小王 18:20\n25号 80元\n小王 18:22\n这个不要了\n「小王：25号 80元」", {}},
      {"a quote with a new amount", "小王 18:20\n25号 80元\n小王 18:22\n> 25号 80元\n改成100元", at({25}, "100.00", SURE)},
      {"a quote and its cancel on one line", "小王 18:20\n25号 80元\n26号 80元\n小王 18:22\n「小王：25号 80元」取消", at({26}, "80.00", SURE)},
      {"… its new amount", "小王 18:20\n25号 80元\n小王 18:22\n『小王：25号 80元』 改成100元", at({25}, "100.00", SURE)},
      {"nothing to cancel", "07号取消\n08号 30", at({8}, "30.00", SURE)},
      {"a new amount with decimals", "40号 50元\n40号改为12.5", at({40}, "12.50", SURE)},
      {"… with its unit", "40号 50元\n40改成12.50元", at({40}, "12.50", SURE)},
      // The meaning of cancels on the line itself and of "改成" with a bet stays.
      {"cancelled on its own line", "12 50 作废\n13 20（取消）\n撤销 14 30", {}},
      // … the same as a bet that stands above: that one may be meant.
      {"cancelled on its own line, as it stands above", "12号 20\n13号 30\n12号 20 作废",
       then({at({12}, "20.00", MARKED), at({13}, "30.00", SURE)})},
      {"… at another amount", "12号 20\n12号 30 作废", at({12}, "20.00", SURE)},
      {"a bet this ledger does not keep is no cancel", "羊20\n平特 羊20", sign_at("羊", "20.00", SURE)},
      {"a bet that stands in for another", "12 50\n改成 12 30", at({12}, "30.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ACancelThatNamesNoBetMarksTheWritersMessageAboveIt) {
  const Row rows[] = {
      {"撤单", "小王 18:20\n12号 50\n13号 20\n小王 18:21\n撤单", then({at({12}, "50.00", MARKED), at({13}, "20.00", MARKED)})},
      {"作废", "小王 18:20\n12号 50\n小王 18:21\n作废", at({12}, "50.00", MARKED)},
      {"a cancel said twice", "小王 18:20\n12号 50\n小王 18:21\n撤单 撤单", at({12}, "50.00", MARKED)},
      {"sent wrong, then the cancel", "阿强 19:10\n7号20\n阿强 19:11\n19号30\n发错了撤单",
       then({at({7}, "20.00", SURE), at({19}, "30.00", MARKED)})},
      {"打错了, then the bets again", "小王 18:20\n12号 50\n小王 18:21\n打错了\n小王 18:22\n13号 50",
       then({at({12}, "50.00", MARKED), at({13}, "50.00", SURE)})},
      {"another writer's message stays sure", "老周 18:19\n08号 10\n小王 18:20\n12号 50\n小王 18:21\n打错了",
       then({at({8}, "10.00", SURE), at({12}, "50.00", MARKED)})},
      {"in the same message", "12号 50\n打错了", at({12}, "50.00", MARKED)},
      // The bets again after the words, on their line: those above stay in doubt.
      {"打错了 是 and the bet again", "阿芸 19:00\n兔30\n9号20\n阿芸 19:01\n打错了 是19号20",
       then({sign_at("兔", "30.00", MARKED), at({9}, "20.00", MARKED), at({19}, "20.00", SURE)})},
      {"… after a comma, in the same message", "12号 50\n打错了，13号50", then({at({12}, "50.00", MARKED), at({13}, "50.00", SURE)})},
      {"打错 before a number alone is its cancel", "07号 20\n打错 07号", {}},
      {"a new amount that names nothing", "小王 18:20\n12号 50\n小王 18:21\n改成80元", at({12}, "50.00", MARKED)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, LinesTheOcrJoinedOrCutAreMarked) {
  const Row rows[] = {
      {"an amount run into the next line's number", "01 02各200017号 40",
       then({at({1, 2}, "2000.00", MARKED), at({17}, "40.00", MARKED)})},
      {"two bets with = run together", "12=5013=20", then({at({12}, "50.00", MARKED), at({13}, "20.00", MARKED)})},
      {"a sign's amount run into a range", "兔20027~31各5",
       then({sign_at("兔", "200.00", MARKED), at({27, 28, 29, 30, 31}, "5.00", MARKED)})},
      {"a one-digit amount and a number", "01 02各205号10", then({at({1, 2}, "20.00", MARKED), at({5}, "10.00", MARKED)})},
      {"bets beside the join stay sure", "08号 10，12号5013号20，14号 30",
       then({at({8}, "10.00", SURE), at({12}, "50.00", MARKED), at({13}, "20.00", MARKED), at({14}, "30.00", SURE)})},
      {"a line cut in its amount", "16号3\n0元", at({16}, "3.00", MARKED)},
      {"a shared amount cut", "01 02各1\n00元", at({1, 2}, "1.00", MARKED)},
      {"cut before its point", "05 1\n.5万", at({5}, "1.00", MARKED)},
      {"the bets after the cut piece", "12号5\n0元 13号20元", then({at({12}, "5.00", MARKED), at({13}, "20.00", SURE)})},
      {"a bet on the next line is no cut", "12 50\n13 20", then({at({12}, "50.00", SURE), at({13}, "20.00", SURE)})},
      {"the amount after 号 and a blank run into the next number", "38号 20005号 200",
       then({at({38}, "200.00", MARKED), at({5}, "200.00", MARKED)})},
      {"a shared amount run into the next run's first number", "7 8每个2037 42每个50",
       then({at({7, 8}, "20.00", MARKED), at({37, 42}, "50.00", MARKED)})},
      {"… not where the amount is one a writer stakes", "7 8每个120 42每个50",
       then({at({7, 8}, "120.00", MARKED), at({42}, "50.00", SURE)})},
      {"a kind of bet not kept run onto a bet", "鸡 100蚊平特虎 50", sign_at("鸡", "100.00", SURE)},
      {"numbers after the bets of a line, no amount of theirs", "猪、龙各200元🧧09 17 29",
       then({sign_at("猪", "200.00", MARKED), sign_at("龙", "200.00", MARKED)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, AReadingThatIsNotWholeIsMarked) {
  const Row rows[] = {
      {"x after the amount", "12 50 x3", at({12}, "50.00", MARKED)},
      {"x right after it", "12号50元x3", at({12}, "50.00", MARKED)},
      {"×", "12 50×3", at({12}, "50.00", MARKED)},
      {"*", "12 50 *3", at({12}, "50.00", MARKED)},
      {"X", "鼠10 X2", sign_at("鼠", "10.00", MARKED)},
      {"a count that is not the bets'", "01 02 03各10 (4注)", at({1, 2, 3}, "10.00", MARKED)},
      {"a count that is", "01 02 03各10 (3注)", at({1, 2, 3}, "10.00", SURE)},
      {"a count of the line's bets", "12号50 13号20 2注", then({at({12}, "50.00", SURE), at({13}, "20.00", SURE)})},
      {"共 and a count", "01 02各10 共2个", at({1, 2}, "10.00", SURE)},
      {"a stray number before the bet", "99 12号50", at({12}, "50.00", MARKED)},
      // Digits right after an amount may be part of it: that bet gives nothing, the next is marked.
      {"a stray number in the segment", "12号50 88 13号20", at({13}, "20.00", MARKED)},
      {"a stray number after the bets", "12号50 13号20 88", at({12}, "50.00", MARKED)},
      {"a stray number in another segment", "12号50；88", at({12}, "50.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ThousandAndHundredMultiplyAsTenThousandDoes) {
  const Row rows[] = {
      {"k", "12 5k", at({12}, "5000.00", SURE)},
      {"K", "12 5K元", at({12}, "5000.00", SURE)},
      {"千", "12号3千", at({12}, "3000.00", SURE)},
      {"百", "12 2百", at({12}, "200.00", SURE)},
      {"百 with its unit", "12号2百元", at({12}, "200.00", SURE)},
      {"a point before 千", "12 1.5千", at({12}, "1500.00", SURE)},
      {"a sign's", "马3千", sign_at("马", "3000.00", SURE)},
      {"a shared one", "01 02各2百", at({1, 2}, "200.00", SURE)},
      {"the amount first", "5百 17", at({17}, "500.00", SURE)},
      {"千 spoken short", "12 1千5", {}},
      {"百 spoken short", "12 1百5", {}},
      // A name the reader does not know: read, and marked.
      {"千 in a name", "千千 12 50", at({12}, "50.00", MARKED)},
      {"… before a colon", "千千：12 50", at({12}, "50.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, FormsThatWereMisread) {
  const Row rows[] = {
      {"an amount that runs into 号 is none", "5 9号20元", at({9}, "20.00", MARKED)},
      {"nor one that runs into 号 after a name", "张姐3号 40号10", at({40}, "10.00", MARKED)},
      {"an amount that runs into =", "5 9=20", at({9}, "20.00", MARKED)},
      {"下注 between 号 and the amount", "15号下注30元", at({15}, "30.00", SURE)},
      {"买", "27号买20", at({27}, "20.00", SURE)},
      {"押 after a blank", "8号 押40", at({8}, "40.00", SURE)},
      {"下", "12号下50元", at({12}, "50.00", SURE)},
      {"a word before a currency sign", "27号 押¥30", at({27}, "30.00", SURE)},
      {"two numbers parted by a point before 各", "05.17各20", at({5, 17}, "20.00", SURE)},
      {"… and before 每", "05.17 每10", at({5, 17}, "10.00", SURE)},
      {"a point alone is still an amount", "12 5.17", at({12}, "5.17", SURE)},
      {"N号 M is a bet, not a piece of the run below", "33号 15\n02 09各40",
       then({at({33}, "15.00", SURE), at({2, 9}, "40.00", SURE)})},
      {"several bets with 号 and no unit", "14号25 15号35", then({at({14}, "25.00", SURE), at({15}, "35.00", SURE)})},
      {"… the first amount above 49", "14号250 15号35", then({at({14}, "250.00", SURE), at({15}, "35.00", SURE)})},
      {"a run with 号 after each number", "14号 25号 各10", at({14, 25}, "10.00", SURE)},
      {"two numbers above a run keep their reading, marked", "12 30\n01 02各10", at({12, 30, 1, 2}, "10.00", MARKED)},
      {"… parted otherwise than the run, they are a bet", "12 30\n01、02各10",
       then({at({12}, "30.00", SURE), at({1, 2}, "10.00", SURE)})},
      {"… the second with a leading zero is no amount", "01 02\n03各10", at({1, 2, 3}, "10.00", SURE)},
      {"a weekday and a date", "周五 11-20", {}},
      {"a labelled date", "日期 3/14", {}},
      {"a date and a weekday after it", "11.20 周五", {}},
      {"Sunday", "周日 12-7", {}},
      {"a date with no word beside it is still a bet", "11-20", at({11}, "20.00", SURE)},
      {"last digit", "尾数3 各20", {}},
      {"first digit", "头数4 各5", {}},
      {"a digit's tail", "3尾 各20", {}},
      {"a digit's head", "4头各10", {}},
      {"two of two", "二中二 05 17 各20", {}},
      {"three of three", "三中三 01 17 33 各10", {}},
      // Digits right before 尾 or 头 are that bet's, which this ledger does not keep: no amount.
      {"a sign's amount before 头", "牛3头", {}},
      {"… after a blank", "12号 20\n猪 20头", at({12}, "20.00", SURE)},
  };
  expect_rows(rows);
}


TEST(SlipCopy, TwoNumbersAboveALineThatClosesARunAreTheRunsFirstNumbers) {
  const Row rows[] = {
      {"the each-word and amount alone below", "13 39\n各30", at({13, 39}, "30.00", SURE)},
      {"… with a leading zero", "02 43\n各500", at({2, 43}, "500.00", SURE)},
      {"a number alone between them", "21 22\n23\n各 ¥10", at({21, 22, 23}, "10.00", SURE)},
      {"a number alone, then the closing line", "11 12\n13\n14 15各8", at({11, 12, 13, 14, 15}, "8.00", SURE)},
      {"words after the closing amount", "12 30\n各10元 谢谢", at({12, 30}, "10.00", SURE)},
      // The closing line with two numbers of its own still leaves the line above in doubt.
      {"a run of its own below", "12 30\n01 02各10", at({12, 30, 1, 2}, "10.00", MARKED)},
      {"… parted otherwise", "12 30\n01、02各10", then({at({12}, "30.00", SURE), at({1, 2}, "10.00", SURE)})},
  };
  expect_rows(rows);
}

// Digits right after a day, the part of a day, a weekday or 第 are a day of the month, an hour or
// an ordinal as much as a bet's number; an amount with % after it is a share.
TEST(SlipCopy, ANumberThatMayBeADayAnHourOrAnOrdinalOrAnAmountThatIsAShareIsMarked) {
  const Row rows[] = {
      {"a day of the month", "明天12号 20", at({12}, "20.00", MARKED)},
      {"… after a weekday", "周三12号 20", at({12}, "20.00", MARKED)},
      {"an hour", "下午3 20", at({3}, "20.00", MARKED)},
      {"an ordinal", "第3 20", at({3}, "20.00", MARKED)},
      // A word that joins two bets before a bare figure: the figure may be a number.
      {"还有 between 号 and a figure", "12号 还有 20", at({12}, "20.00", MARKED)},
      {"… before an amount with its unit", "12号 还有 20元", at({12}, "20.00", SURE)},
      // A share is no money.
      {"a share", "12号 50%", at({12}, "50.00", MARKED)},
      {"… in full width", "０５ ０６各２０％", at({5, 6}, "20.00", MARKED)},
      {"the first of a run", "明天05 06各10", at({5, 6}, "10.00", MARKED)},
      // Parted by a blank the word is the bets' own; tonight is the draw's.
      {"a blank between", "明天 12号 20", at({12}, "20.00", SURE)},
      {"tonight", "今晚12号 20", at({12}, "20.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ALabelledDateIsADateWithOrWithoutItsColon) {
  const Row rows[] = {
      {"日期 and a colon", "日期:3/14", {}},
      {"日期 and a full-width colon", "日期：12/17", {}},
      {"时间", "时间：12/17", {}},
      {"期号 and a dash", "期号：12-17", {}},
      {"the bets below the date", "日期：12/17\n12号50", at({12}, "50.00", SURE)},
      // Without a label, a month and a day with words after them may be a date or a bet.
      {"a month and a day before words", "11/20 记账\n06号50", then({at({11}, "20.00", MARKED), at({6}, "50.00", SURE)})},
      {"… a dash", "3-14 谢谢", at({3}, "14.00", MARKED)},
      {"no day is past 31", "12/50 记账", at({12}, "50.00", SURE)},
      {"an amount with its unit is no day", "11/20元 谢谢", at({11}, "20.00", SURE)},
      {"nothing after it", "11/20", at({11}, "20.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, AChangeInsideMoreWords) {
  const Row rows[] = {
      {"the writer's bet of an amount", "12号 30\n刚才的30改成50", at({12}, "50.00", SURE)},
      // Where the figure is a number the writer bet on too, either may be meant.
      {"… and a bet on the figure as a number", "30号 10\n12号 30\n刚才的30改成50",
       then({at({30}, "10.00", MARKED), at({12}, "50.00", MARKED)})},
      {"an apology before it", "12号 50\n不好意思，12号改成30", at({12}, "30.00", SURE)},
      {"every bet of the message above", "小王 18:20\n12号 50\n13号 20\n小王 18:21\n全部取消", {}},
      {"… another writer's stay", "老周 18:19\n08号 10\n小王 18:20\n12号 50\n小王 18:21\n全部取消", at({8}, "10.00", SURE)},
      {"… in its own message", "12号 50\n13号 20\n都取消", {}},
      {"struck, and placed again", "小王 18:20\n12号 50\n小王 18:21\n作废重下\n15号 30", at({15}, "30.00", SURE)},
      {"改 alone", "14号 20\n14号改50", at({14}, "50.00", SURE)},
      {"少", "48号 100\n48号少50", at({48}, "50.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, AWordTheReaderDoesNotKnowMarksTheReading) {
  const Row rows[] = {
      {"删掉", "15号 20\n15号删掉", at({15}, "20.00", MARKED)},
      {"another sign's emoji after a sign bet", "猴20🐶", sign_at("猴", "20.00", MARKED)},
      {"去掉", "15号 20\n去掉15号", at({15}, "20.00", MARKED)},
      {"不买了", "15号 20\n15号不买了", at({15}, "20.00", MARKED)},
      {"换 without 成", "猴20\n猴换鼠", sign_at("猴", "20.00", MARKED)},
      {"not this but that", "12号 20\n不是20是50", at({12}, "20.00", MARKED)},
      {"a floor and a building", "我在3号楼 20层", at({3}, "20.00", MARKED)},
      {"a question about last time", "老板 上次的5号 20 结了吗", at({5}, "20.00", MARKED)},
      {"a name after the bet", "12号50 张三", at({12}, "50.00", MARKED)},
      {"words before a sign run", "今天手气 鼠牛各10", then({sign_at("鼠", "10.00", MARKED), sign_at("牛", "10.00", MARKED)})},
      {"only the line that holds the word", "12号50\n13号20 哈喽", then({at({12}, "50.00", SURE), at({13}, "20.00", MARKED)})},
      {"the writer's bet messages above it", "小王 18:20\n15号 20\n小王 18:25\n12号 30\n小王 18:30\n15号删掉",
       then({at({15}, "20.00", MARKED), at({12}, "30.00", SURE)})},
      {"a bet not kept beside a number's 号", "12号 50 双", at({12}, "50.00", MARKED)},
      // Beside words that change nothing, a word that changes a bet still marks it.
      {"删掉 after a word of time", "15号 20\n今天 15号删掉", at({15}, "20.00", MARKED)},
      {"不买了 after words of buying", "15号 20\n明天再买 15号不买了", at({15}, "20.00", MARKED)},
      {"上次的 beside money owed", "老板 上次的5号 20 先欠着", at({5}, "20.00", MARKED)},
      {"a room beside a hope", "希望中 我在3号室 20", at({3}, "20.00", MARKED)},
      // 撤回 alone is the writer taking a bet back; only the chat's own line of a message taken
      // back changes nothing.
      {"撤回 after the bet", "12号 50 撤回", at({12}, "50.00", MARKED)},
      {"撤回 between 号 and the amount", "12号撤回50", at({12}, "50.00", MARKED)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, WordsThatChangeNothingKeepTheReadingSure) {
  const Row rows[] = {
      {"老板 and 谢谢", "老板 12号50 谢谢", at({12}, "50.00", SURE)},
      {"帮我", "帮我买 01 02各10", at({1, 2}, "10.00", SURE)},
      {"麻烦", "麻烦 马20", sign_at("马", "20.00", SURE)},
      {"收到", "收到 12号50", at({12}, "50.00", SURE)},
      {"好的", "好的，12 50", at({12}, "50.00", SURE)},
      {"a name before a time", "王五 09:31 12 50", at({12}, "50.00", SURE)},
      {"a name before a colon", "张三：01/02各5 谢谢", at({1, 2}, "5.00", SURE)},
      {"emoji", "12号50👍", at({12}, "50.00", SURE)},
      {"已收到", "已收到 12号 50", at({12}, "50.00", SURE)},
      {"收到 before bets of which none stands", "小王 18:20\n收到 12号50", at({12}, "50.00", SURE)},
      {"… beside one of a sign's numbers", "小王 18:20\n兔200\n小王 18:21\n收到 16号20",
       then({sign_at("兔", "200.00", SURE), at({16}, "20.00", SURE)})},
      {"各位 is no each-word", "各位 12号50", at({12}, "50.00", SURE)},
      {"a sign's emoji beside its sign", "🐮牛 30", sign_at("牛", "30.00", SURE)},
      {"… after its bet", "猴20🐵", sign_at("猴", "20.00", SURE)},
      {"… after its bet's unit", "猴 20元🐵", sign_at("猴", "20.00", SURE)},
      // Each sign of a run with its emoji: the run goes on across them.
      {"… before each sign of a run", "🐯虎 🐔鸡 各20", then({sign_at("虎", "20.00", SURE), sign_at("鸡", "20.00", SURE)})},
      {"… after a sign of a run", "龙🐲、蛇 各5", then({sign_at("龙", "5.00", SURE), sign_at("蛇", "5.00", SURE)})},
      {"… after the last sign of a run", "龙🐲、蛇🐍 各5", then({sign_at("龙", "5.00", SURE), sign_at("蛇", "5.00", SURE)})},
      {"… after a sign alone before its amount", "蛇🐍 5元", sign_at("蛇", "5.00", SURE)},
      {"蚊 after any amount", "12号 50蚊", at({12}, "50.00", SURE)},
      // Lines that give no bet and name none: the bets above them stay as they are.
      {"talk of the last draw", "12号 20\n昨晚开的12", at({12}, "20.00", SURE)},
      {"… with a sign and 号", "20 50\n昨天鼠，20号", at({20}, "50.00", SURE)},
      {"money paid", "12号 50\n[转账] ¥50.00", at({12}, "50.00", SURE)},
      {"a bet this ledger does not keep, as a word", "12号 50\n买大 1000", at({12}, "50.00", SURE)},
  };
  expect_rows(rows);
}

// The words of a chat by their kinds: of time, of buying, of starting again, of money owed or
// paid, and of hope; each kind on a bet line and on a line of its own.
TEST(SlipCopy, TheKindsOfWordsThatChangeNothingKeepTheReadingSure) {
  const Row rows[] = {
      {"time", "明天 12号50", at({12}, "50.00", SURE)},
      {"… of a draw", "这期 本期 12号50", at({12}, "50.00", SURE)},
      {"… tonight, with buying", "今晚再来个 马20", sign_at("马", "20.00", SURE)},
      {"buying", "还买 12号50\n也买 13号20", then({at({12}, "50.00", SURE), at({13}, "20.00", SURE)})},
      {"… the first time", "第一次买 12号50", at({12}, "50.00", SURE)},
      {"… wanting", "还要 01 02各10", at({1, 2}, "10.00", SURE)},
      {"starting again, nothing above", "重新来 12号50", at({12}, "50.00", SURE)},
      {"money owed", "蛇 30 先欠着", sign_at("蛇", "30.00", SURE)},
      {"… on account", "蛇 30 先记账", sign_at("蛇", "30.00", SURE)},
      {"… paid later", "12号50 明天转你", at({12}, "50.00", SURE)},
      {"… paid soon", "12号50 待会转", at({12}, "50.00", SURE)},
      {"… as 块钱", "12号50块钱", at({12}, "50.00", SURE)},
      {"hope", "12号50 希望中", at({12}, "50.00", SURE)},
      {"… a promise", "12号50 中了请你吃饭", at({12}, "50.00", SURE)},
      {"… a rumour", "听说很旺 12号50", at({12}, "50.00", SURE)},
      // Lines of their own: no bet, and none of their figures names one.
      {"money owed with its sum", "12号 50\n先欠着50 明天转你", at({12}, "50.00", SURE)},
      {"money sent", "12号 50\n转你的是50块", at({12}, "50.00", SURE)},
      {"a hope", "12号 50\n希望中 中了请你吃饭", at({12}, "50.00", SURE)},
      // A writer's name made of such words stays a name.
      {"a name of words of luck", "好运来：12号50\n阿明：12号30\n好运来：12号取消", at({12}, "30.00", SURE)},
  };
  expect_rows(rows);
}

// A line that says the picture is cut or unclear leaves the bets of the message above it in doubt,
// whoever says it.
TEST(SlipCopy, APictureCutOrUnclearLeavesTheBetsAboveInDoubt) {
  const Row rows[] = {
      {"the writer's note", "阿丽\n14 28各6\n（截图到这里）", at({14, 28}, "6.00", MARKED)},
      {"the agent's", "老六66 20:40\n牛 羊各7\n店主 20:41\n后面看不清", then({sign_at("牛", "7.00", MARKED), sign_at("羊", "7.00", MARKED)})},
      {"only the message above", "小王 19:00\n12号 50\n小王 19:01\n13号 5\n店主 19:02\n图片模糊",
       then({at({12}, "50.00", SURE), at({13}, "5.00", MARKED)})},
      {"a line of blocks the OCR could not read", "阿彩 19:00\n31号 40\n32号 4\n▒",
       then({at({31}, "40.00", MARKED), at({32}, "4.00", MARKED)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, StartingAgainLeavesTheWritersBetsAboveInDoubt) {
  const Row rows[] = {
      {"a message above", "小王 18:20\n12号50\n小王 18:21\n重新来 15号30", then({at({12}, "50.00", MARKED), at({15}, "30.00", SURE)})},
      {"on a line of its own", "小王 18:20\n12号50\n小王 18:21\n重新下\n15号30", then({at({12}, "50.00", MARKED), at({15}, "30.00", SURE)})},
      {"another writer's stay sure", "老周 18:19\n08号 10\n小王 18:20\n重新来 15号30", then({at({8}, "10.00", SURE), at({15}, "30.00", SURE)})},
      {"after a cancel of them all", "小王 18:20\n12号50\n小王 18:21\n全部取消\n重新下 15号30", at({15}, "30.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ATotalThatIsNotTheSumOfItsBetsMarksThem) {
  const Row rows[] = {
      {"a total too large", "12号 30\n13号 30\n合计90", then({at({12}, "30.00", MARKED), at({13}, "30.00", MARKED)})},
      {"a total that matches", "12号 30\n13号 30\n合计60", then({at({12}, "30.00", SURE), at({13}, "30.00", SURE)})},
      {"a run's total on its line", "01 02 03各10 共3注30元", at({1, 2, 3}, "10.00", SURE)},
      {"… that does not match", "01 02 03各10 共3注40元", at({1, 2, 3}, "10.00", MARKED)},
      {"signs counted once", "鼠牛各10 合计20", then({sign_at("鼠", "10.00", SURE), sign_at("牛", "10.00", SURE)})},
      {"signs counted by their numbers", "鼠牛各10 共8注80元", then({sign_at("鼠", "10.00", SURE), sign_at("牛", "10.00", SURE)})},
      {"the agent's sum of the message above", "小王 18:20\n12号 30\n13号 20\n老板 18:21\n收到，合计50",
       then({at({12}, "30.00", SURE), at({13}, "20.00", SURE)})},
      {"… that does not match", "小王 18:20\n12号 30\n13号 20\n老板 18:21\n收到，合计60",
       then({at({12}, "30.00", MARKED), at({13}, "20.00", MARKED)})},
      {"a count of bets that is not theirs", "12号 30\n共3注", at({12}, "30.00", MARKED)},
      {"the agent's sum of the bets as written, one struck since", "龙哥 15:30\n09 10各100\n龙哥 15:31\n不要10号了\n老板 15:32\n收到，合计200",
       at({9}, "100.00", SURE)},
      {"the agent's sum of the writer's last two messages", "小王 18:20\n12号 30\n小王 18:21\n13号 20\n老板 18:22\n收到，合计50",
       then({at({12}, "30.00", SURE), at({13}, "20.00", SURE)})},
      {"… of the bets as sent, one changed since", "小王 18:20\n12号 30\n13号 20\n小王 18:21\n12号改50\n老板 18:22\n收到，合计50",
       then({at({12}, "50.00", SURE), at({13}, "20.00", SURE)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ARepeatIsNoNewBet) {
  const Row rows[] = {
      {"two screenshots' overlap", "小王 18:20\n12号50\n老周 18:21\n13号20\n小王 18:20\n12号50\n老周 18:21\n13号20\n老周 18:25\n14号30",
       then({at({12}, "50.00", SURE), at({13}, "20.00", SURE), at({14}, "30.00", SURE)})},
      {"… read again with look-alike letters", "小王 18:20\n18号 50\n28号 50\n小王 18:20\nl8号 5O\n28号 50\n老周 18:25\n14号30",
       then({at({18}, "50.00", SURE), at({28}, "50.00", SURE), at({14}, "30.00", SURE)})},
      {"… a change in it applied once", "小王 18:20\n12号50\n12号60\n小王 18:22\n12号取消\n小王 18:22\n12号取消",
       at({12}, "50.00", SURE)},
      {"… with times alone above names", "18:20\n小王\n12号50\n18:20\n小王\n12号50\n13号20",
       then({at({12}, "50.00", SURE), at({13}, "20.00", SURE)})},
      {"the agent's ok", "阿伟 18:10\n马25\n店主 18:12\n马25 ok", sign_at("马", "25.00", SURE)},
      {"a confirmation", "小王 18:20\n19号50 29号50\n小王 18:25\n确认一下：19号50 29号50",
       then({at({19}, "50.00", SURE), at({29}, "50.00", SURE)})},
      {"sent again", "19号50\n再发一遍：19号50", at({19}, "50.00", SURE)},
      {"said again", "19号50\n我再说一遍 19号50", at({19}, "50.00", SURE)},
      {"a confirmation that differs", "19号50\n确认一下：19号60", then({at({19}, "50.00", MARKED), at({19}, "60.00", MARKED)})},
      {"… in one bet of two, by the agent", "阿明 20:10\n19号50 29号50\n老板 20:12\n确认 19号50 29号60",
       then({at({19}, "50.00", SURE), at({29}, "50.00", MARKED), at({29}, "60.00", MARKED)})},
      {"the agent's answer that says the bets again otherwise", "陈 19:50\n22号 1500\n23号 1000\n老板 19:51\n22号一千五 23号一千 收到",
       then({at({22}, "1500.00", SURE), at({23}, "1000.00", SURE)})},
      {"… with their sum and the writer's name", "阿华 19:05\n07 14各10\n鼠牛各30\n老板 19:10\n阿华 07 14各10 鼠牛各30 共80 收到",
       then({at({7, 14}, "10.00", SURE), sign_at("鼠", "30.00", SURE), sign_at("牛", "30.00", SURE)})},
      {"the agent's tick after the bets again", "阿成 20:30\n16号 25 44号 25\n老板 20:31\n16号 25 44号 25 ✅",
       at({16, 44}, "25.00", SURE)},
      {"another writer's bet under its name", "老陈 18:20\n41号 20元\n老板 18:21\n老陈: 41号 20元", at({41}, "20.00", SURE)},
      {"[引用]", "小红 18:20\n25号 80\n老板 18:21\n[引用] 小红：25号 80", at({25}, "80.00", SURE)},
      {"@ its writer", "小芳 18:20\n39号 30\n老板 18:21\n@小芳 39号 30 已记", at({39}, "30.00", SURE)},
      {"its writer's", "小芳 18:20\n39号 30\n老板 18:21\n小芳的 39号 30 收到", at({39}, "30.00", SURE)},
      {"an exact repeat by its writer", "小王：12号50\n老周：13号20\n小王：12号50",
       then({at({12}, "50.00", MARKED), at({13}, "20.00", SURE)})},
      {"the agent asks whether the bets are right", "阿伯 19:12\n32号50\n蛇 20\n老板 19:15\n32号50 蛇20 对吗",
       then({at({32}, "50.00", SURE), sign_at("蛇", "20.00", SURE)})},
      {"… and one differs", "阿伯 19:12\n32号50\n老板 19:15\n32号60 对不对",
       then({at({32}, "50.00", MARKED), at({32}, "60.00", MARKED)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, TheSameBetsWrittenOtherwise) {
  const Row rows[] = {
      {"the amount of one after a run", "05 15 25 35 20块一个", at({5, 15, 25, 35}, "20.00", MARKED)},
      {"… of one bet", "05 15 25 35 5元一注", at({5, 15, 25, 35}, "5.00", SURE)},
      {"… on a line of its own below a wrapped run", "阿伟 19:50\n02 07 12 17\n22 27\n5元/注\n6注 共30",
       at({2, 7, 12, 17, 22, 27}, "5.00", SURE)},
      {"a traditional dragon", "龍20", sign_at("龙", "20.00", SURE)},
      {"a traditional horse", "馬10", sign_at("马", "10.00", SURE)},
      {"a traditional rooster", "雞 30元", sign_at("鸡", "30.00", SURE)},
      {"… written otherwise", "鷄5", sign_at("鸡", "5.00", SURE)},
      {"a traditional pig in a run", "豬、龍各10", then({sign_at("猪", "10.00", SURE), sign_at("龙", "10.00", SURE)})},
      {"號", "12號50元", at({12}, "50.00", SURE)},
      {"bets parted by commas, one after the last too", "9号40，19号40，39号40，", at({9, 19, 39}, "40.00", SURE)},
      {"… by 、", "6号15、26号15、", at({6, 26}, "15.00", SURE)},
      {"號碼 right after the number", "31號碼 40\n6号码 40", then({at({31}, "40.00", SURE), at({6}, "40.00", SURE)})},
      {"特碼", "特碼 馬 20", sign_at("马", "20.00", SURE)},
      {"Chinese numerals", "二十五号八十块", at({25}, "80.00", SURE)},
      {"两百", "12号 两百", at({12}, "200.00", SURE)},
      {"一千", "18号 一千", at({18}, "1000.00", SURE)},
      {"a sign's amount", "马 五十", sign_at("马", "50.00", SURE)},
      {"… before the next sign", "狗三十猪二十", then({sign_at("狗", "30.00", SURE), sign_at("猪", "20.00", SURE)})},
      {"一千五", "18号 一千五", at({18}, "1500.00", SURE)},
      {"零", "9号 一百零五元", at({9}, "105.00", SURE)},
      {"廿", "廿三号 30", at({23}, "30.00", SURE)},
      // A numeral of one letter is a number among the numbers of a run written so.
      {"one-letter numeral first in a run", "五 十五 廿五 各二十", at({5, 15, 25}, "20.00", SURE)},
      {"… between commas, an amount per bet", "三，十三，廿三 每注十块", at({3, 13, 23}, "10.00", SURE)},
      {"… last in it", "十三 三 各十块", at({13, 3}, "10.00", SURE)},
      {"… between 、", "十、二十、三十各十块", at({10, 20, 30}, "10.00", SURE)},
      {"十 alone", "五号 十块 十五号 十块", then({at({5}, "10.00", SURE), at({15}, "10.00", SURE)})},
      {"keycap digits before 号", "7⃣️号 50\n1⃣️7⃣️号 50", then({at({7}, "50.00", SURE), at({17}, "50.00", SURE)})},
      {"a numeral in a name stays a name", "三哥：12 50", at({12}, "50.00", SURE)},
      {"a weekday stays a weekday", "周一 11-20", {}},
      {"a total in words", "12号 60\n一共60元", at({12}, "60.00", SURE)},
      {"a circled number before 号", "⑦号 20", at({7}, "20.00", SURE)},
      {"a circled line number stays one", "① 12 50", at({12}, "50.00", SURE)},
      {"each amount after the run, per bet", "01 02 03 10元/注", at({1, 2, 3}, "10.00", SURE)},
      {"… per number", "01 02 5元/个", at({1, 2}, "5.00", SURE)},
      {"… per sign", "猴 鸡 10元/个", then({sign_at("猴", "10.00", SURE), sign_at("鸡", "10.00", SURE)})},
      {"一注", "01 02 03 一注20", at({1, 2, 3}, "20.00", SURE)},
      {"每注", "05 06 每注10", at({5, 6}, "10.00", SURE)},
      {"都是 closing a wrapped run", "05 06\n07 08\n都是20", at({5, 6, 7, 8}, "20.00", SURE)},
      {"a colon after 号", "12号:50", at({12}, "50.00", SURE)},
      {"… in full width", "１２号：５０元", at({12}, "50.00", SURE)},
      {"a number alone, its amount below", "26号\n80元", at({26}, "80.00", MARKED)},
      {"… not past its message", "小王 18:20\n26号\n老周 18:21\n80元", {}},
      {"… without its unit, no number", "07号\n100", at({7}, "100.00", MARKED)},
      {"… that may be a number stays apart", "07号\n20", {}},
      {"… with words before the number", "老板 33号\n200元\n谢谢", at({33}, "200.00", MARKED)},
      {"financial numerals in traditional writing", "貳拾號 陸拾元", at({20}, "60.00", SURE)},
      // A number and its amount each after its label.
      {"a slash after 号", "8号/30 9号/30", then({at({8}, "30.00", SURE), at({9}, "30.00", SURE)})},
      {"… between the numbers of a run", "5号/6号/7号各10", at({5, 6, 7}, "10.00", SURE)},
      {"labels with colons", "号码：12 金额：50", at({12}, "50.00", SURE)},
      {"… without", "号码 7 金额 20元\n号码：8 金额：30", then({at({7}, "20.00", SURE), at({8}, "30.00", SURE)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ALineLeftUnreadThatNamesAStandingBetLeavesItInDoubt) {
  const Row rows[] = {
      {"two numbers with 号 and no amount", "05号 20\n05号 15号", at({5}, "20.00", MARKED)},
      {"an arrow between them", "05号 20\n05号 → 15号", at({5}, "20.00", MARKED)},
      {"a sign and an each-word alone", "鸡 20\n鸡 各", sign_at("鸡", "20.00", MARKED)},
      {"… the writer's, not another's", "小王 18:20\n05号 20\n老周 18:21\n05号 30\n小王 18:22\n05号 15号",
       then({at({5}, "20.00", MARKED), at({5}, "30.00", SURE)})},
      // A sign said twice on a line of its own is a nickname, wherever it stands.
      {"a nickname is no line left unread", "兔 20\n兔兔\n12号 50", then({sign_at("兔", "20.00", SURE), at({12}, "50.00", SURE)})},
      {"… nor before words", "兔 20\n兔兔撤回了一条消息", sign_at("兔", "20.00", SURE)},
      // One that names no bet that stands, but says what becomes of bets, leaves the writer's above
      // in doubt: the ones it quotes, where it follows a quote.
      {"an each-word under a run", "小李 20:00\n03 13\n23 33\n以上每个号10", then({at({3}, "13.00", MARKED), at({23}, "33.00", MARKED)})},
      {"the same for numbers not bet", "20号 30\n21号 22号也一样", at({20}, "30.00", MARKED)},
      {"a change under a quote", "阿明 19:00\n羊 40\n猪 10\n阿明 19:05\n回复 阿明：羊 40\n改成马",
       then({sign_at("羊", "40.00", MARKED), sign_at("猪", "10.00", SURE)})},
      {"… chatter with a unit says nothing of them", "羊 50\n今天跌了3个点", sign_at("羊", "50.00", SURE)},
      {"words alone that point back at them", "阿强 20:10\n11号 20\n阿强 20:12\n上面的都翻倍", at({11}, "20.00", MARKED)},
      {"… beside numbers", "10号 20\n11号 12号 13号也一样", at({10}, "20.00", MARKED)},
      // A sign that begins words the reader does not know names the sign's bet: they may take it
      // back; a short name begun by one ("龙哥") stays a name.
      {"a sign before words of a cancel", "小王 18:20\n鸡 40\n狗 40\n小王 18:21\n鸡先别买",
       then({sign_at("鸡", "40.00", MARKED), sign_at("狗", "40.00", SURE)})},
      {"… longer ones", "猪 20\n猪就算了吧", sign_at("猪", "20.00", MARKED)},
      {"… not a short name", "龙 20\n龙哥", sign_at("龙", "20.00", SURE)},
      {"… nor the words of a time", "马 20\n马上好", sign_at("马", "20.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ANumberMovedToAnotherKeepsItsAmount) {
  const Row rows[] = {
      {"换成", "16号 20\n16号换成26号", at({26}, "20.00", SURE)},
      {"改成", "16号 20\n16号改成26号", at({26}, "20.00", SURE)},
      {"改为, full width", "16号 20\n１６号改为２６号", at({26}, "20.00", SURE)},
      {"换 alone between numbers", "16号 20\n16换26", at({26}, "20.00", SURE)},
      {"one number of a run, in its place", "05 07 09各10\n07号换成08号",
       then({at({5}, "10.00", SURE), at({8}, "10.00", SURE), at({9}, "10.00", SURE)})},
      {"the writer's own bet", "小王 18:20\n16号 20\n老周 18:21\n16号 30\n小王 18:22\n16号换成26号",
       then({at({26}, "20.00", SURE), at({16}, "30.00", SURE)})},
      {"another writer's, moved and marked", "老周 18:21\n16号 30\n小王 18:22\n16号换成26号", at({26}, "30.00", MARKED)},
      {"nothing to move", "16换26\n08号 30", at({8}, "30.00", SURE)},
      // A figure without 号 after 改成 stays a new amount.
      {"a new amount, not a move", "16号 20\n16号改成26", at({16}, "26.00", SURE)},
      // 换成 between two bare figures may be either: read as the amount, and marked.
      {"换成 between bare figures", "阿强 20:10\n27 37各50\n阿强 20:12\n37换成47",
       then({at({27}, "50.00", SURE), at({37}, "47.00", MARKED)})},
      {"… not where the figure can be no number", "27 37各50\n37换成80", then({at({27}, "50.00", SURE), at({37}, "80.00", SURE)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, AColonBetweenARunAndItsAmountBelongsToTheAmount) {
  const Row rows[] = {
      {"before an amount per bet", "01 21 41：10元/注", at({1, 21, 41}, "10.00", SURE)},
      {"before the each-word", "05 06:各10", at({5, 6}, "10.00", SURE)},
      {"after the each-word", "05 06各：10", at({5, 6}, "10.00", SURE)},
      {"after 号", "22号:30", at({22}, "30.00", SURE)},
      {"… in full width", "２２號：３０\n３２號：３０", then({at({22}, "30.00", SURE), at({32}, "30.00", SURE)})},
      {"signs, before the each-word", "鼠牛：各20", then({sign_at("鼠", "20.00", SURE), sign_at("牛", "20.00", SURE)})},
      {"signs, before an amount per sign", "鼠 牛：10元/个", then({sign_at("鼠", "10.00", SURE), sign_at("牛", "10.00", SURE)})},
      // No word says the amount is each number's: it may be the sum of them.
      {"an amount alone after the colon", "01 21 41：30元", at({1, 21, 41}, "30.00", MARKED)},
  };
  expect_rows(rows);
}

// People call some signs by a name of two characters; a nickname that begins with one is no bet.
TEST(SlipCopy, ASignsCommonNameIsTheSign) {
  const Row rows[] = {
      {"name, blank, amount", "兔子 20\n老鼠 30", then({sign_at("兔", "20.00", SURE), sign_at("鼠", "30.00", SURE)})},
      {"in a run of signs", "猴子、老虎各10", then({sign_at("猴", "10.00", SURE), sign_at("虎", "10.00", SURE)})},
      {"the amount right after it", "老鼠20元", sign_at("鼠", "20.00", SURE)},
      {"a writer called by it", "兔子哥 18:20\n12号 50", at({12}, "50.00", SURE)},
      {"… or by the name itself, before a colon", "小王 18:20\n12号 50\n猴子：龙100",
       then({at({12}, "50.00", SURE), sign_at("龙", "100.00", SURE)})},
      {"… on its own line", "18:20\n猴子\n12号 50", at({12}, "50.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, ASignInAnyWritingTakesAColonBeforeItsAmount) {
  const Row rows[] = {
      {"鷄", "鷄：20", sign_at("鸡", "20.00", SURE)},
      {"龍, half-width colon", "龍:20", sign_at("龙", "20.00", SURE)},
      {"馬 with its unit", "馬：50元", sign_at("马", "50.00", SURE)},
      {"鶏, as another script writes it", "鶏 20", sign_at("鸡", "20.00", SURE)},
      {"simplified", "鸡:20", sign_at("鸡", "20.00", SURE)},
      {"in a message", "小王 18:20\n豬：30", sign_at("猪", "30.00", SURE)},
      {"two signs sharing an amount", "小王 18:20\n雞狗：各20", then({sign_at("鸡", "20.00", SURE), sign_at("狗", "20.00", SURE)})},
      // A name that begins with a sign stays a writer's name.
      {"a name with a sign in it", "鸡哥：12号50", at({12}, "50.00", SURE)},
  };
  expect_rows(rows);
}

TEST(SlipCopy, AWordThatSaysAllNumbersAboveShareTheAmountLeavesNoDoubt) {
  const Row rows[] = {
      {"都是 below two pairs", "30 31\n32 33\n都是20", at({30, 31, 32, 33}, "20.00", SURE)},
      {"都", "30 31\n32 33\n都20", at({30, 31, 32, 33}, "20.00", SURE)},
      {"全部", "30 31\n32 33\n全部 20元", at({30, 31, 32, 33}, "20.00", SURE)},
      {"都 on the line of the last numbers", "30 31\n32 33都20", at({30, 31, 32, 33}, "20.00", SURE)},
      // 各 says each number takes it, not that the first two are no bet of their own.
      {"各 below two pairs stays in doubt", "30 31\n32 33\n各20", at({30, 31, 32, 33}, "20.00", MARKED)},
      // 都 and 全部 before a cancel still take back every bet.
      {"都取消", "12号 50\n13号 20\n都取消", {}},
  };
  expect_rows(rows);
}

// The OCR may join or part a message's lines in one screenshot and not in the other.
TEST(SlipCopy, TheOverlapOfTwoScreenshotsIsReadOnceThoughItsLinesAreJoinedOrPartedOtherwise) {
  const Items signs = then({sign_at("牛", "300.00", SURE), sign_at("羊", "300.00", SURE), sign_at("狗", "300.00", SURE)});
  const Row rows[] = {
      {"joined first, parted again", "小梅 10:05\n31号200牛、羊、狗各300\n我 10:06\n收到\n小梅 10:05\n31号200\n牛、羊、狗各300",
       then({at({31}, "200.00", SURE), signs})},
      {"parted first, joined again", "大海 21:06\n鸡10\n兔100\n阿杰 21:07\n鼠20元\n大海 21:06\n鸡10 兔100\n阿杰 21:07\n鼠20元",
       then({sign_at("鸡", "10.00", SURE), sign_at("兔", "100.00", SURE), sign_at("鼠", "20.00", SURE)})},
      {"parted in three", "小梅 10:05\n12号50 13号50 14号50\n小梅 10:05\n12号50\n13号50\n14号50",
       at({12, 13, 14}, "50.00", SURE)},
      // The first part of a line, then other bets: a message of its own at the same minute.
      {"part of a line, then another", "大刘 16:40\n38号30元  05号40元\n大刘 16:40\n38号30元\n猴各10元",
       then({at({38}, "30.00", SURE), at({5}, "40.00", SURE), at({38}, "30.00", SURE), sign_at("猴", "10.00", SURE)})},
      {"… then the end of the copy", "大刘 16:40\n38号30元  05号40元\n大刘 16:40\n38号30元",
       then({at({38}, "30.00", SURE), at({5}, "40.00", SURE), at({38}, "30.00", SURE)})},
      {"… then another writer", "大刘 16:40\n38号30元  05号40元\n大刘 16:40\n38号30元\n阿强 16:41\n12号 10",
       then({at({38}, "30.00", SURE), at({5}, "40.00", SURE), at({38}, "30.00", SURE), at({12}, "10.00", SURE)})},
  };
  expect_rows(rows);
}

TEST(SlipCopy, TheOverlapOfTwoScreenshotsUnderNamesWithoutATimeIsReadOnce) {
  const Row rows[] = {
      {"the second begins with a name alone", "阿强 20:01\n12号50\n阿芳 20:02\n13号20\n阿芳\n13号20\n阿强 20:05\n14号30",
       then({at({12}, "50.00", SURE), at({13}, "20.00", SURE), at({14}, "30.00", SURE)})},
      {"names alone throughout", "阿强\n12号50\n阿芳\n13号20\n阿强\n12号50\n阿芳\n13号20\n阿芳\n14号30",
       then({at({12}, "50.00", SURE), at({13}, "20.00", SURE), at({14}, "30.00", SURE)})},
      {"a change in the overlap applied once", "阿强\n12号50\n阿强\n12号取消\n阿芳\n13号20\n阿强\n12号取消\n阿芳\n13号20",
       at({13}, "20.00", SURE)},
      // A message said again that is not the last ones before it is its writer's repeat.
      {"not the messages right above", "阿强\n12号50\n阿芳\n13号20\n阿强\n12号50\n阿强\n15号10",
       then({at({12}, "50.00", MARKED), at({13}, "20.00", SURE), at({15}, "10.00", SURE)})},
      {"said again with more below it", "阿强\n12号50\n阿芳\n13号20\n阿芳\n13号20\n13号20",
       then({at({12}, "50.00", SURE), at({13}, "20.00", MARKED)})},
  };
  expect_rows(rows);
}

// The lines of an answer that look like a bet and give nothing, by their number from 1.
std::vector<std::uint32_t> unread_of(const std::string& text) { return read_ticket_text(text, horse_year().mapping()).unread; }

TEST(SlipCopy, ALineThatLooksLikeABetAndGivesNothingIsListed) {
  const std::pair<std::string, std::vector<std::uint32_t>> rows[] = {
      {"12号50\n26号\n谢谢", {2}},
      {"🐲20\n12号50", {1}},
      // The pictures of the twelve signs, and the monkeys that hide their eyes, ears or mouth.
      {"12号50\n🙈30", {2}},
      {"12号50\n🐗 30", {2}},
      {"12号50\n🐏30", {2}},
      {"老王 20:11\n12号50元\n🐴 30元\n谢谢", {3}},
      {"2杯奶茶30块", {1}},
      {"12 50 13", {1}},
      {"15号 20\n15号删掉", {2}},
      // A word the reader does not know between bare numbers: a bet or its change, unread.
      // A bet's number and a figure with a mark between them that no form takes.
      {"13号 20\n12#50", {2}},
      {"13号 20\n12) 50", {2}},
      {"13号 20\n12→50", {2}},
      {"13号 20\n第3) 看这里", {}},
      // A cancel between bets strikes those before it or those after it.
      {"07.21.38各300元撤销 09 40元", {1}},
      {"12号 30 作废 13号 20", {1}},
      {"12 50 作废\n撤销 14 30", {}},
      {"12 删掉 50", {1}},
      {"12 50\n12 删掉 50", {2}},
      {"1赔47", {}},
      {"谢谢 20\n12 谢谢 50", {}},
      {"鼠牛 10", {1}},
      {"猪、龙各200元🧧09 17 29\n12号50", {1}},
      {"狗也要", {1}},  // a sign among words that change nothing
      // A sign inside words, its amount in numerals or after more words, the amount ending the line.
      {"兔子三十", {1}},
      {"12号 20\n要只狗 四十", {2}},
      {"属牛的 来20", {1}},
      {"再来个属蛇的四十", {1}},
      {"12号 20\n猪是30还是300", {}},  // a question about a bet
      // Digits no form read beside bets that were: the line is listed, as numbers the OCR ran
      // together in a run.
      {"05/14/3440/43各10", {1}},
      // A run of numerals between 、 is read whole, a numeral of one letter in it too.
      {"十、二十、三十各十块", {}},
      {"二十、三十各十块", {}},
      // An amount for each of numbers the line does not give, among talk of another day too.
      {"照旧 昨天那些各30\n15号 20", {1}},
      {"12号 20\n昨天的每个10块", {2}},
      // Words that say every bet of some the line names in words shares the figure after them.
      {"阿芳 21:15\n单数的都来30", {2}},
      {"12号 20\n全都来5", {2}},
      // An amount's label before its figure.
      {"金额：50\n12号 20", {1}},
      {"[转账] 金额：50", {}},
      // Words that point back at the bets above, in a line that gave none.
      {"11号 20\n上面的都翻倍", {2}},
      {"10号 20\n11号 12号 13号也一样", {2}},
      {"—— 以上为历史消息 ——\n12号 50", {}},
      // 号 or 码 after a number the reader cannot read: digit by digit, 幺 for one.
      {"幺八号 五十", {1}},
      {"12号50\n二一号 30", {2}},
      {"幺八码 五十", {1}},
      // Lines with digits and no mark of a bet, and lines the reader understood, stay out.
      {"电话 13800138000", {}},
      {"1赔47", {}},
      {"小王 18:20\n12号50\n12号取消", {}},
      {"平特 马10", {}},
      {"共 6 注 60 元", {}},
      {"12-17 09:15", {}},
      {"[语音] 12\"", {}},
      {"第325期", {}},
      {"上期开6狗", {}},
      {"10:37\n兔兔\n12号 50", {}},  // a sign said twice, on a line of its own: a name
      {"12号 50\n牛牛\n13号 20", {}},
      {"牛牛 9:41\n马 50\n老板 9:42\n牛牛 共50", {}},  // … before words
      {"牛牛撤回了一条消息", {}},
      {"牛牛 50", {1}},  // … not before an amount
      {"龙哥 来了", {}},
      {"[转账] ¥130.00", {}},
      {"各位今晚9点截止哦", {}},
      {"买大 1000", {}},
      // Words that hold 号, 每 or 个 and are no bet's marks.
      {"我新号码 13925507781", {}},
      {"明天几号开奖", {}},
      {"我们5个人合买\n16号 500\n每人200", {}},
      // Money sent or owed, with its sum.
      {"12号50\n转你的是50块", {}},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unread_of(text), want);
  }
}

// A row with the lines it leaves unread as well as its items.
struct UnreadRow {
  std::string name;
  std::string input;
  Items want;
  std::vector<std::uint32_t> unread;
};

void expect_unread_rows(std::span<const UnreadRow> rows) {
  for (const UnreadRow& row : rows) {
    SCOPED_TRACE(row.name + ": \"" + row.input + "\"");
    EXPECT_EQ(items_of(row.input), row.want);
    EXPECT_EQ(unread_of(row.input), row.unread);
  }
}

TEST(SlipCopy, ADigitTheOcrCouldNotReadIsNeverDropped) {
  const UnreadRow rows[] = {
      {"a blank after a sign's amount", "阿明 19:00\n猪 3▯", {}, {2}},
      {"… after a sign bet that stands, which it names", "猪 30\n猪 3□", sign_at("猪", "30.00", MARKED), {2}},
      {"a blank in the number", "1▯号 40\n15号 20", at({15}, "20.00", SURE), {1}},
      {"question marks for digits", "2?号 ?0\n15号 20", at({15}, "20.00", SURE), {1}},
      {"a replacement character", "08号 4\uFFFD", {}, {1}},
      // The other glyphs OCR puts for a character it lost, after and before the digits.
      {"a square with round corners", "7号4▢", {}, {1}},
      {"a large circle after a sign's amount", "牛3◯", {}, {1}},
      {"a shade before the number", "▒6号20", {}, {1}},
      {"a light shade", "6号2░", {}, {1}},
      {"a look-alike letter and a blank", "l7号3▢\n15号 20", at({15}, "20.00", SURE), {1}},
      {"a half-width question mark ending the line", "3号4?", {}, {1}},
      // A question mark after an amount asks whether it is right.
      {"a question", "14号50？", at({14}, "50.00", SURE), {}},
  };
  expect_unread_rows(rows);
}

// A bet the reader refused (its amount the OCR ran into the next number, or digits after it) is
// listed with its line, whatever else the line gave.
TEST(SlipCopy, ALineWithABetTheReaderRefusedIsListed) {
  const UnreadRow rows[] = {
      {"an amount run into a number, then digits", "33号7、15号3026 20", at({33}, "7.00", MARKED), {1}},
      {"a grouped amount run into the next run", "15 37每注3,00008 29每注500", at({29}, "500.00", MARKED), {1}},
      {"… on the second line", "12号 50\n15 37每注3,00008 29每注500", then({at({12}, "50.00", SURE), at({29}, "500.00", MARKED)}), {2}},
      {"alone", "12 50 13", {}, {1}},
  };
  expect_unread_rows(rows);
}

// Numbers alone with digits among them that no bet number can be: a run the OCR ran two of its
// numbers together in, above its amount or not.
// A new amount, or one added or taken, that no change form reads: the bets it may change are in
// doubt and the line is listed.
TEST(SlipCopy, AChangeOfAnAmountThatNamesNoBetTheReaderCanTellIsListed) {
  const UnreadRow rows[] = {
      {"the one just before", "12号 20\n刚才的改成30", at({12}, "20.00", MARKED), {2}},
      {"all of them", "12号 20 13号 20\n都改成30", at({12, 13}, "20.00", MARKED), {2}},
      {"added to", "12号 20\n13号 20\n加10", then({at({12}, "20.00", MARKED), at({13}, "20.00", MARKED)}), {3}},
      // Words that hold 加 or 改 without an amount after them are no change.
      {"加 a friend", "12号 20\n加我微信 wx13800001111", at({12}, "20.00", SURE), {}},
      {"改天", "12号 20\n改天 3点见", at({12}, "20.00", SURE), {}},
  };
  expect_unread_rows(rows);
}

TEST(SlipCopy, ARunWithTwoNumbersRunTogetherIsListed) {
  const UnreadRow rows[] = {
      {"above the line that closes it", "03、08、14、2125、30、36\n40、44各8元", at({40, 44}, "8.00", SURE), {1}},
      {"two numbers each side", "26、29、3339、41、42", {}, {1}},
      {"parted by blanks", "26 29 3339 41", {}, {1}},
      {"parted by points, above its amount", "06.25.2833.37\n45.46各100", at({45, 46}, "100.00", SURE), {1}},
      // A run that holds a number twice: the OCR may have cut one across its lines ("2", "6" for 26).
      {"a number twice across lines", "7 17 3\n7 41 各10", at({7, 17, 3, 7, 41}, "10.00", MARKED), {1, 2}},
      {"… on one line", "12 13 12各5", at({12, 13, 12}, "5.00", MARKED), {1}},
      {"a date with points is none", "2024.12.18 开奖\n12号 50", at({12}, "50.00", SURE), {}},
      // Digits beside words are an address's, a phone's or a count's.
      {"an address", "12号 50\n我住3栋2单元602", at({12}, "50.00", SURE), {}},
      {"a phone's digits in groups", "12号 50\n我老婆的 186 1234 5678", at({12}, "50.00", SURE), {}},
  };
  expect_unread_rows(rows);
}

TEST(SlipCopy, ACharacterTheReaderCannotPlaceBeforeAnAmountIsListed) {
  const UnreadRow rows[] = {
      // A sign the OCR broke into a radical and a part, or wrote in a rare form.
      {"a radical and a part", "12号50\n犭句30", at({12}, "50.00", SURE), {2}},
      {"one rare character", "阿明 19:00\n鼡40", {}, {2}},
      {"a letter for zero", "虻2O", {}, {1}},
      // A radical alone, a symbol to Unicode, is the part of a sign the OCR read.
      {"a radical and a letter for zero", "12号50\n⺮4O", at({12}, "50.00", SURE), {2}},
      {"a radical and a unit", "⻊20元", {}, {1}},
      // Look-alike letters alone before the numbers of a run are numbers the OCR misread.
      {"two look-alike letters in a run", "Z l 33各20", at({33}, "20.00", MARKED), {1}},
      {"one, between numbers", "12号50\n07 S 09各5", then({at({12}, "50.00", SURE), at({9}, "5.00", MARKED)}), {2}},
      {"a letter that is no look-alike", "A 33各20", at({33}, "20.00", MARKED), {}},
      // A word that holds a sign right before the amount that ends its line.
      {"a sign's name with more before it", "12号50\n小兔子20", at({12}, "50.00", SURE), {2}},
      {"a letter glued to a sign", "老吴 19:55\nS蛇20", {}, {2}},
      {"… a word with a sign, a blank before the figure", "12号50\n马路 3", at({12}, "50.00", SURE), {}},
      // Talk with a figure in it is no bet's mark.
      {"a word and a time", "等5分钟", {}, {}},
      {"thanks", "谢谢 20", {}, {}},
      {"a nickname with its digits", "阿七77\n12号50", at({12}, "50.00", SURE), {}},
      {"… a doubled one", "丽丽520\n12号50", at({12}, "50.00", SURE), {}},
  };
  expect_unread_rows(rows);
}

TEST(SlipCopy, NumbersWithTheirAmountsAfterASlashOrADashAreListed) {
  const UnreadRow rows[] = {
      {"two pairs", "8/25 9/25", {}, {1}},
      {"three pairs under a bet", "12号50\n3/40 14/10 30/5", at({12}, "50.00", SURE), {2}},
      {"… after dashes", "01-50   02-50\n10-20   20-20   30-20", at({1, 2}, "50.00", SURE), {2}},
      {"two pairs after dashes", "10-20 30-20", {}, {1}},
      {"numbers parted by dashes are no pairs", "3-17-29\n各10", at({3, 17, 29}, "10.00", SURE), {}},
      // Numbers alone wrap a run onto the next line.
      {"numbers parted by slashes", "3/14/25\n各10", at({3, 14, 25}, "10.00", SURE), {}},
  };
  expect_unread_rows(rows);
}

TEST(SlipCopy, TwoNumbersJoinedByADashMayBeARange) {
  const UnreadRow rows[] = {
      // "30-36" is the pair or every number from 30 to 36: its ends are in doubt and the line listed.
      {"two numbers far apart", "30-36各10", at({30, 36}, "10.00", MARKED), {1}},
      {"… a small range", "2-6各20\n15号 20", then({at({2, 6}, "20.00", MARKED), at({15}, "20.00", SURE)}), {1}},
      {"two numbers side by side are the same either way", "7-8各10", at({7, 8}, "10.00", SURE), {}},
      {"three numbers are a run", "3-17-29各10", at({3, 17, 29}, "10.00", SURE), {}},
      {"a tilde is a range", "30~33各10", at({30, 31, 32, 33}, "10.00", SURE), {}},
  };
  expect_unread_rows(rows);
}

}  // namespace
}  // namespace kestrova::ocr
