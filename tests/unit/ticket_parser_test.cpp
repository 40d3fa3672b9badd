// From an engine's text to bets: the coordinate prefix, the merging of number lines that a slip
// broke, and the reading of every merged line through a session's zodiac mapping.
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kestrova::ocr {
namespace {

TEST(TicketText, CoordinatePrefixGoesOnlyWhenItCannotBeBets) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"12,30,220,18,0,01 02各10", "01 02各10"},
      {"12,30,220,18,0,1,2,3各5", "1,2,3各5"},
      {"0050,1,2,3,4,鼠10", "鼠10"},
      // Every field could be a bet number: the line is a bet line and keeps them all.
      {"1,2,3,4,5,6各10", "1,2,3,4,5,6各10"},
      {"0049,1,2,3,4,x", "0049,1,2,3,4,x"},
      {"12,30,220,18,01 02各10", "12,30,220,18,01 02各10"},
      {"12,,220,18,0,x", "12,,220,18,0,x"},
      {"12,30,2a0,18,0,x", "12,30,2a0,18,0,x"},
      {"a\r\nb\n", "a\nb"},
      {"a\rb\n\n", "a\rb\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_recognized_text(c.input), c.want);
  }
}

TEST(TicketText, NumberLinesAreCarriedUpToTheirAmount) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"three lines make one bet line, times and blank lines go",
       "01 02 03\n 04 05 \n06各10\n12:30\n鼠、牛各10",
       {"01 02 03\n04 05\n06各10", "鼠、牛各10"}},
      {"a carry that meets another kind of line is emitted on its own", "01 02\n鼠各5", {"01 02", "鼠各5"}},
      {"a blank line ends the carry", "01 02\n\n03各5", {"01 02", "03各5"}},
      {"a time of day ends the carry", "01 02\n12：30\n03 04各5", {"01 02", "03 04各5"}},
      {"full-width time", "１２:３０", {}},
      {"number lines without an amount stay one carry", "12 13\n14 15", {"12 13\n14 15"}},
      // A number above 49 makes a line a bet of its own, never the start of a run.
      {"a bet line is not swallowed by the run below", "12 50\n01 02各10", {"12 50", "01 02各10"}},
      {"a bet line stays apart from the line below", "12 50\n13 20", {"12 50", "13 20"}},
      {"zero is no bet number either", "00 12\n01 02各10", {"00 12", "01 02各10"}},
      {"full-width numbers are read as the parser reads them", "１２ ５０\n０１ ０２各10", {"１２ ５０", "０１ ０２各10"}},
      {"every number 1 to 49 still merges", "49 01\n１２ ０７\n02各5", {"49 01\n１２ ０７\n02各5"}},
      {"每 ends a run as 各 does", "01 02\n03每10\n04 05", {"01 02\n03每10", "04 05"}},
      {"a tail with a whole amount", "01 02\n03各1,000", {"01 02\n03各1,000"}},
      {"other lines pass trimmed", "  鼠 10  \n\r\n牛20", {"鼠 10", "牛20"}},
      {"a tail with a total", "01 02\n03各5元 共计15", {"01 02\n03各5元 共计15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_ticket_lines(c.input), c.want);
  }
}

struct Want {
  int number;
  std::string amount;
  std::string raw;
  float confidence;
};

std::vector<Want> numbers_at(std::vector<int> numbers, const std::string& amount, const std::string& raw, float c) {
  std::vector<Want> out;
  for (const int n : numbers) out.push_back({n, amount, raw, c});
  return out;
}

std::vector<Want> join(std::vector<Want> a, const std::vector<Want>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_items(const std::vector<ParsedBetItem>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].amount.to_string(), want[i].amount);
    EXPECT_EQ(got[i].raw, want[i].raw);
    EXPECT_EQ(got[i].confidence, want[i].confidence);
  }
}

