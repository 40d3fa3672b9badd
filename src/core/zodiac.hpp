// The twelve zodiac signs, the frozen sign-to-numbers mapping of a session with the rules it
// must satisfy, its compact JSON text, and the rule that builds the mapping of a new session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/beijing_time.hpp"
#include "core/money.hpp"

namespace kestrova::zodiac {

// Index order 0 to 11: 鼠 牛 虎 兔 龙 蛇 马 羊 猴 鸡 狗 猪. Every ordered collection keyed by
// sign follows it.
enum class Zodiac : std::uint8_t {
  Rat,
  Ox,
  Tiger,
  Rabbit,
  Dragon,
  Snake,
  Horse,
  Goat,
  Monkey,
  Rooster,
  Dog,
  Pig,
};

inline constexpr std::size_t ZODIAC_COUNT = 12;
inline constexpr std::array<Zodiac, ZODIAC_COUNT> ALL_ZODIACS = {
    Zodiac::Rat,   Zodiac::Ox,   Zodiac::Tiger,  Zodiac::Rabbit,  Zodiac::Dragon, Zodiac::Snake,
    Zodiac::Horse, Zodiac::Goat, Zodiac::Monkey, Zodiac::Rooster, Zodiac::Dog,    Zodiac::Pig,
};

[[nodiscard]] constexpr std::size_t zodiac_index(Zodiac sign) { return static_cast<std::size_t>(sign); }

// The display form: the sign's character as UTF-8 ("马").
[[nodiscard]] std::string_view fmt_zodiac(Zodiac sign);
// The debug form: the English name ("Horse").
[[nodiscard]] std::string_view zodiac_debug_name(Zodiac sign);
// Exactly one of the twelve simplified characters as the whole text; anything else is none.
// Both look the sign up in a table keyed by code point, not by comparing texts.
[[nodiscard]] std::optional<Zodiac> zodiac_from_char(std::string_view text);
// The sign whose character is the code point `c`; none for every other code point.
[[nodiscard]] std::optional<Zodiac> zodiac_from_code_point(char32_t c);

// Sign -> its numbers, ordered by sign index.
using ZodiacMap = std::map<Zodiac, std::vector<std::uint8_t>>;

// A mapping's lists indexed by sign (zodiac_index), viewing the map's own lists: a sign the map
// lacks has none. Valid while the map is unchanged.
using SignNumbers = std::array<std::span<const std::uint8_t>, ZODIAC_COUNT>;
[[nodiscard]] SignNumbers numbers_by_sign(const ZodiacMap& mapping);

struct ZodiacMappingError;

// A mapping that passed `validate_zodiac_mapping`: all twelve signs, 1 to 49 each exactly once,
// five numbers for the current sign (1, 13, 25, 37, 49) and four for every other, each list
// ascending in steps of 12.
class ZodiacMapping {
 public:
  [[nodiscard]] const ZodiacMap& mapping() const { return m_mapping; }
  [[nodiscard]] Zodiac current() const { return m_current; }
  [[nodiscard]] const std::vector<std::uint8_t>& numbers_of(Zodiac sign) const { return m_mapping.at(sign); }

  friend bool operator==(const ZodiacMapping&, const ZodiacMapping&) = default;

 private:
  friend std::expected<ZodiacMapping, ZodiacMappingError> validate_zodiac_mapping(ZodiacMap map, Zodiac current);
  ZodiacMapping(ZodiacMap mapping, Zodiac current) : m_mapping(std::move(mapping)), m_current(current) {}

  ZodiacMap m_mapping;
  Zodiac m_current;
};

enum class ZodiacMappingErrorKind {
  MissingKey,
  UnknownKey,
  BadCoverage,
  Quota,
  CurrentNotPresent,
  StepViolation,
  AnchorMissing,
};

// Why a mapping breaks the rules. `sign` names the sign of MissingKey, Quota,
// CurrentNotPresent, StepViolation and AnchorMissing; `count` is Quota's count; `key` is
// UnknownKey's text.
struct ZodiacMappingError {
  ZodiacMappingErrorKind kind;
  Zodiac sign = Zodiac::Rat;
  std::size_t count = 0;
  std::string key;

