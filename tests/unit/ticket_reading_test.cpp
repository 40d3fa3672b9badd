// How a reading keeps its groups' texts: in blocks of its own that its copies share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {
namespace {

std::vector<std::string> raws_of(const TicketReading& reading) {
  std::vector<std::string> raws;
  for (const TicketReading::Group& group : reading.groups) raws.emplace_back(group.raw);
  return raws;
}

TEST(TicketReading, ACopysTextsOutliveTheReadingItWasCopiedFrom) {
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  // A run, a sign bet, a bet, and a run whose text is cut to 512 bytes.
  std::string long_run;
  for (int i = 0; i < 200; ++i) long_run += (i % 2 == 0 ? "01 " : "02 ");
  long_run += "各5";
  const std::string text = "01 02各10\n马10\n12 50\n" + long_run;
  std::optional<TicketReading> original = read_ticket_text(text, mapping.mapping());
  const std::vector<std::string> want = raws_of(*original);
  ASSERT_EQ(want.size(), 4U);
  EXPECT_EQ(want[0], "01 02各10");
  EXPECT_EQ(want[1], "马10");
  EXPECT_EQ(want[2], "12 50");
  EXPECT_EQ(want[3], long_run.substr(0, 512) + "…");

  const TicketReading copy = *original;
  TicketReading assigned;
  assigned = *original;
  original.reset();
  EXPECT_EQ(raws_of(copy), want);
  EXPECT_EQ(raws_of(assigned), want);
}

TEST(TicketReading, TextsKeptAfterACopyGoApart) {
  TicketReading::Texts texts;
  const std::string_view first = texts.keep("01 02各10", false);
  TicketReading::Texts copy = texts;
  const std::string_view in_copy = copy.keep("马10", false);
  const std::string_view in_original = texts.keep("鼠20", true);
  EXPECT_EQ(first, "01 02各10");
  EXPECT_EQ(in_copy, "马10");
  EXPECT_EQ(in_original, "鼠20…");
  // Texts past a block's room start a block of their own.
  const std::string big(100'000, 'x');
  EXPECT_EQ(texts.keep(big, false), big);
  EXPECT_EQ(texts.keep("", false), "");
  EXPECT_EQ(texts.keep("", true), "…");
  texts = TicketReading::Texts();
  EXPECT_EQ(first, "01 02各10");  // its block is the copy's too
  EXPECT_EQ(in_copy, "马10");
}

}  // namespace
}  // namespace kestrova::ocr
