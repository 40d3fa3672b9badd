// Every row of the slip reader's tables (its words, line forms, runs over lines and joins of the
// OCR, changes and the lines of a copy) gives what its examples say, read whole as the preview
// reads an answer: each group's numbers at its amount, and which items are marked.
#include "infra/ocr/ticket_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kestrova::ocr {
namespace {

using Item = std::tuple<int, std::string, bool>;  // number, amount, marked (below the page's 0.60)

const zodiac::ZodiacMapping& horse_year() {
  static const zodiac::ZodiacMapping mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  return mapping;
}

// "1 2@10.00 鼠@5.00?": each group's numbers (a sign for its own) at its amount, "?" when marked.
std::vector<Item> gives(std::string_view text) {
  std::vector<Item> out;
  std::vector<std::string> pending;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string word(text.substr(pos, end - pos));
    pos = end + 1;
    const std::size_t at = word.find('@');
    pending.push_back(word.substr(0, at));
    if (at == std::string::npos) continue;
    std::string amount = word.substr(at + 1);
    const bool marked = amount.ends_with('?');
    if (marked) amount.pop_back();
    for (const std::string& target : pending) {
      if (const auto sign = zodiac::zodiac_from_char(target)) {
        for (const std::uint8_t n : horse_year().mapping().at(*sign)) out.emplace_back(n, amount, marked);
      } else {
        out.emplace_back(std::stoi(target), amount, marked);
      }
    }
    pending.clear();
  }
  return out;
}

TEST(SlipTables, EveryRowsExamplesGiveWhatTheRowSays) {
  std::set<std::string_view> stages;
  for (const SlipExamples& row : slip_examples()) {
    stages.insert(row.stage);
    EXPECT_FALSE(row.examples.empty()) << row.stage << ": " << row.name;
    for (const SlipExample& example : row.examples) {
      SCOPED_TRACE(std::string(row.stage) + ", " + std::string(row.name) + ": \"" + std::string(example.text) + "\"");
      std::vector<Item> got;
      for (const ParsedBetItem& item : parse_ticket_text(example.text, horse_year().mapping())) {
        got.emplace_back(item.number, item.amount.to_string(), item.confidence < 0.6F);
      }
      EXPECT_EQ(got, gives(example.gives));
    }
  }
  EXPECT_EQ(stages, (std::set<std::string_view>{"words", "forms", "runs", "changes", "copy"}));
}

}  // namespace
}  // namespace kestrova::ocr
