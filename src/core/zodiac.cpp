/*
 * Pairs the twelve zodiac signs with their characters and with the numbers 1 to 49, reads and
 * writes the snapshot JSON of such a pairing, and names the sign of a date's lunar year. A
 * snapshot goes from json_reader::parse, whose callback notes repeated top-level keys, through
 * check_shape and the reading of each member's sign and numbers, to validate_zodiac_mapping.
 * generate_by_rule's formula-built map goes through that same validation. Characters become signs
 * through a compile-time table keyed by code point, and zodiac_year_of looks dates up in a fixed
 * table of Spring Festival days.
 */
#include "core/zodiac.hpp"

#include <algorithm>
#include <bitset>
#include <set>

#include <nlohmann/json.hpp>

#include "core/fatal.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"

namespace kestrova::zodiac {

namespace {

// Indexed by zodiac_index, like DEBUG_NAMES; every entry must be three UTF-8 bytes, which the
// static_assert below checks.
constexpr std::array<std::string_view, ZODIAC_COUNT> CHARACTERS = {
    "鼠", "牛", "虎", "兔", "龙", "蛇", "马", "羊", "猴", "鸡", "狗", "猪",
};

// The code point of one of the characters above, each of three UTF-8 bytes: for the table
// below, built at compile time. Texts from outside are read with text::decode_utf8_at.
constexpr char32_t sign_code_point(std::string_view character) {
  return static_cast<char32_t>(((static_cast<unsigned char>(character[0]) & 0x0F) << 12) |
                               ((static_cast<unsigned char>(character[1]) & 0x3F) << 6) |
                               (static_cast<unsigned char>(character[2]) & 0x3F));
}

// The signs by their characters' code points: a code point's slot is its remainder by 21, which
// parts the twelve characters. A slot keeps its sign's code point, for the lookup to tell the
// sign's character from any other character with the same remainder.
constexpr std::size_t SIGN_SLOTS = 21;
struct SignSlot {
  // An unused slot keeps code point 0 and Rat, which is why the lookup refuses code point 0.
  char32_t code_point = 0;
  Zodiac sign = Zodiac::Rat;
};
constexpr std::array<SignSlot, SIGN_SLOTS> SIGN_TABLE = [] {
  std::array<SignSlot, SIGN_SLOTS> table{};
  for (const Zodiac sign : ALL_ZODIACS) {
    const char32_t c = sign_code_point(CHARACTERS[zodiac_index(sign)]);
    // If two signs collided, the later one would overwrite the earlier; the static_assert below
    // refuses to compile in that case.
    table[c % SIGN_SLOTS] = SignSlot{c, sign};
  }
  return table;
}();
// Every sign in its own slot: two sharing one would leave one of them out.
static_assert([] {
  for (const Zodiac sign : ALL_ZODIACS) {
    const std::string_view character = CHARACTERS[zodiac_index(sign)];
    const char32_t c = sign_code_point(character);
    const SignSlot& slot = SIGN_TABLE[c % SIGN_SLOTS];
    if (character.size() != 3 || slot.code_point != c || slot.sign != sign) return false;
  }
  return true;
}());

constexpr std::array<std::string_view, ZODIAC_COUNT> DEBUG_NAMES = {
    "Rat", "Ox", "Tiger", "Rabbit", "Dragon", "Snake", "Horse", "Goat", "Monkey", "Rooster", "Dog", "Pig",
};

// The signs in the byte order of their characters: the member order of the JSON text.
const std::array<Zodiac, ZODIAC_COUNT>& signs_in_byte_order() {
  // Sorted once, on first use. The < of string_view compares bytes as unsigned char, which is the
  // same order std::string keys follow.
  static const std::array<Zodiac, ZODIAC_COUNT> order = [] {
    std::array<Zodiac, ZODIAC_COUNT> signs = ALL_ZODIACS;
    std::sort(signs.begin(), signs.end(),
              [](Zodiac a, Zodiac b) { return CHARACTERS[zodiac_index(a)] < CHARACTERS[zodiac_index(b)]; });
    return signs;
  }();
  return order;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

ZodiacMappingError mapping_error(ZodiacMappingErrorKind kind, Zodiac sign = Zodiac::Rat, std::size_t count = 0) {
  return ZodiacMappingError{kind, sign, count, {}};
}

SnapshotError json_error(std::string message) {
  return SnapshotError{SnapshotErrorKind::JsonParse, std::move(message), {}, {}};
}

using Json = nlohmann::json;

// Shape of the text as a JSON value, before any sign or number rule.
std::expected<void, SnapshotError> check_shape(const Json& root, const std::set<std::string>& repeated) {
  // The checks run in a fixed order, so a text with several problems reports the first. That order
  // is: not an object, a repeated or missing `mapping`, the same for `currentZodiac`, then the
  // types and values inside `mapping`.
  if (!root.is_object()) {
    return std::unexpected(json_error("expected a JSON object"));
  }
  for (const char* name : {"mapping", "currentZodiac"}) {
    if (repeated.contains(name)) {
      return std::unexpected(json_error(std::string("duplicate field `") + name + "`"));
    }
    if (!root.contains(name)) {
      return std::unexpected(json_error(std::string("missing field `") + name + "`"));
    }
  }
  const Json& mapping = root.at("mapping");
  if (!mapping.is_object()) {
    return std::unexpected(json_error("invalid type for `mapping`: expected an object"));
  }
  for (const auto& [key, list] : mapping.items()) {
    if (!list.is_array()) {
      return std::unexpected(json_error("invalid type for `mapping` member `" + key + "`: expected an array"));
    }
    for (const Json& element : list) {
      // A negative, fractional or larger value is refused here as a parse error. A value from 0 to
      // 255 that lies outside the money range is refused later, as NumberOutOfRange.
      if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
        return std::unexpected(
            json_error("invalid value in `mapping` member `" + key + "`: " + element.dump() +
                       ", expected an integer 0 to 255"));
      }
    }
  }
  if (!root.at("currentZodiac").is_string()) {
    return std::unexpected(json_error("invalid type for `currentZodiac`: expected a string"));
  }
  return {};
}

}  // namespace

std::string_view fmt_zodiac(Zodiac sign) { return CHARACTERS[zodiac_index(sign)]; }

std::string_view zodiac_debug_name(Zodiac sign) { return DEBUG_NAMES[zodiac_index(sign)]; }

std::optional<Zodiac> zodiac_from_code_point(char32_t c) {
  const SignSlot& slot = SIGN_TABLE[c % SIGN_SLOTS];
  // Example: code point 0 has remainder 0 and may land on an unused slot holding 0 and Rat; the c
  // == 0 test keeps it from reading as Rat. Any other character is refused by the code point
  // stored in its slot.
  if (c == 0 || slot.code_point != c) return std::nullopt;
  return slot.sign;
}

std::optional<Zodiac> zodiac_from_char(std::string_view text) {
  const auto decoded = text::decode_utf8_at(text, 0);
  // The whole text must be one well-formed character, so "鼠鼠", or a sign followed by a space, is
  // refused.
  if (!decoded || decoded->length != text.size()) return std::nullopt;
  return zodiac_from_code_point(decoded->code_point);
}

SignNumbers numbers_by_sign(const ZodiacMap& mapping) {
  SignNumbers numbers{};
  for (const auto& [sign, list] : mapping) numbers[zodiac_index(sign)] = list;
  return numbers;
}

std::string fmt_zodiac_mapping_error(const ZodiacMappingError& error) {
  const std::string name(zodiac_debug_name(error.sign));
  switch (error.kind) {
    case ZodiacMappingErrorKind::MissingKey:
      return "ZODIAC_MAPPING_MISSING_KEY: zodiac " + name + " not in mapping";
    case ZodiacMappingErrorKind::UnknownKey:
      return "ZODIAC_MAPPING_UNKNOWN_KEY: key `" + error.key + "` is not one of 12 zodiacs";
    case ZodiacMappingErrorKind::BadCoverage:
      return "ZODIAC_MAPPING_BAD_COVERAGE: numbers union must equal 1..=49 without duplicates";
    case ZodiacMappingErrorKind::Quota:
      return "ZODIAC_MAPPING_QUOTA: current zodiac must have 5 numbers, others 4; got `" + name + "` with " +
             std::to_string(error.count) + " numbers";
    case ZodiacMappingErrorKind::CurrentNotPresent:
      return "ZODIAC_MAPPING_CURRENT_NOT_IN_TABLE: " + name;
    case ZodiacMappingErrorKind::StepViolation:
      return "ZODIAC_MAPPING_STEP: zodiac " + name + " numbers must follow step-12 arithmetic progression";
    case ZodiacMappingErrorKind::AnchorMissing:
      return "ZODIAC_MAPPING_ANCHOR: current zodiac " + name + " must include both 1 and 49";
  }
  return "ZODIAC_MAPPING_BAD_COVERAGE: numbers union must equal 1..=49 without duplicates";
}

std::string zodiac_mapping_error_debug(const ZodiacMappingError& error) {
  const std::string name(zodiac_debug_name(error.sign));
  switch (error.kind) {
    case ZodiacMappingErrorKind::MissingKey: return "MissingKey(" + name + ")";
    case ZodiacMappingErrorKind::UnknownKey: return "UnknownKey(" + quoted_debug(error.key) + ")";
    case ZodiacMappingErrorKind::BadCoverage: return "BadCoverage";
    case ZodiacMappingErrorKind::Quota: return "Quota(" + name + ", " + std::to_string(error.count) + ")";
    case ZodiacMappingErrorKind::CurrentNotPresent: return "CurrentNotPresent(" + name + ")";
    case ZodiacMappingErrorKind::StepViolation: return "StepViolation(" + name + ")";
    case ZodiacMappingErrorKind::AnchorMissing: return "AnchorMissing(" + name + ")";
  }
  return "BadCoverage";
}

std::expected<ZodiacMapping, ZodiacMappingError> validate_zodiac_mapping(ZodiacMap map, Zodiac current) {
  // The checks run in this order, so a map that is missing a sign reports MissingKey even when its
  // numbers are also wrong.
  for (const Zodiac sign : ALL_ZODIACS) {
    if (!map.contains(sign)) {
      return std::unexpected(mapping_error(ZodiacMappingErrorKind::MissingKey, sign));
    }
  }

  // Indexed by the number itself, so bit 0 stays unused and 50 bits hold 1 to 49.
  std::bitset<50> seen;
  std::size_t total = 0;
  for (const auto& [sign, numbers] : map) {
    for (const std::uint8_t n : numbers) {
      // Callers only pass 1 to 49; anything else cannot cover the range either.
      if (n < money::MIN_NUMBER || n > money::MAX_NUMBER || seen.test(n)) {
        return std::unexpected(mapping_error(ZodiacMappingErrorKind::BadCoverage));
      }
      seen.set(n);
      ++total;
    }
  }
  // Example: twelve lists of distinct numbers totalling 48 pass the loop but fail here; a
  // duplicate has already failed inside the loop.
  if (total != 49 || seen.count() != 49) {
    return std::unexpected(mapping_error(ZodiacMappingErrorKind::BadCoverage));
  }

  const auto current_list = map.find(current);
  if (current_list == map.end()) {
    return std::unexpected(mapping_error(ZodiacMappingErrorKind::CurrentNotPresent, current));
  }
  // The quotas add up: 5 for the current sign plus 4 for each of the other 11 gives 49, matching
  // the coverage check.
  if (current_list->second.size() != 5) {
    return std::unexpected(mapping_error(ZodiacMappingErrorKind::Quota, current, current_list->second.size()));
  }
  for (const auto& [sign, numbers] : map) {
    if (sign != current && numbers.size() != 4) {
      return std::unexpected(mapping_error(ZodiacMappingErrorKind::Quota, sign, numbers.size()));
    }
  }

  for (auto& [sign, numbers] : map) {
    // The sort stays in the map, so the returned mapping, and any snapshot written from it, lists
    // each sign's numbers in rising order. Example: 37, 1, 25, 13, 49 sorts to 1, 13, 25, 37, 49.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      if (numbers[i] != numbers[i - 1] + 12) {
        return std::unexpected(mapping_error(ZodiacMappingErrorKind::StepViolation, sign));
      }
    }
  }

  const auto& anchors = current_list->second;
  // After the sort, 1 and 49 must be the current sign's smallest and largest numbers; with the
  // step of 12, that fixes its list as 1, 13, 25, 37, 49.
  if (anchors.front() != 1 || anchors.back() != 49) {
    return std::unexpected(mapping_error(ZodiacMappingErrorKind::AnchorMissing, current));
  }
  return ZodiacMapping(std::move(map), current);
}

