#include "core/zodiac.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::zodiac {
namespace {

// The mapping of every new session, as stored.
const std::string HORSE_TEXT =
    R"({"mapping":{"兔":[4,16,28,40],"牛":[6,18,30,42],"狗":[9,21,33,45],"猪":[8,20,32,44],)"
    R"("猴":[11,23,35,47],"羊":[12,24,36,48],"虎":[5,17,29,41],"蛇":[2,14,26,38],"马":[1,13,25,37,49],)"
    R"("鸡":[10,22,34,46],"鼠":[7,19,31,43],"龙":[3,15,27,39]},"currentZodiac":"马"})";

// HORSE_TEXT with pieces replaced, one after the other, each at its first place.
std::string horse_with(std::initializer_list<std::pair<std::string, std::string>> edits) {
  std::string text = HORSE_TEXT;
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string read_outcome(const std::string& text) {
  const auto result = read_snapshot_json(text);
  return result ? "ok: " + write_snapshot_json(*result) : fmt_snapshot_error(result.error());
}

TEST(Zodiac, HorseMappingIsWrittenAndReadBackByteForByte) {
  const ZodiacMapping generated = generate_by_rule(Zodiac::Horse);
  const std::string text = write_snapshot_json(generated);
  EXPECT_EQ(text, HORSE_TEXT);
  EXPECT_EQ(text.size(), 269u);

  const auto read = read_snapshot_json(text);
  ASSERT_TRUE(read) << fmt_snapshot_error(read.error());
  EXPECT_EQ(*read, generated);
  EXPECT_EQ(read->current(), Zodiac::Horse);
  EXPECT_EQ(write_snapshot_json(*read), HORSE_TEXT);
}

TEST(Zodiac, RuleGivesOneToTheCurrentSignAndTwoToTheSignBefore) {
  for (const Zodiac current : ALL_ZODIACS) {
    SCOPED_TRACE(zodiac_debug_name(current));
    const ZodiacMapping mapping = generate_by_rule(current);
    EXPECT_EQ(mapping.numbers_of(current), (std::vector<std::uint8_t>{1, 13, 25, 37, 49}));
    const auto before = ALL_ZODIACS[(zodiac_index(current) + 11) % 12];
    EXPECT_EQ(mapping.numbers_of(before), (std::vector<std::uint8_t>{2, 14, 26, 38}));
    // The written form must read back to the same mapping for every year, not only 马.
    const auto read = read_snapshot_json(write_snapshot_json(mapping));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, mapping);
  }
}

TEST(Zodiac, FromCharAcceptsExactlyTheTwelveCharacters) {
  const char* characters[] = {"鼠", "牛", "虎", "兔", "龙", "蛇", "马", "羊", "猴", "鸡", "狗", "猪"};
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(characters[i]);
    EXPECT_EQ(zodiac_from_char(characters[i]), ALL_ZODIACS[i]);
    EXPECT_EQ(fmt_zodiac(ALL_ZODIACS[i]), characters[i]);
  }
  for (const char* text : {"", "馬", "马年", "马 ", " 马", "鼠牛", "Rat", "\xe9\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(zodiac_from_char(text), std::nullopt);
  }
}

TEST(Zodiac, ReadSnapshotTable) {
  const std::string horse_ok = "ok: " + HORSE_TEXT;
  const std::string mapping_object = HORSE_TEXT.substr(11, HORSE_TEXT.find(R"(,"currentZodiac")") - 11);
  const std::string swapped = horse_with({{R"("牛":[6,18,30,42])", R"("牛":[7,19,31,43])"},
                                          {R"("鼠":[7,19,31,43])", R"("鼠":[6,18,30,42])"}});
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "ok: " and the text written back, or the error's text (a prefix for JSON errors)
  };
  const Case cases[] = {
      {"descending lists come back ascending", horse_with({{"[1,13,25,37,49]", "[49,37,25,13,1]"}}), horse_ok},
      {"members in the other order, free white space, extra member",
       R"( { "version" : [1], "currentZodiac" : "马", "mapping" : )" + mapping_object + " } ", horse_ok},
      {"a repeated sign keeps its last list", horse_with({{R"("兔":[4,16,28,40])", R"("兔":[0],"兔":[4,16,28,40])"}}),
       horse_ok},
      {"classes swapped between two other signs", swapped, "ok: " + swapped},
      {"no 猪", horse_with({{R"("猪":[8,20,32,44],)", ""}}),
       "snapshot invariants: ZODIAC_MAPPING_MISSING_KEY: zodiac Pig not in mapping"},
      {"neither 鼠 nor 猪", horse_with({{R"("猪":[8,20,32,44],)", ""}, {R"(,"鼠":[7,19,31,43])", ""}}),
       "snapshot invariants: ZODIAC_MAPPING_MISSING_KEY: zodiac Rat not in mapping"},
      {"traditional character as a key", horse_with({{R"("马":)", R"("馬":)"}}), "unknown zodiac in snapshot: 馬"},
      {"current sign not a sign", horse_with({{R"("currentZodiac":"马")", R"("currentZodiac":"马年")"}}),
       "unknown zodiac in snapshot: 马年"},
      {"number 0", horse_with({{"[4,16,28,40]", "[0,16,28,40]"}}), "number in snapshot: number 0 out of range 1..=49"},
      {"number 50", horse_with({{"[4,16,28,40]", "[50,16,28,40]"}}),
       "number in snapshot: number 50 out of range 1..=49"},
      {"signs are checked in the byte order of their keys",
       horse_with({{R"("马":)", R"("馬":)"}, {"[4,16,28,40]", "[0,16,28,40]"}}),
       "number in snapshot: number 0 out of range 1..=49"},
      {"49 twice", horse_with({{"[12,24,36,48]", "[12,24,36,49]"}}),
       "snapshot invariants: ZODIAC_MAPPING_BAD_COVERAGE: numbers union must equal 1..=49 without duplicates"},
      {"48 missing", horse_with({{"[12,24,36,48]", "[12,24,36]"}}),
       "snapshot invariants: ZODIAC_MAPPING_BAD_COVERAGE: numbers union must equal 1..=49 without duplicates"},
      {"current sign with four numbers", horse_with({{R"("currentZodiac":"马")", R"("currentZodiac":"鼠")"}}),
       "snapshot invariants: ZODIAC_MAPPING_QUOTA: current zodiac must have 5 numbers, others 4; got `Rat` with 4 "
       "numbers"},
      {"12 and 13 exchanged", horse_with({{"[12,24,36,48]", "[13,24,36,48]"}, {"[1,13,25,37,49]", "[1,12,25,37,49]"}}),
       "snapshot invariants: ZODIAC_MAPPING_STEP: zodiac Horse numbers must follow step-12 arithmetic progression"},
      {"300", horse_with({{"[4,16,28,40]", "[300,16,28,40]"}}), "snapshot JSON parse: "},
      {"-1", horse_with({{"[4,16,28,40]", "[-1,16,28,40]"}}), "snapshot JSON parse: "},
      {"a float", horse_with({{"[4,16,28,40]", "[4.0,16,28,40]"}}), "snapshot JSON parse: "},
      {"a list that is not an array", horse_with({{"[4,16,28,40]", "4"}}), "snapshot JSON parse: "},
      {"mapping not an object", R"({"mapping":[],"currentZodiac":"马"})", "snapshot JSON parse: "},
      {"current sign not a string", horse_with({{R"("currentZodiac":"马")", R"("currentZodiac":6)"}}),
       "snapshot JSON parse: "},
      {"no current sign", horse_with({{R"(,"currentZodiac":"马")", ""}}), "snapshot JSON parse: "},
      {"current sign given twice",
       horse_with({{R"("currentZodiac":"马")", R"("currentZodiac":"马","currentZodiac":"马")"}}),
       "snapshot JSON parse: "},
      {"mapping given twice", R"({"mapping":)" + mapping_object + "," + HORSE_TEXT.substr(1), "snapshot JSON parse: "},
      {"text after the object", HORSE_TEXT + "x", "snapshot JSON parse: "},
      {"malformed", HORSE_TEXT.substr(0, 100), "snapshot JSON parse: "},
      {"not an object", "[]", "snapshot JSON parse: "},
      {"empty", "", "snapshot JSON parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = read_outcome(c.text);
    if (c.want == "snapshot JSON parse: ") {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Zodiac, ValidateRefusesNumbersOutsideTheRangeWithoutReadingPastIt) {
  ZodiacMap map = generate_by_rule(Zodiac::Horse).mapping();
  map[Zodiac::Goat] = {12, 24, 36, 60};
  const auto result = validate_zodiac_mapping(map, Zodiac::Horse);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ZodiacMappingErrorKind::BadCoverage);
}

TEST(Zodiac, MappingErrorTextsAndDebugForms) {
  struct Case {
    ZodiacMappingError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {{ZodiacMappingErrorKind::MissingKey, Zodiac::Pig, 0, {}},
       "ZODIAC_MAPPING_MISSING_KEY: zodiac Pig not in mapping", "MissingKey(Pig)"},
      {{ZodiacMappingErrorKind::UnknownKey, Zodiac::Rat, 0, "馬"},
       "ZODIAC_MAPPING_UNKNOWN_KEY: key `馬` is not one of 12 zodiacs", "UnknownKey(\"馬\")"},
      {{ZodiacMappingErrorKind::BadCoverage, Zodiac::Rat, 0, {}},
       "ZODIAC_MAPPING_BAD_COVERAGE: numbers union must equal 1..=49 without duplicates", "BadCoverage"},
      {{ZodiacMappingErrorKind::Quota, Zodiac::Horse, 4, {}},
       "ZODIAC_MAPPING_QUOTA: current zodiac must have 5 numbers, others 4; got `Horse` with 4 numbers",
       "Quota(Horse, 4)"},
      {{ZodiacMappingErrorKind::CurrentNotPresent, Zodiac::Dog, 0, {}}, "ZODIAC_MAPPING_CURRENT_NOT_IN_TABLE: Dog",
       "CurrentNotPresent(Dog)"},
      {{ZodiacMappingErrorKind::StepViolation, Zodiac::Rooster, 0, {}},
       "ZODIAC_MAPPING_STEP: zodiac Rooster numbers must follow step-12 arithmetic progression",
       "StepViolation(Rooster)"},
      {{ZodiacMappingErrorKind::AnchorMissing, Zodiac::Dragon, 0, {}},
       "ZODIAC_MAPPING_ANCHOR: current zodiac Dragon must include both 1 and 49", "AnchorMissing(Dragon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(fmt_zodiac_mapping_error(c.error), c.text);
    EXPECT_EQ(zodiac_mapping_error_debug(c.error), c.debug);
  }
}

TEST(Zodiac, SignOfNumber) {
  const ZodiacMapping mapping = generate_by_rule(Zodiac::Horse);
  struct Case {
    std::uint8_t number;
    Zodiac want;
  };
  const Case cases[] = {
      {1, Zodiac::Horse},  {13, Zodiac::Horse}, {25, Zodiac::Horse}, {37, Zodiac::Horse},
      {49, Zodiac::Horse}, {12, Zodiac::Goat},  {7, Zodiac::Rat},    {8, Zodiac::Pig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.number));
    EXPECT_EQ(zodiac_of_number(mapping, c.number), c.want);
  }
}

}  // namespace
}  // namespace kestrova::zodiac
