/*
 * Unit tests for the zodiac module. They pin the exact JSON that write_snapshot_json gives for the
 * horse-year mapping, and check that generate_by_rule, write_snapshot_json and read_snapshot_json
 * round-trip for every current sign. A table of malformed and invariant-breaking snapshots goes
 * through read_snapshot_json, each reduced to one outcome string. Other tests cover character and
 * code-point lookup, the per-sign number views, error texts, number-to-sign lookup, and the lunar
 * new year table behind zodiac_year_of with the dates it refuses. HORSE_TEXT is the shared
 * reference, and horse_with derives variants of it by ordered text edits.
 */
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
  // Each edit works on the text left by the edits before it, so a later edit can match text that
  // an earlier one produced.
  std::string text = HORSE_TEXT;
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    // A piece that is not found records a non-fatal failure naming it, and the text is left as it
    // was so the remaining edits still run.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string read_outcome(const std::string& text) {
  const auto result = read_snapshot_json(text);
  // Success and failure fold into one string so table cases compare a single value: "ok: " plus
  // the rewritten text, or the formatted error.
  return result ? "ok: " + write_snapshot_json(*result) : fmt_snapshot_error(result.error());
}

TEST(Zodiac, HorseMappingIsWrittenAndReadBackByteForByte) {
  const ZodiacMapping generated = generate_by_rule(Zodiac::Horse);
  const std::string text = write_snapshot_json(generated);
  EXPECT_EQ(text, HORSE_TEXT);
  // Pinning the byte length as well makes any added white space or reordering fail, even if the
  // text comparison above were loosened.
  EXPECT_EQ(text.size(), 269u);

  const auto read = read_snapshot_json(text);
  ASSERT_TRUE(read) << fmt_snapshot_error(read.error());
  EXPECT_EQ(*read, generated);
  EXPECT_EQ(read->current(), Zodiac::Horse);
  // Writing the read mapping again must give the identical text, so reading loses nothing that
  // writing emits.
  EXPECT_EQ(write_snapshot_json(*read), HORSE_TEXT);
}

TEST(Zodiac, RuleGivesOneToTheCurrentSignAndTwoToTheSignBefore) {
  for (const Zodiac current : ALL_ZODIACS) {
    SCOPED_TRACE(zodiac_debug_name(current));
    const ZodiacMapping mapping = generate_by_rule(current);
    EXPECT_EQ(mapping.numbers_of(current), (std::vector<std::uint8_t>{1, 13, 25, 37, 49}));
    // Adding 11 modulo 12 steps back one sign and wraps: for Rat at index 0 it gives index 11, the
    // sign before it.
    const auto before = ALL_ZODIACS[(zodiac_index(current) + 11) % 12];
    EXPECT_EQ(mapping.numbers_of(before), (std::vector<std::uint8_t>{2, 14, 26, 38}));
    // The written form must read back to the same mapping for every year, not only 马.
    const auto read = read_snapshot_json(write_snapshot_json(mapping));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, mapping);
  }
}

TEST(Zodiac, FromCharAcceptsExactlyTheTwelveCharacters) {
  // Listed in the same order as ALL_ZODIACS, so index i names the same sign in both.
  const char* characters[] = {"鼠", "牛", "虎", "兔", "龙", "蛇", "马", "羊", "猴", "鸡", "狗", "猪"};
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(characters[i]);
    EXPECT_EQ(zodiac_from_char(characters[i]), ALL_ZODIACS[i]);
    EXPECT_EQ(fmt_zodiac(ALL_ZODIACS[i]), characters[i]);
  }
  // Besides texts that are no single character: characters whose code points fall in a sign's
  // slot of the lookup (马 + 21, 鼠 + 21, 猪 - 63), and 马's bytes with a lead or continuation
  // byte of the wrong kind, whose low bits are 马's code point.
  for (const char* text : {"", "馬", "马年", "马 ", " 马", "鼠牛", "Rat", "\xe9\xa9", "骁", "鼵", "狫", "\xe9\xe9\xac",
                           "\xe9\xa9\x2c", "\xf9\xa9\xac", "\xc9\xa9\xac"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(zodiac_from_char(text), std::nullopt);
  }
}

