// From an engine's text to bets: the coordinate prefix, the merging of number lines that a slip
// broke, and the reading of every merged line through a session's zodiac mapping.
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <string>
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
      {"number lines without an amount stay one carry", "12 50\n13 20", {"12 50\n13 20"}},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_ticket_text(c.input, mapping.mapping());
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i));
      EXPECT_EQ(got[i].number, c.want[i].number);
      EXPECT_EQ(got[i].amount.to_string(), c.want[i].amount);
      EXPECT_EQ(got[i].raw, c.want[i].raw);
      EXPECT_EQ(got[i].confidence, c.want[i].confidence);
    }
  }
}

}  // namespace
}  // namespace kestrova::ocr
