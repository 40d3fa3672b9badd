/*
 * Reads and writes the session file's text form. The form is a byte order mark, then '# key=value'
 * header lines, then the column line, then one row per number: an apostrophe-prefixed two-digit
 * number, the stake and its zodiac. write_session_csv builds this text from a session and its
 * entries. parse_session_csv checks the UTF-8, splits lines with next_line and passes each data
 * row to read_row, which collects warnings instead of failing.
 */
#include "app/csv/format.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/beijing_time.hpp"
#include "core/text.hpp"
#include "core/zodiac.hpp"

namespace kestrova::csv {
namespace {

// Flags C0 controls, tab and carriage return included, and DEL; bytes of 0x80 and above pass, so
// multi-byte UTF-8 text is never flagged.
bool has_control_character(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Requires dashes at offsets 8, 13, 18 and 23 and hex digits of either case everywhere else.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The next line from `pos` on, cut at a line feed; a final piece without one is a line only when
// it is not empty. Trailing carriage returns are dropped. None once the text is used up.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  // A pos past the end marks the text as used up; after a final line feed, pos lands exactly on
  // size, so no empty last line is produced.
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One row into (number, amount), or none with its warning added. A warning's text is made only
// when it will be listed, so a file of many bad rows costs little more than a good one.
std::optional<std::pair<std::uint8_t, money::Amount>> read_row(std::string_view line, WarningList& warnings) {
  // Fields are cut at commas with no quoting: field one is the number, field two the amount, and
  // anything after the second comma is the zodiac column, which is not read.
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) {
    warnings.add_made([&] { return fmt::format("ignored_malformed_row: `{}`", line); });
    return std::nullopt;
  }
  const std::size_t second_end = line.find(',', comma + 1);
  const std::string_view first_field = line.substr(0, comma);
  const std::string_view second_field =
      line.substr(comma + 1, second_end == std::string_view::npos ? std::string_view::npos : second_end - comma - 1);

  std::string_view number_field = text::trim(first_field);
  while (!number_field.empty() && number_field.front() == '\'') number_field.remove_prefix(1);
  // The cap of 255 makes the later cast to uint8_t exact; '300' is refused here as too large,
  // while a number within the cap but outside MIN_NUMBER..MAX_NUMBER is refused below.
  auto number = parse_unsigned(number_field, 255);
  if (!number) {
    warnings.add_made([&] { return fmt::format("ignored_bad_number: `{}`", number_field); });
    return std::nullopt;
  }
  if (*number < money::MIN_NUMBER || *number > money::MAX_NUMBER) {
    warnings.add_made([&] { return fmt::format("ignored_number_out_of_range: {}", *number); });
    return std::nullopt;
  }

  auto amount = money::parse_amount(text::trim(second_field));
  if (!amount) {
    warnings.add_made([&] {
      return fmt::format("ignored_bad_amount: `{}`: {}", second_field, money::fmt_money_error(amount.error()));
    });
    return std::nullopt;
  }
  // Beyond the zodiac column a row has no field: a hand-typed "1,000.00" would be read as 1.00
  // without a word, so the row is read and named.
  if (second_end != std::string_view::npos && line.find(',', second_end + 1) != std::string_view::npos) {
    warnings.add_made([&] { return fmt::format("ignored_extra_fields: `{}`", line); });
  }
  return std::pair{static_cast<std::uint8_t>(*number), *amount};
}

}  // namespace

std::expected<std::string, CsvError> write_session_csv(const db::Session& session, std::span<const db::BetEntry> entries,
                                                     std::string_view exported_at) {
  std::vector<std::pair<std::string_view, std::string>> header = {
      {"schema_version", std::to_string(CURRENT_SCHEMA_VERSION)},
      {"exported_at", std::string(exported_at)},
      {"session_id", session.id},
      {"period_id", session.period_id},
      {"rate", session.rate.to_string()},
      {"balance", session.balance.to_string()},
      {"effective_date", session.effective_date},
      {"zodiac_year", session.zodiac_year},
      {"zodiac_mapping", zodiac::write_snapshot_json(session.zodiac_mapping_snapshot)},
  };
  // Right after the effective date, a UTC date that can lie a day before the Beijing one.
  if (auto created_at = creation_instant_text(session.created_at)) {
    // Index 7 is zodiac_year, so created_at lands between effective_date and zodiac_year; a stored
    // time that does not parse, or that falls outside the kept years, leaves the line out.
    header.insert(header.begin() + 7, {"created_at", std::move(*created_at)});
  }

  // The array is indexed by the number itself. A number without an entry keeps a
  // default-constructed Amount, a number with several entries keeps the last, and entries outside
  // the range are dropped.
  std::array<money::Amount, money::MAX_NUMBER + 1> stakes{};
  for (const db::BetEntry& entry : entries) {
    if (entry.number >= money::MIN_NUMBER && entry.number <= money::MAX_NUMBER) stakes[entry.number] = entry.amount;
  }

  std::string out;
  out.reserve(2048);
  out += BYTE_ORDER_MARK;
  for (const auto& [key, value] : header) {
    // Each header value is checked before it is appended; the first one with a control character
    // ends the export with HeaderValue naming its key, and no partial text is returned.
    if (auto checked = check_header_value(key, value); !checked) return std::unexpected(checked.error());
    out += "# ";
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  out += COLUMN_LINE;
  out += '\n';
  // Every number from MIN_NUMBER to MAX_NUMBER gets a row, staked or not, with its zodiac taken
  // from the session's own mapping snapshot.
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    out += '\'';
    out += money::number_two_digits(number);
    out += ',';
    out += stakes[number].to_string();
    out += ',';
    out += zodiac::fmt_zodiac(zodiac::zodiac_of_number(session.zodiac_mapping_snapshot, number));
    out += '\n';
  }
  return out;
}

std::expected<void, CsvError> check_header_value(std::string_view key, std::string_view value) {
  if (has_control_character(value)) return std::unexpected(CsvError::of(CsvErrorKind::HeaderValue, std::string(key)));
  return {};
}

// True when a value written by write_session_csv would be read back unchanged by
// parse_session_csv: the writer refuses control characters, and the parser rejects ill-formed
// UTF-8 and trims white space from both ends of each value.
bool header_value_round_trips(std::string_view value) {
  return !has_control_character(value) && text::first_invalid_utf8(value) == std::string_view::npos &&
         text::trim(value).size() == value.size();
}

std::optional<std::string> creation_instant_text(std::string_view stored) {
  const auto parsed = beijing_time::parse_rfc3339(stored);
  if (!parsed) return std::nullopt;
  const auto instant = instant_of(*parsed);
  if (!instant) return std::nullopt;
  auto text = beijing_time::format_rfc3339_utc(*instant);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<beijing_time::Instant> instant_of(const beijing_time::OffsetDateTime& time) {
  // The bounds are computed once, as midnight UTC on 1 January of FIRST_KEPT_YEAR and of the year
  // after LAST_KEPT_YEAR, so the accepted range is half-open.
  static const std::int64_t first = beijing_time::days_from_civil(FIRST_KEPT_YEAR, 1, 1) * beijing_time::SECONDS_PER_DAY;
  static const std::int64_t after = beijing_time::days_from_civil(LAST_KEPT_YEAR + 1, 1, 1) * beijing_time::SECONDS_PER_DAY;
  if (time.unix_seconds < first || time.unix_seconds >= after) return std::nullopt;
  return beijing_time::Instant(std::chrono::seconds(time.unix_seconds) + std::chrono::nanoseconds(time.nanosecond));
}

std::expected<ParsedSessionCsv, CsvError> parse_session_csv(std::string_view bytes) {
  // The mark that write_session_csv prepends is removed before the UTF-8 check and the line
  // splitting; a file without the mark is read the same way.
  if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.remove_prefix(BYTE_ORDER_MARK.size());
  if (auto invalid = utf8_error_text(bytes)) return std::unexpected(CsvError::parse("utf8: " + *invalid));

  ParsedSessionCsv parsed;
  bool rows_started = false;
  std::size_t pos = 0;
  for (std::size_t index = 0;; ++index) {
    const std::optional<std::string_view> next = next_line(bytes, pos);
    if (!next) break;
    const std::string_view line = *next;
    // A '# ' line is a header line wherever it appears, even after rows have begun; one without
    // '=' only adds a warning.
    if (line.starts_with("# ")) {
      const std::string_view rest = line.substr(2);
      const std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos) {
        parsed.warnings.add_made([&] { return fmt::format("ignored_comment: {}", rest); });
        continue;
      }
      const std::string_view key = text::trim(rest.substr(0, eq));
      const std::string_view value = text::trim(rest.substr(eq + 1));
      // schema_version goes to its own field and must fit in u32, or the whole parse fails; every
      // other key is stored, and a later duplicate replaces an earlier one.
      if (key == "schema_version") {
        auto version = parse_unsigned(value, 0xFFFF'FFFFu);
        if (!version) {
          return std::unexpected(CsvError::parse(fmt::format("schema_version not u32 at line {}: {}", index, version.error())));
        }
        parsed.schema_version = static_cast<std::uint32_t>(*version);
      } else {
        parsed.header.insert_or_assign(std::string(key), std::string(value));
      }
      continue;
    }
    // The column line is skipped only before the first row; any other line, including a later
    // repeat of the column line, goes to read_row.
    if (!rows_started && text::trim(line) == COLUMN_LINE) {
      rows_started = true;
      continue;
    }
    rows_started = true;
    if (auto row = read_row(line, parsed.warnings)) parsed.rows.push_back(*row);
  }
  return parsed;
}

ImportNumbers collect_import_numbers(std::span<const std::pair<std::uint8_t, money::Amount>> rows) {
  ImportNumbers numbers;
  // Because of insert_or_assign, a number that appears on several rows keeps the amount from its
  // last row.
  for (const auto& [number, amount] : rows) numbers.insert_or_assign(number, amount);
  return numbers;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < size) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const auto invalid = [&](std::size_t length) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, start);
    };
    const auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    std::size_t width = 0;
    // Lead bytes C0, C1 and F5 to FF, and any stray continuation byte, fall to the else branch and
    // are reported as one invalid byte.
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    if (start + 1 >= size) return incomplete();
    const unsigned char second = at(start + 1);
    bool second_ok = is_continuation(second);
    // The second-byte ranges keep out overlong forms (E0 needs A0 or above, F0 needs 90 or above),
    // surrogates (ED allows at most 9F) and code points past U+10FFFF (F4 allows at most 8F).
    if (width == 3) {
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && is_continuation(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && is_continuation(second));
    } else if (width == 4) {
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && is_continuation(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return invalid(1);
    // The reported length is the number of bytes accepted before the bad one, so F0 9F 41 reports
    // a sequence of 2 bytes; a sequence cut off by the end of the text is reported as incomplete
    // instead.
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= size) return incomplete();
      if (!is_continuation(at(start + k))) return invalid(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Digit by digit, the first problem met decides: "25x" is a bad digit, "2560" too large.
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, so the value never exceeds max: with max 255, '256'
    // reaches value 25 and the test 25 > (255 - 6) / 10 = 24 refuses it.
    if (value > (max - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

// Accepts 32 bare hex digits, the braced hyphenated form, a 'urn:uuid:' prefix or the plain
// hyphenated form, and lower case is not required here.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (const char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  return is_hyphenated_uuid(text);
}

}  // namespace kestrova::csv