std::string fmt_snapshot_error(const SnapshotError& error) {
  switch (error.kind) {
    case SnapshotErrorKind::JsonParse: return "snapshot JSON parse: " + error.detail;
    case SnapshotErrorKind::UnknownZodiac: return "unknown zodiac in snapshot: " + error.detail;
    case SnapshotErrorKind::Invariants: return "snapshot invariants: " + fmt_zodiac_mapping_error(error.invariants);
    case SnapshotErrorKind::NumberOutOfRange: return "number in snapshot: " + money::fmt_number_error(error.number);
  }
  return "snapshot JSON parse: " + error.detail;
}

std::expected<ZodiacMapping, SnapshotError> read_snapshot_json(std::string_view text) {
  Json root;
  std::set<std::string> top_keys;
  std::set<std::string> repeated;
  try {
    // The reader keeps the last of two equal keys; the callback notes repeats at the top level,
    // where they are refused (inside `mapping` the last list wins).
    root = json_reader::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1) {
        // Only keys at depth 1, the members of the root object, are noted. The first time a name
        // is seen it goes into top_keys, and each later time into repeated.
        auto key = parsed.get<std::string>();
        if (!top_keys.insert(key).second) {
          repeated.insert(std::move(key));
        }
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return std::unexpected(json_error(e.what()));
  }
  if (auto shape = check_shape(root, repeated); !shape) {
    return std::unexpected(shape.error());
  }

  ZodiacMap map;
  // nlohmann's object is a std::map of std::string: members come in byte order of the keys.
  for (const auto& [key, list] : root.at("mapping").items()) {
    // A key that is not exactly one sign character stops the read, with that key as the detail.
    const auto sign = zodiac_from_char(key);
    if (!sign) {
      return std::unexpected(SnapshotError{SnapshotErrorKind::UnknownZodiac, key, {}, {}});
    }
    std::vector<std::uint8_t> numbers;
    numbers.reserve(list.size());
    for (const Json& element : list) {
      // check_shape has already ensured an unsigned integer of at most 255, so this conversion and
      // the cast below keep the value.
      const auto value = element.get<std::uint64_t>();
      if (value < money::MIN_NUMBER || value > money::MAX_NUMBER) {
        return std::unexpected(SnapshotError{SnapshotErrorKind::NumberOutOfRange,
                                             {},
                                             {},
                                             money::NumberError{static_cast<std::int64_t>(value)}});
      }
      numbers.push_back(static_cast<std::uint8_t>(value));
    }
    // Each key decodes to a different sign, since a sign comes only from its own one-character
    // text, so no list overwrites another.
    map[*sign] = std::move(numbers);
  }

  const auto& current_text = root.at("currentZodiac").get_ref<const std::string&>();
  const auto current = zodiac_from_char(current_text);
  if (!current) {
    return std::unexpected(SnapshotError{SnapshotErrorKind::UnknownZodiac, current_text, {}, {}});
  }

  // Missing signs, coverage, quotas, steps and anchors are all judged here, after the JSON has
  // been fully read.
  auto mapping = validate_zodiac_mapping(std::move(map), *current);
  if (!mapping) {
    return std::unexpected(SnapshotError{SnapshotErrorKind::Invariants, {}, mapping.error(), {}});
  }
  return *std::move(mapping);
}