TEST(TicketText, MergedLinesBecomeNumberBets) {
  // The year of the horse: 马 holds 1, 13, 25, 37, 49; 鼠 7, 19, 31, 43; 牛 6, 18, 30, 42.
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  struct Case {
    std::string name;
    std::string input;
    std::vector<Want> want;
  };
  const std::string merged = "01 02 03\n04 05\n06各10";
  const Case cases[] = {
      {"numbers over three lines share one amount", "01 02 03\n04 05\n06各10\n",
       numbers_at({1, 2, 3, 4, 5, 6}, "10.00", merged, 0.95F)},
      {"signs sharing one amount", "鼠、牛各10",
       join(numbers_at({7, 19, 31, 43}, "10.00", "鼠、牛各10", 0.95F),
            numbers_at({6, 18, 30, 42}, "10.00", "鼠、牛各10", 0.95F))},
      {"comma-separated numbers keep all six bets", "1,2,3,4,5,6各10",
       numbers_at({1, 2, 3, 4, 5, 6}, "10.00", "1,2,3,4,5,6各10", 0.9F)},
      {"coordinates go, marks stay with the shared amount", "12,30,220,18,0,01 02各¥10元",
       numbers_at({1, 2}, "10.00", "01 02各¥10元", 0.95F)},
      {"the group is found inside a chat line", "张三：01/02各5 谢谢", numbers_at({1, 2}, "5.00", "01/02各5", 0.95F)},
      {"an emitted carry is read on its own", "01 02\n鼠 5元",
       join({{1, "2.00", "01 02", 0.95F}}, numbers_at({7, 19, 31, 43}, "5.00", "鼠 5元", 1.0F))},
      {"plain lines go through both parsers", "12 50\n马 ¥20",
       join({{12, "50.00", "12 50", 0.95F}}, numbers_at({1, 13, 25, 37, 49}, "20.00", "马 ¥20", 1.0F))},
      {"a time alone gives nothing", "12:30", {}},
      {"nothing readable", "谢谢老板\n\n", {}},
      {"a bet line above a shared amount keeps its bet", "12 50\n01 02各10",
       join({{12, "50.00", "12 50", 0.95F}}, numbers_at({1, 2}, "10.00", "01 02各10", 0.95F))},
      {"每 shares an amount as 各 does", "01 02每10", numbers_at({1, 2}, "10.00", "01 02每10", 0.95F)},
      {"每 after signs", "鼠牛每10",
       join(numbers_at({7, 19, 31, 43}, "10.00", "鼠牛每10", 0.95F), numbers_at({6, 18, 30, 42}, "10.00", "鼠牛每10", 0.95F))},
      {"a word between the numbers and the amount joins no digits", "01 02张三10", {}},
      // Numbers of a run are whole: "123" gives none of its digits to the run, and the line
      // before the run is read as the bet it is.
      {"a run found after a longer number", "1 123 45各10",
       join({{1, "123.00", "1 123 ", 0.9F}}, numbers_at({45}, "10.00", "45各10", 0.95F))},
      {"a run broken before its 各 shares nothing", "01 02 03 x各5\n04 05", {{4, "5.00", "04 05", 0.95F}}},
      // What cannot belong to an amount ends it, and is never read into it.
      {"a note after the shared amount", "01 02各10(2注)", numbers_at({1, 2}, "10.00", "01 02各10", 0.95F)},
      // "x2" may multiply the amount: the run stands, marked.
      {"a multiplier after the shared amount", "01 02各10x2", numbers_at({1, 2}, "10.00", "01 02各10", 0.5F)},
      {"a comma before the next group", "鼠牛各10，马羊各20",
       join(join(numbers_at({7, 19, 31, 43}, "10.00", "鼠牛各10", 0.95F), numbers_at({6, 18, 30, 42}, "10.00", "鼠牛各10", 0.95F)),
            join(numbers_at({1, 13, 25, 37, 49}, "20.00", "马羊各20", 0.95F),
                 numbers_at({12, 24, 36, 48}, "20.00", "马羊各20", 0.95F)))},
      {"a comma at the end", "01 02各10,", numbers_at({1, 2}, "10.00", "01 02各10", 0.95F)},
      // Two bets counted where one was read: marked.
      {"one number and a count of two", "3各10(2注)", {{3, "10.00", "3各10", 0.5F}}},
      {"one number and its count", "3各10(1注)", {{3, "10.00", "3各10", 0.9F}}},
      {"raw is cut from the answer as received", "０１ ０２各￥１０元 谢谢",
       numbers_at({1, 2}, "10.00", "０１ ０２各￥１０元", 0.95F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_items(parse_ticket_text(c.input, mapping.mapping()), c.want);
  }
}

// What a shared amount books: the same as the amount on lines of its own, one line per number
// (or sign), with the same refusals and confidences; only the raw text differs.
TEST(TicketText, ASharedAmountBooksWhatSingleLinesBook) {
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  struct Case {
    std::string amount;
    std::optional<std::string> books;  // none: refused on every line
  };
  const Case cases[] = {
      {"10", "10.00"},
      {"10.5", "10.50"},
      {"0", "0.00"},
      {"1", "1.00"},  // equal to number 1: less confidence for that one only
      {"1,000", "1000.00"},
      {"12,345,678", "12345678.00"},
      {"99999999.99", "99999999.99"},
      {"¥10元", "10.00"},
      {"¥ 10", "10.00"},
      {"$5", "5.00"},
      {"1,000元", "1000.00"},
      {"１０", "10.00"},
      {"1，000", "1000.00"},
      {"5O", "50.00"},  // a letter taken for a digit, at its cost
      {"10.555", std::nullopt},
      {"1e3", std::nullopt},
      {"1E+3", std::nullopt},
      {"100000000", std::nullopt},
      {"1,00", std::nullopt},
      {"10.", std::nullopt},
      {"10.5.5", std::nullopt},
  };
  const auto booked = [&](const std::string& text) {
    std::vector<std::tuple<int, std::string, float>> out;
    for (const ParsedBetItem& item : parse_ticket_text(text, mapping.mapping())) {
      out.emplace_back(item.number, item.amount.to_string(), item.confidence);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    const auto shared = booked("01 02各" + c.amount);
    EXPECT_EQ(shared, booked("01 " + c.amount + "\n02 " + c.amount));
    EXPECT_EQ(booked("鼠、牛各" + c.amount), booked("鼠 " + c.amount + "\n牛 " + c.amount));
    if (!c.books) {
      EXPECT_TRUE(shared.empty());
      continue;
    }
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(std::get<1>(shared[0]), *c.books);
  }
  // The amounts the cut reading got wrong, with their confidences.
  const auto thousand = parse_ticket_text("01 02各1,000", mapping.mapping());
  ASSERT_EQ(thousand.size(), 2u);
  EXPECT_EQ(thousand[0].amount.to_string(), "1000.00");
  EXPECT_EQ(thousand[0].confidence, 0.92F);
  EXPECT_EQ(thousand[1].raw, "01 02各1,000");
}

// Where the text gives two readings, the reader gives neither; where pieces of a line read
// apart, each stands, and its raw is its own stretch of the line.
TEST(TicketText, PiecesOfALineStandApartAndAmbiguousOnesFall) {
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  struct Case {
    std::string name;
    std::string input;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"digits glued to the amount through a word", "01 02张三10", {}},
      {"a comma followed by no bet", "12 50,13", {}},
      {"a comma followed by a bet", "12 50,13 20", {{12, "50.00", "12 50", 0.95F}, {13, "20.00", "13 20", 0.95F}}},
      {"bytes that are no text part the bets around them", "12 50\xff" "13 20",
       {{12, "50.00", "12 50", 0.95F}, {13, "20.00", "13 20", 0.95F}}},
      // … a name the reader does not know, which leaves the line's bets marked.
      {"a bet before a run keeps the words between", "12 50 张三 01 02各10",
       join({{12, "50.00", "12 50 张三 ", 0.5F}}, numbers_at({1, 2}, "10.00", "01 02各10", 0.5F))},
      {"a run over two lines, closed on its own line", "01 02\n各10", numbers_at({1, 2}, "10.00", "01 02\n各10", 0.95F)},
      {"a range among a run's numbers", "01 03~05各10", numbers_at({1, 3, 4, 5}, "10.00", "01 03~05各10", 0.95F)},
      {"a sign's amount is not repaired", "马1O", {}},
      {"ten thousand and five, spoken short", "12 1万5", {}},
      // What the refused pair meant is not known: the bet beside it is marked.
      {"a refused pair leaves its text out of the next bet's", "12 50 13 20 14=30", {{14, "30.00", " 14=30", 0.5F}}},
      {"a repaired amount after a number keeps its cost", "12 1O", {{12, "10.00", "12 1O", 0.9F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_items(parse_ticket_text(c.input, mapping.mapping()), c.want);
  }
}

// Answers at the 4 MiB cap are read whole and right, however they are shaped.
constexpr std::size_t ANSWER_CAP = 4 << 20;

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() + piece.size() <= bytes) text.append(piece);
  return text;
}

TEST(TicketTextAtTheCap, AMillionNumberLinesThatMergeWithoutAnAmountAreReadLineByLine) {
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  const auto items = parse_ticket_text(repeated("1 1\n", ANSWER_CAP), mapping.mapping());
  ASSERT_EQ(items.size(), ANSWER_CAP / 4);
  EXPECT_EQ(items.front().raw, "1 1");
  EXPECT_EQ(items.back().number, 1);
  EXPECT_EQ(items.back().amount.to_string(), "1.00");
  EXPECT_EQ(items.back().confidence, 0.79999995F);
}

TEST(TicketTextAtTheCap, ALineOfNumbersSharingOneAmountCarriesAShortenedRaw) {
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  // A quarter of the cap: every one of its items carries a copy of the shortened text.
  const std::string run = repeated("01 02 ", ANSWER_CAP / 4 - 8) + "03各5";
  const auto items = parse_ticket_text(run, mapping.mapping());
  ASSERT_EQ(items.size(), (ANSWER_CAP / 4 - 8) / 6 * 2 + 1);
  EXPECT_EQ(items[1].number, 2);
  EXPECT_EQ(items.back().number, 3);
  EXPECT_EQ(items.back().amount.to_string(), "5.00");
  EXPECT_EQ(items.front().raw, run.substr(0, 512) + "…");
  // The items after the first carry the start of the run's text only.
  EXPECT_EQ(items.back().raw, run.substr(0, 32) + "…");
}

TEST(TicketTextAtTheCap, ManyRunsOfBothKindsOnOneLineAreEachReadOnce) {
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  // Each sign run's amount is followed by a blank and the digits of the next run.
  const std::string pair = "鼠牛各5 01 02各10 ";
  const std::string line = repeated(pair, ANSWER_CAP / 4);
  const auto items = parse_ticket_text(line, mapping.mapping());
  const std::size_t pairs = line.size() / pair.size();
  ASSERT_EQ(items.size(), pairs * 10);
  EXPECT_EQ(items[8].number, 1);
  EXPECT_EQ(items[8].raw, "01 02各10");
  EXPECT_EQ(items.back().amount.to_string(), "10.00");
  // Runs whose amount goes on into digits that begin no run are refused; the last "1" begins
  // the run "1 01 02各10", after which the last sign run stands.
  const auto refused = parse_ticket_text(repeated("鼠各5 1 ", ANSWER_CAP / 4) + "01 02各10", mapping.mapping());
  ASSERT_EQ(refused.size(), 7u);
  EXPECT_EQ(refused[0].number, 7);
  EXPECT_EQ(refused[4].number, 1);
  EXPECT_EQ(refused[6].amount.to_string(), "10.00");
}

TEST(TicketTextAtTheCap, RunsBrokenBeforeTheirAmountShareNothing) {
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  EXPECT_TRUE(parse_ticket_text(repeated("01 02 ", ANSWER_CAP - 8) + "x各5", mapping.mapping()).empty());
  EXPECT_TRUE(parse_ticket_text(repeated("鼠", ANSWER_CAP - 8) + "x各5", mapping.mapping()).empty());
  // Blanks where the amount should be: the line closes no run, and the carry before it is read
  // as the number parser reads it (1 at 2.00); a run on one line without its amount gives nothing.
  const auto carried = parse_ticket_text("01 02\n03各" + std::string(ANSWER_CAP - 16, ' ') + "x", mapping.mapping());
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].number, 1);
  EXPECT_EQ(carried[0].amount.to_string(), "2.00");
  EXPECT_TRUE(parse_ticket_text("01 02各" + std::string(ANSWER_CAP - 16, '\v') + "x", mapping.mapping()).empty());
}

}  // namespace
}  // namespace kestrova::ocr