  friend bool operator==(const ZodiacMappingError&, const ZodiacMappingError&) = default;
};

// "ZODIAC_MAPPING_QUOTA: current zodiac must have 5 numbers, others 4; got `Rat` with 4 numbers"
[[nodiscard]] std::string fmt_zodiac_mapping_error(const ZodiacMappingError& error);
// "Quota(Horse, 4)", "MissingKey(Pig)", "BadCoverage"
[[nodiscard]] std::string zodiac_mapping_error_debug(const ZodiacMappingError& error);

// Checks the rules in a fixed order (keys, coverage, current present, quotas, steps, anchors);
// the first failure decides the error. Takes the map over and gives its lists back ascending.
[[nodiscard]] std::expected<ZodiacMapping, ZodiacMappingError> validate_zodiac_mapping(ZodiacMap map,
                                                                                      Zodiac current);

enum class SnapshotErrorKind {
  JsonParse,
  UnknownZodiac,
  Invariants,
  NumberOutOfRange,
};

// Why a stored mapping text could not be read. `detail` is JsonParse's reader message or
// UnknownZodiac's text as found.
struct SnapshotError {
  SnapshotErrorKind kind;
  std::string detail;
  ZodiacMappingError invariants{ZodiacMappingErrorKind::BadCoverage, Zodiac::Rat, 0, {}};
  money::NumberError number{0};

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

// "snapshot JSON parse: …", "unknown zodiac in snapshot: 馬", "snapshot invariants: …",
// "number in snapshot: number 0 out of range 1..=49".
[[nodiscard]] std::string fmt_snapshot_error(const SnapshotError& error);

// {"mapping":{sign:[numbers],…},"currentZodiac":sign}: members in either order, white space
// free, other members skipped; each top-level member exactly once, a repeated sign keeps its
// last list.
[[nodiscard]] std::expected<ZodiacMapping, SnapshotError> read_snapshot_json(std::string_view text);

// Compact text, `mapping` before `currentZodiac`, the signs in the byte order of their UTF-8
// characters (兔 牛 狗 猪 猴 羊 虎 蛇 马 鸡 鼠 龙), characters unescaped.
[[nodiscard]] std::string write_snapshot_json(const ZodiacMapping& mapping);

// The mapping of a new session: number n goes to the sign with index (current + 1 - n) mod 12,
// so 1 falls to the current sign and each next number to the sign before it.
[[nodiscard]] ZodiacMapping generate_by_rule(Zodiac current);

// The sign whose list holds `number` (1 to 49).
[[nodiscard]] Zodiac zodiac_of_number(const ZodiacMapping& mapping, std::uint8_t number);

// The lunar year a new session belongs to: its label in the sexagenary cycle ("丙午马年") and
// its sign, the current sign of the session's mapping.
struct ZodiacYear {
  std::string label;
  Zodiac sign;

  friend bool operator==(const ZodiacYear&, const ZodiacYear&) = default;
};

// A lunar new year: the Gregorian date on which a lunar year begins.
struct LunarNewYear {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The published lunar-new-year dates the program knows, ascending. Dates from the first entry up
// to the day before the last are covered.
[[nodiscard]] std::span<const LunarNewYear> lunar_new_years();

// The lunar year of a Beijing calendar date. A date outside the table is refused, never guessed:
// "ZODIAC_YEAR_UNKNOWN: no lunar new year known for 2050-03-01 (known: 2019-02-05 to 2047-01-25)".
[[nodiscard]] std::expected<ZodiacYear, std::string> zodiac_year_of(const beijing_time::CivilDate& date);

}  // namespace kestrova::zodiac