std::string write_snapshot_json(const ZodiacMapping& mapping) {
  std::string out = "{\"mapping\":{";
  bool first_sign = true;
  // This byte order matches the member order nlohmann gives a parsed object, so writing what was
  // read yields the same member order.
  for (const Zodiac sign : signs_in_byte_order()) {
    if (!first_sign) {
      out += ',';
    }
    first_sign = false;
    out += '"';
    out += fmt_zodiac(sign);
    out += "\":[";
    const auto& numbers = mapping.numbers_of(sign);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += std::to_string(numbers[i]);
    }
    out += ']';
  }
  out += "},\"currentZodiac\":\"";
  out += fmt_zodiac(mapping.current());
  out += "\"}";
  return out;
}

ZodiacMapping generate_by_rule(Zodiac current) {
  ZodiacMap map;
  for (const Zodiac sign : ALL_ZODIACS) {
    map[sign];
  }
  const int c = static_cast<int>(zodiac_index(current));
  for (int n = 1; n <= 49; ++n) {
    // The sign index steps back by one for each number and wraps every 12; the outer % keeps it
    // non-negative. Example with c = 0: n = 1, 13, 25, 37 and 49 give 0, n = 2 gives 11, and n = 3
    // gives 10.
    const int index = ((c + 1 - n) % 12 + 12) % 12;
    map[ALL_ZODIACS[static_cast<std::size_t>(index)]].push_back(static_cast<std::uint8_t>(n));
  }
  auto mapping = validate_zodiac_mapping(std::move(map), current);
  if (!mapping) {
    // A failure here means the formula no longer meets the invariants, so the process ends with
    // the error's debug form.
    fatal("generate_by_rule must satisfy invariants", zodiac_mapping_error_debug(mapping.error()));
  }
  return *std::move(mapping);
}

