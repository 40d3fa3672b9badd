// The compiled patterns the recognition parsers match with: matches on long subjects, walking
// every match through a subject, and subjects that are not UTF-8.
#include "infra/ocr/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::ocr {
namespace {

// Patterns that backtrack over every character of a long subject outgrow the small stack of the
// machine-code matcher; the match must then still be found, not reported as no match.
TEST(OcrRegex, LongSubjectsMatchAsShortOnesDo) {
  const Regex alternatives = Regex::compile_or_die(R"(^(?:x|xy)*z$)", "test regex must compile");
  const Regex numbers = Regex::compile_or_die(R"(^(?:\d{1,2}(?:\s*[-./]\s*|\s+)){1,}\d{1,2}$)", "test regex must compile");
  // 64 KiB is far past that stack and still quick for the heap-based matcher.
  std::string xs(64 << 10, 'x');
  xs.back() = 'z';
  std::string run;
  while (run.size() < (64u << 10)) run += "12 ";
  run += "7";
  struct Case {
    std::string name;
    const Regex& regex;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"alternatives, short", alternatives, "xxyz", true},
      {"alternatives, 64 KiB", alternatives, xs, true},
      {"alternatives, 64 KiB without the end", alternatives, xs.substr(0, xs.size() - 1) + "x", false},
      {"numbers, 64 KiB", numbers, run, true},
      {"numbers, 64 KiB with a letter at the end", numbers, run + "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = c.regex.find(c.subject);
    ASSERT_EQ(match.has_value(), c.matches);
    if (match) {
      EXPECT_EQ(match->whole().size(), c.subject.size());
    }
  }
}

TEST(OcrRegex, AWalkFindsEveryMatchInOrder) {
  const Regex token = Regex::compile_or_die(R"((?P<sign>[鼠牛])(?P<digit>\d)?)", "test regex must compile");
  const std::string subject = "鼠1 牛 x鼠鼠2";
  std::vector<std::string> found;
  for (auto match = token.find(subject); match; match = token.find_next(*match)) {
    found.push_back(std::string(match->whole()) + "/" + std::string(match->group("digit").value_or("-")));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"鼠1/1", "牛/-", "鼠/-", "鼠2/2"}));
  EXPECT_FALSE(token.find("鼠")->group("no such group").has_value());
}

TEST(OcrRegex, ASubjectThatIsNotUtf8NeverMatches) {
  const Regex digit = Regex::compile_or_die(R"(\d)", "test regex must compile");
  EXPECT_TRUE(digit.search("a1"));
  EXPECT_FALSE(digit.search("a1\xff"));
  EXPECT_FALSE(digit.search("\xe4\xb8"));
}

}  // namespace
}  // namespace kestrova::ocr