TEST(Zodiac, FromCodePointFindsTheSignsCharactersOnly) {
  for (const Zodiac sign : ALL_ZODIACS) {
    const std::string_view text = fmt_zodiac(sign);
    // Standard three-byte UTF-8 decoding: the low 4 bits of the lead byte and the low 6 bits of
    // each continuation byte. This assumes every sign's text is exactly three bytes.
    const char32_t c = static_cast<char32_t>(((text[0] & 0x0F) << 12) | ((text[1] & 0x3F) << 6) | (text[2] & 0x3F));
    SCOPED_TRACE(zodiac_debug_name(sign));
    EXPECT_EQ(zodiac_from_code_point(c), sign);
    // Offsets of 21 and 0x10000 from a real sign's code point must not map to any sign, so lookup
    // compares the full value, not a reduced one.
    EXPECT_EQ(zodiac_from_code_point(c + 21), std::nullopt);
    EXPECT_EQ(zodiac_from_code_point(c + 0x10000), std::nullopt);
  }
  for (const char32_t c : {0U, 21U, 0x9A6CU % 21, 0x99ACU, 0xFFFDU, 0x10FFFFU}) EXPECT_EQ(zodiac_from_code_point(c), std::nullopt) << static_cast<unsigned>(c);
}

TEST(Zodiac, NumbersBySignViewTheMappingsLists) {
  const ZodiacMapping horse = generate_by_rule(Zodiac::Horse);
  const SignNumbers numbers = numbers_by_sign(horse.mapping());
  for (const Zodiac sign : ALL_ZODIACS) {
    SCOPED_TRACE(zodiac_debug_name(sign));
    const auto& list = horse.numbers_of(sign);
    // The view's contents equal the mapping's list for the same sign.
    EXPECT_EQ(std::vector<std::uint8_t>(numbers[zodiac_index(sign)].begin(), numbers[zodiac_index(sign)].end()), list);
    // Equal data pointers show the view points into the mapping's own storage rather than a copy,
    // so the mapping must outlive the returned SignNumbers.
    EXPECT_EQ(numbers[zodiac_index(sign)].data(), list.data());
  }
  ZodiacMap partial = horse.mapping();
  partial.erase(Zodiac::Pig);
  const SignNumbers without_pig = numbers_by_sign(partial);
  // A sign absent from the map yields an empty view instead of an error; the other signs are
  // unaffected.
  EXPECT_TRUE(without_pig[zodiac_index(Zodiac::Pig)].empty());
  EXPECT_EQ(without_pig[zodiac_index(Zodiac::Horse)].size(), 5U);
}