Zodiac zodiac_of_number(const ZodiacMapping& mapping, std::uint8_t number) {
  for (const auto& [sign, numbers] : mapping.mapping()) {
    // Returns the first sign whose list holds the number. In a mapping that passed
    // validate_zodiac_mapping, each of 1 to 49 sits in exactly one list, and any other number
    // reaches the fatal call.
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
      return sign;
    }
  }
  fatal("mapping claimed full coverage but missed " + std::to_string(number));
}

namespace {

// Spring Festival dates as published (the first day of the first lunar month, China Standard
// Time). Each lunar year lasts 354, 355, 383, 384 or 385 days, and the years run through the
// sexagenary cycle in order; the tests check both.
constexpr std::array<LunarNewYear, 29> LUNAR_NEW_YEARS = {{
    {2019, 2, 5},  {2020, 1, 25}, {2021, 2, 12}, {2022, 2, 1},  {2023, 1, 22}, {2024, 2, 10},
    {2025, 1, 29}, {2026, 2, 17}, {2027, 2, 6},  {2028, 1, 26}, {2029, 2, 13}, {2030, 2, 3},
    {2031, 1, 23}, {2032, 2, 11}, {2033, 1, 31}, {2034, 2, 19}, {2035, 2, 8},  {2036, 1, 28},
    {2037, 2, 15}, {2038, 2, 4},  {2039, 1, 24}, {2040, 2, 12}, {2041, 2, 1},  {2042, 1, 22},
    {2043, 2, 10}, {2044, 1, 30}, {2045, 2, 17}, {2046, 2, 6},  {2047, 1, 26},
}};

constexpr std::array<std::string_view, 10> HEAVENLY_STEMS = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
// The twelve branches in the order of the signs: 子 is the year of 鼠, 午 of 马.
constexpr std::array<std::string_view, ZODIAC_COUNT> EARTHLY_BRANCHES = {"子", "丑", "寅", "卯", "辰", "巳",
                                                                         "午", "未", "申", "酉", "戌", "亥"};

std::int64_t days_of(const LunarNewYear& entry) {
  return beijing_time::days_from_civil(entry.year, entry.month, entry.day);
}

}  // namespace

