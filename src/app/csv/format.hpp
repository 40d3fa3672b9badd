// The session file, written and read. A file is the UTF-8 byte-order mark, "# key=value"
// header lines, the column line "number,amount,zodiac" and 49 rows "'07,100.00,鼠", each line
// ended by a line feed. The reader is lenient where a hand-edited file may differ (no mark,
// CR LF, headers anywhere, loose number fields) and turns every unreadable row into a warning.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/csv/csv_error.hpp"
#include "core/beijing_time.hpp"
#include "core/money.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::csv {

inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
inline constexpr std::string_view COLUMN_LINE = "number,amount,zodiac";

// The whole file of one session: its header values exactly as stored and its 49 stakes
// (`entries` holds one entry per number 1 to 49; a number without one is written 0.00). A
// header value holding a control character is refused (HeaderValue with the key): a line feed
// in a period id would add header lines or rows that a later import reads. After the effective
// date comes `created_at`, the session's creation instant in UTC, so that an import elsewhere
// counts the session on the same Beijing day; a stored time that does not read, or lies outside
// the kept years below, is left out.
[[nodiscard]] std::expected<std::string, CsvError> write_session_csv(const db::Session& session,
                                                                   std::span<const db::BetEntry> entries,
                                                                   std::string_view exported_at);

// The rule of every header value a session file carries: one holding a control character is
// refused (HeaderValue with the key). Export checks what it writes, import what it would store,
// so a session an import creates can always be exported again.
[[nodiscard]] std::expected<void, CsvError> check_header_value(std::string_view key, std::string_view value);

// True when a value written as a header line is read back exactly: well-formed UTF-8 without a
// control character and without white space at either end (the reader trims values).
[[nodiscard]] bool header_value_round_trips(std::string_view value);

// The header text of a stored creation time: the same instant in UTC ending in "Z", with a
// fraction only when there is one; none when the stored text is not RFC 3339 or is outside the
// kept years.
[[nodiscard]] std::optional<std::string> creation_instant_text(std::string_view stored);
// The years of the creation instants a session file carries, in UTC: an Instant counts
// nanoseconds in 64 bits, about 292 years either side of 1970, and these whole years lie inside.
inline constexpr std::int64_t FIRST_KEPT_YEAR = 1678;
inline constexpr std::int64_t LAST_KEPT_YEAR = 2261;
// The instant of a read time; none outside the kept years, which export leaves out and import
// refuses alike, so every file the program writes reads back.
[[nodiscard]] std::optional<beijing_time::Instant> instant_of(const beijing_time::OffsetDateTime& time);

// How many warnings a reading lists in full; the rest are only counted. A file of a million
// blank lines must not make a reply of a million lines.
inline constexpr std::size_t MAX_LISTED_WARNINGS = 100;

// The warnings of one import in order: the first MAX_LISTED_WARNINGS in full, then a count.
struct WarningList {
  std::vector<std::string> listed;
  std::uint64_t omitted = 0;

  void add(std::string text) {
    if (listed.size() < MAX_LISTED_WARNINGS) {
      listed.push_back(std::move(text));
    } else {
      ++omitted;
    }
  }
  // The text is made only when it will be listed.
  template <class Make>
  void add_made(Make&& make) {
    if (listed.size() < MAX_LISTED_WARNINGS) {
      listed.push_back(make());
    } else {
      ++omitted;
    }
  }
};

struct ParsedSessionCsv {
  std::map<std::string, std::string> header;  // without schema_version; a later line replaces
  std::optional<std::uint32_t> schema_version;
  std::vector<std::pair<std::uint8_t, money::Amount>> rows;  // in file order
  WarningList warnings;                                      // in file order
};

// Reads the file's bytes: Parse for bytes that are not UTF-8 ("utf8: …") and for a
// schema_version that is not an unsigned 32-bit number; everything else is a row, a header, a
// comment or a warning. A row read with fields after its third is also a warning naming it.
[[nodiscard]] std::expected<ParsedSessionCsv, CsvError> parse_session_csv(std::string_view bytes);

// The stake of each number named by the rows, ascending; the last row of a number counts.
using ImportNumbers = std::map<std::uint8_t, money::Amount>;
[[nodiscard]] ImportNumbers collect_import_numbers(std::span<const std::pair<std::uint8_t, money::Amount>> rows);

// Strict UTF-8 check with the decoder's texts: "invalid utf-8 sequence of N bytes from index I"
// or "incomplete utf-8 byte sequence from index I"; none when the bytes are well-formed.
[[nodiscard]] std::optional<std::string> utf8_error_text(std::string_view bytes);

// An unsigned decimal of at most `max`: one optional "+", then digits only. The texts are
// "cannot parse integer from empty string", "invalid digit found in string" and "number too
// large to fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

// 32 hexadecimal digits, the 8-4-4-4-12 form, that form in braces, or behind "urn:uuid:".
[[nodiscard]] bool is_uuid_text(std::string_view text);

}  // namespace kestrova::csv
