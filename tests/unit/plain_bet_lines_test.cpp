// Plain bet lines, one number and its amount each, read through the whole answer as the preview
// reads it: the marks, orders, letter repairs and refusals of the line forms that the slip
// preview's tables do not show. Confidences are 32-bit floats compared exactly, each the
// shortest text of what the reading's float steps give (1.0 - 0.05 - 0.1 is 0.84999996).
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace kestrova::ocr {
namespace {

using Rated = std::vector<std::tuple<int, std::string, float>>;

Rated rated(std::initializer_list<int> numbers, const std::string& amount, float confidence) {
  Rated out;
  for (const int n : numbers) out.emplace_back(n, amount, confidence);
  return out;
}

Rated then(std::initializer_list<Rated> parts) {
  Rated out;
  for (const Rated& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct RatedCase {
  std::string name;
  std::string input;
  Rated want;
};

void expect_rated(std::span<const RatedCase> cases) {
  // Number lines name no sign: any mapping reads them the same.
  const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  for (const RatedCase& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + c.input + "\"");
    Rated got;
    for (const ParsedBetItem& item : parse_ticket_text(c.input, mapping.mapping())) {
      got.emplace_back(item.number, item.amount.to_string(), item.confidence);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(PlainBetLines, EachMarkOrderAndRepairAtItsConfidence) {
  const RatedCase cases[] = {
      // A number is as sure as its digits, leading zeros counted.
      {"a leading zero counts as a second digit", "05 50", rated({5}, "50.00", 0.95F)},
      {"three digits with leading zeros", "007 50", rated({7}, "50.00", 0.95F)},
      {"a currency sign right after the number", "12¥50", rated({12}, "50.00", 1.0F)},
      {"an amount with places equal to its number", "7 7.00", rated({7}, "7.00", 0.79999995F)},
      {"the amount first after a currency sign", "¥50 12", rated({12}, "50.00", 0.95F)},
      {"the amount first with a sign and a unit", "¥50元 12", rated({12}, "50.00", 0.9F)},
      {"the amount first, the number with 号", "50元 12号", rated({12}, "50.00", 0.95F)},
      {"the amount first and equal to its number", "12元 12", rated({12}, "12.00", 0.84999996F)},
      {"the amount first before three digits", "50元 100", {}},
      {"I and S in the number and the amount", "I2 S0", rated({12}, "50.00", 0.84999996F)},
      {"B and Z in the number and the amount", "1B 5Z0", rated({18}, "520.00", 0.84999996F)},
      {"five letters cost what four do", "l2 5OOOO", rated({12}, "50000.00", 0.75F)},
      {"number zero", "0 50", {}},
      {"a plus sign before the number", "+12 50", {}},
      {"digits of another script", "12 ٥٠", {}},
      {"separators and blanks only", " ;\r\n|、 ；｜\t", {}},
      {"an empty answer", "", {}},
      // Only a change (改成) replaces a bet; the same bet again is a second bet.
      {"the same bet twice stays twice", "7 10\n7 10", then({rated({7}, "10.00", 0.9F), rated({7}, "10.00", 0.9F)})},
  };
  expect_rated(cases);
}

}  // namespace
}  // namespace kestrova::ocr