std::span<const LunarNewYear> lunar_new_years() { return LUNAR_NEW_YEARS; }

std::expected<ZodiacYear, std::string> zodiac_year_of(const beijing_time::CivilDate& date) {
  const std::int64_t day = beijing_time::days_from_civil(date.year, date.month, date.day);
  const LunarNewYear& first = LUNAR_NEW_YEARS.front();
  const LunarNewYear& last = LUNAR_NEW_YEARS.back();
  // The covered range is half-open: it runs from the first entry's day up to the day before the
  // last entry's. That is why the last entry serves only as the end, and the message shows the day
  // before it.
  if (day < days_of(first) || day >= days_of(last)) {
    return std::unexpected("ZODIAC_YEAR_UNKNOWN: no lunar new year known for " + beijing_time::date_text(date) +
                           " (known: " + beijing_time::date_text({first.year, first.month, first.day}) + " to " +
                           beijing_time::date_text(beijing_time::civil_from_days(days_of(last) - 1)) + ")");
  }
  std::int64_t lunar_year = first.year;
  for (const LunarNewYear& entry : LUNAR_NEW_YEARS) {
    // Keeps the year of the last entry at or before the date; with the entries in rising order,
    // that is the lunar year the date falls in.
    if (days_of(entry) <= day) lunar_year = entry.year;
  }
  // 4 AD was a 甲子 year; the cycle of sixty pairs a stem with a branch.
  const auto cycle = static_cast<std::size_t>(((lunar_year - 4) % 60 + 60) % 60);
  // Example: lunar year 64 gives cycle 60 % 60 = 0, so stem 甲, branch 子 and the sign at index 0 of
  // ALL_ZODIACS. Adding 60 before the second % keeps years before 4 within 0 to 59.
  const Zodiac sign = ALL_ZODIACS[cycle % ZODIAC_COUNT];
  std::string label;
  label.append(HEAVENLY_STEMS[cycle % HEAVENLY_STEMS.size()]);
  label.append(EARTHLY_BRANCHES[cycle % ZODIAC_COUNT]);
  label.append(fmt_zodiac(sign));
  label.append("年");
  return ZodiacYear{std::move(label), sign};
}

}  // namespace kestrova::zodiac