TEST(Zodiac, ReadSnapshotTable) {
  const std::string horse_ok = "ok: " + HORSE_TEXT;
  // 11 is the length of the leading {"mapping": text, so this cuts out just the mapping object, up
  // to the comma before currentZodiac.
  const std::string mapping_object = HORSE_TEXT.substr(11, HORSE_TEXT.find(R"(,"currentZodiac")") - 11);
  // Ox and Rat trade lists. Neither is the current sign, and both lists still keep step 12 and
  // full coverage, so the reader accepts the swap and writes it back unchanged.
  const std::string swapped = horse_with({{R"("牛":[6,18,30,42])", R"("牛":[7,19,31,43])"},
                                          {R"("鼠":[7,19,31,43])", R"("鼠":[6,18,30,42])"}});
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "ok: " and the text written back, or the error's text (a prefix for JSON errors)
  };
  // Several cases set the order of checks. With both 鼠 and 猪 missing, Rat is reported, so missing
  // keys are found in sign order. With an unknown key and a bad number together, the number error
  // wins.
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
      {"nesting past the bound", std::string(1u << 20, '['),
       "snapshot JSON parse: [json.exception.parse_error.101] parse error at line 1, column 65: syntax error while parsing value - nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = read_outcome(c.text);
    // JSON parse errors carry library text that is not pinned, so only the prefix is checked, plus
    // a non-empty detail after it. The nesting case spells out its full text, so it is compared
    // exactly.
    if (c.want == "snapshot JSON parse: ") {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Zodiac, ValidateRefusesNumbersOutsideTheRangeWithoutReadingPastIt) {
  ZodiacMap map = generate_by_rule(Zodiac::Horse).mapping();
  // The rest of the Horse mapping is valid; only Goat's last number is changed to 60, above the
  // 1..=49 range.
  map[Zodiac::Goat] = {12, 24, 36, 60};
  const auto result = validate_zodiac_mapping(map, Zodiac::Horse);
  ASSERT_FALSE(result);
  // Passed to validate directly rather than through the reader, a number out of range is reported
  // as a coverage failure.
  EXPECT_EQ(result.error().kind, ZodiacMappingErrorKind::BadCoverage);
}

TEST(Zodiac, MappingErrorTextsAndDebugForms) {
  // Fields unused by an error kind are filled with Rat, 0 or an empty string, so each case sets
  // only what its text and debug form show.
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
  // Against HORSE_TEXT: both ends, 1 and 49, belong to Horse as the current sign, and 12, 7 and 8
  // come from the Goat, Rat and Pig lists.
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

namespace kestrova::zodiac {
namespace {

using beijing_time::CivilDate;

TEST(ZodiacYear, TheLunarNewYearTableIsConsistent) {
  // The table is read as ordered by year, one festival date per entry, each entry also ending the
  // year before it.
  const auto table = lunar_new_years();
  ASSERT_FALSE(table.empty());
  // Every Gregorian date from 2020 to 2045 falls inside it.
  EXPECT_LE(beijing_time::days_from_civil(table.front().year, table.front().month, table.front().day),
            beijing_time::days_from_civil(2020, 1, 1));
  // The last entry must come strictly after 2045-12-31, so even that day has a following new year
  // to close its year.
  EXPECT_GT(beijing_time::days_from_civil(table.back().year, table.back().month, table.back().day),
            beijing_time::days_from_civil(2045, 12, 31));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const LunarNewYear& entry = table[i];
    SCOPED_TRACE(entry.year);
    // The festival falls on a new moon between 21 January and 20 February.
    const auto day = beijing_time::days_from_civil(entry.year, entry.month, entry.day);
    EXPECT_GE(day, beijing_time::days_from_civil(entry.year, 1, 21));
    EXPECT_LE(day, beijing_time::days_from_civil(entry.year, 2, 20));
    // The first entry has no predecessor, so the year step and length checks start at the second.
    if (i == 0) continue;
    const LunarNewYear& before = table[i - 1];
    EXPECT_EQ(entry.year, before.year + 1);
    // A lunar year has twelve months of 29 or 30 days, or thirteen with a leap month.
    const auto length = day - beijing_time::days_from_civil(before.year, before.month, before.day);
    // Twelve months give 354 or 355 days, thirteen give 383 to 385, so any other gap points to a
    // wrong table date.
    EXPECT_TRUE(length == 354 || length == 355 || length == 383 || length == 384 || length == 385) << length;
  }
}

TEST(ZodiacYear, EachLunarYearHasItsSexagenaryLabelAndSign) {
  struct Case {
    CivilDate date;
    const char* label;
    Zodiac sign;
  };
  // Dates sit on both sides of several new years, such as 2026-02-16 still 乙巳 and 2026-02-17 丙午,
  // so the boundary day itself belongs to the new year.
  const Case cases[] = {
      {{2020, 1, 24}, "己亥猪年", Zodiac::Pig},       {{2020, 1, 25}, "庚子鼠年", Zodiac::Rat},
      {{2021, 2, 12}, "辛丑牛年", Zodiac::Ox},        {{2022, 2, 1}, "壬寅虎年", Zodiac::Tiger},
      {{2023, 1, 22}, "癸卯兔年", Zodiac::Rabbit},    {{2024, 2, 10}, "甲辰龙年", Zodiac::Dragon},
      {{2025, 1, 29}, "乙巳蛇年", Zodiac::Snake},     {{2026, 2, 16}, "乙巳蛇年", Zodiac::Snake},
      {{2026, 2, 17}, "丙午马年", Zodiac::Horse},     {{2027, 2, 5}, "丙午马年", Zodiac::Horse},
      {{2027, 2, 6}, "丁未羊年", Zodiac::Goat},       {{2028, 1, 26}, "戊申猴年", Zodiac::Monkey},
      {{2029, 2, 13}, "己酉鸡年", Zodiac::Rooster},   {{2030, 2, 3}, "庚戌狗年", Zodiac::Dog},
      {{2031, 1, 23}, "辛亥猪年", Zodiac::Pig},       {{2032, 2, 11}, "壬子鼠年", Zodiac::Rat},
      {{2034, 2, 18}, "癸丑牛年", Zodiac::Ox},        {{2034, 2, 19}, "甲寅虎年", Zodiac::Tiger},
      {{2044, 1, 30}, "甲子鼠年", Zodiac::Rat},       {{2045, 12, 31}, "乙丑牛年", Zodiac::Ox},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(beijing_time::date_text(c.date));
    const auto year = zodiac_year_of(c.date);
    ASSERT_TRUE(year.has_value()) << year.error();
    EXPECT_EQ(year->label, c.label);
    EXPECT_EQ(year->sign, c.sign);
  }
  // Through the whole table the stem and the branch each step on by one a year.
  const std::string stems = "甲乙丙丁戊己庚辛壬癸";
  const std::string branches = "子丑寅卯辰巳午未申酉戌亥";
  std::size_t stem = std::string::npos, branch = std::string::npos;
  const auto table = lunar_new_years();
  // The last entry is left out, so each date checked has a following entry to end its year.
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    const auto year = zodiac_year_of({table[i].year, table[i].month, table[i].day});
    ASSERT_TRUE(year.has_value());
    // Each Han character here is three UTF-8 bytes, so the byte offset divided by 3 is the index.
    // In 丙午马年, 丙 sits at byte 6 of stems, giving stem 2, and 午 at byte 18 of branches, giving
    // branch 6.
    const std::size_t s = stems.find(year->label.substr(0, 3)) / 3;
    const std::size_t b = branches.find(year->label.substr(3, 3)) / 3;
    if (i > 0) {
      // stem and branch hold npos until the first pass sets them, so the step check only runs from
      // the second entry on.
      EXPECT_EQ(s, (stem + 1) % 10) << year->label;
      EXPECT_EQ(b, (branch + 1) % 12) << year->label;
    }
    // The branches string starts at 子 as ALL_ZODIACS starts at Rat, so the branch index must equal
    // the sign's index.
    EXPECT_EQ(zodiac_index(year->sign), b);
    // After the two three-byte characters, the label ends with the sign's own character and 年.
    EXPECT_EQ(year->label.substr(6), std::string(fmt_zodiac(year->sign)) + "年");
    stem = s;
    branch = b;
  }
}

TEST(ZodiacYear, TheHorseYearGivesExactlyTheMappingOfBefore) {
  // Every session of the horse year gets byte for byte the label and mapping it always had.
  const std::int64_t first = beijing_time::days_from_civil(2026, 2, 17);
  const std::int64_t last = beijing_time::days_from_civil(2027, 2, 5);
  // Every day from the horse new year to the day before the next one, 2027-02-05 inclusive, is
  // checked one by one.
  for (std::int64_t day = first; day <= last; ++day) {
    const CivilDate date = beijing_time::civil_from_days(day);
    const auto year = zodiac_year_of(date);
    ASSERT_TRUE(year.has_value()) << beijing_time::date_text(date);
    ASSERT_EQ(year->label, "丙午马年") << beijing_time::date_text(date);
    // The sign chosen for each date must generate exactly the stored reference text, not merely an
    // equal mapping.
    ASSERT_EQ(write_snapshot_json(generate_by_rule(year->sign)), HORSE_TEXT) << beijing_time::date_text(date);
  }
}

TEST(ZodiacYear, ADateOutsideTheTableIsRefused) {
  // The refusal text names the whole known range, the same for every refused date.
  const char* known = " (known: 2019-02-05 to 2047-01-25)";
  struct Case {
    CivilDate date;
    std::string error;
  };
  const Case cases[] = {
      {{2019, 2, 4}, std::string("ZODIAC_YEAR_UNKNOWN: no lunar new year known for 2019-02-04") + known},
      {{2047, 1, 26}, std::string("ZODIAC_YEAR_UNKNOWN: no lunar new year known for 2047-01-26") + known},
      {{2050, 3, 1}, std::string("ZODIAC_YEAR_UNKNOWN: no lunar new year known for 2050-03-01") + known},
  };
  for (const Case& c : cases) {
    const auto year = zodiac_year_of(c.date);
    ASSERT_FALSE(year.has_value());
    EXPECT_EQ(year.error(), c.error);
  }
  // Both ends of the known range are inclusive and must resolve.
  EXPECT_TRUE(zodiac_year_of({2019, 2, 5}).has_value());
  EXPECT_TRUE(zodiac_year_of({2047, 1, 25}).has_value());
}

}  // namespace
}  // namespace kestrova::zodiac
