// Reading session files: the line rules, the warnings of unreadable rows, and the few
// failures that stop a file before any row counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/csv/format.hpp"

using namespace kestrova;
using csv::parse_session_csv;

namespace {

// Gives the rows as (number, amount text) pairs in the order the parser kept them, so tables can
// compare them with ==.
std::vector<std::pair<int, std::string>> rows_of(const csv::ParsedSessionCsv& parsed) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [number, amount] : parsed.rows) out.emplace_back(number, amount.to_string());
  return out;
}

// A failed parse is recorded with its formatted error, and an empty result is returned so the test
// goes on to its other checks.
csv::ParsedSessionCsv parsed_ok(const std::string& text) {
  auto parsed = parse_session_csv(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : csv::fmt_csv_error(parsed.error()));
  return parsed ? std::move(*parsed) : csv::ParsedSessionCsv{};
}

}  // namespace

// Warnings come in file order. 0 and 50 are named out of range, while 256 and -1 are named bad
// numbers. An amount's warning keeps its blanks, as in ` 1.234 `. "# note" is a comment, but
// "#note", with no blank after the mark, is a malformed row.
TEST(CsvRead, EveryWarningOfOneHandEditedFileInFileOrder) {
  const std::string text =
      "\n"                               // an empty line before the column line: a row, and the
      "number,amount,zodiac\n"           // column line after it is a row too
      "# note\n"
      "#note\n"
      "'07,10.00,鼠\n"
      "0,1.00\n"
      "50,1.00\n"
      "256,1.00\n"
      "-1,1.00\n"
      "7a,1.00\n"
      ",1.00\n"
      "8, 1.234 ,x\n"
      "9,-5\n"
      "10,abc\n"
      "'07,20.00\n"
      "# period_id = P-1 \n";
  const auto parsed = parsed_ok(text);
  EXPECT_EQ(parsed.warnings.omitted, 0u);
  EXPECT_EQ(parsed.warnings.listed, (std::vector<std::string>{
                                 "ignored_malformed_row: ``",
                                 "ignored_bad_number: `number`",
                                 "ignored_comment: note",
                                 "ignored_malformed_row: `#note`",
                                 "ignored_number_out_of_range: 0",
                                 "ignored_number_out_of_range: 50",
                                 "ignored_bad_number: `256`",
                                 "ignored_bad_number: `-1`",
                                 "ignored_bad_number: `7a`",
                                 "ignored_bad_number: ``",
                                 "ignored_bad_amount: ` 1.234 `: AMOUNT_TOO_MANY_DECIMALS",
                                 "ignored_bad_amount: `-5`: AMOUNT_NEGATIVE",
                                 "ignored_bad_amount: `abc`: AMOUNT_FORMAT_INVALID: `abc`",
                             }));
  // Both '07 rows are kept here; only collecting the import numbers below keeps the later amount.
  EXPECT_EQ(rows_of(parsed), (std::vector<std::pair<int, std::string>>{{7, "10.00"}, {7, "20.00"}}));
  // A header after the rows still counts, its key and value trimmed; the last row of a number wins.
  EXPECT_EQ(parsed.header.at("period_id"), "P-1");
  EXPECT_EQ(csv::collect_import_numbers(parsed.rows).at(7).to_string(), "20.00");
  // There is no schema_version line, so the version stays unset.
  EXPECT_FALSE(parsed.schema_version.has_value());
}

// A leading apostrophe, a plus sign, leading zeros and blanks, an ideographic space included, all
// give number 7 with no warning.
TEST(CsvRead, NumberFieldsInEveryAcceptedSpelling) {
  for (const char* field : {"'07", " 7 ", "+7", "0007", "''+007", "\xE3\x80\x80" "7"}) {
    SCOPED_TRACE(field);
    const auto parsed = parsed_ok(std::string(field) + ",1.00\n");
    EXPECT_TRUE(parsed.warnings.listed.empty()) << parsed.warnings.listed.front();
    EXPECT_EQ(rows_of(parsed), (std::vector<std::pair<int, std::string>>{{7, "1.00"}}));
  }
}

// A fourth field or more gives an extra-fields warning naming the whole line, and the row is still
// read from its first two fields. "'07,1,000.00,鼠" splits into '07, 1, 000.00 and 鼠, so the amount
// is 1.00. With only three fields, 000.00 is just the zodiac and no warning is given.
TEST(CsvRead, ARowWithFieldsAfterItsZodiacIsReadAndNamedInAWarning) {
  struct Case {
    const char* line;
    std::vector<std::pair<int, std::string>> rows;
    std::vector<std::string> warnings;
  } cases[] = {
      // A thousands separator typed by hand: the amount is the second field, and the row is named.
      {"'07,1,000.00,鼠", {{7, "1.00"}}, {"ignored_extra_fields: `'07,1,000.00,鼠`"}},
      {"'08,5.00,鼠,", {{8, "5.00"}}, {"ignored_extra_fields: `'08,5.00,鼠,`"}},
      {"9,5.00,,,", {{9, "5.00"}}, {"ignored_extra_fields: `9,5.00,,,`"}},
      // The format's own three fields, or two, are no warning.
      {"'07,1,000.00", {{7, "1.00"}}, {}},
      {"'07,10.00,鼠", {{7, "10.00"}}, {}},
      {"'07,10.00,", {{7, "10.00"}}, {}},
      {"7,10", {{7, "10.00"}}, {}},
      // A row that is not read is named once, by the reason it is not.
      {"x,1,000.00,鼠", {}, {"ignored_bad_number: `x`"}},
      {"7,1.005,000,鼠", {}, {"ignored_bad_amount: `1.005`: AMOUNT_TOO_MANY_DECIMALS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every line follows the column line and ends in CR LF, so an amount in the last field, as in
    // "7,10", must be read without the CR.
    const auto parsed = parsed_ok(std::string("number,amount,zodiac\n") + c.line + "\r\n");
    EXPECT_EQ(rows_of(parsed), c.rows);
    EXPECT_EQ(parsed.warnings.listed, c.warnings);
  }
}

// A UTF-8 byte-order mark, CR LF ends, a stray CR before the last line end and a missing final
// line end must all read exactly as the marked LF text does.
TEST(CsvRead, MarkLineEndsAndColumnLineDoNotChangeWhatIsRead) {
  const std::string body = "# schema_version=2\n# rate=47\nnumber,amount,zodiac\n'01,5.00,马\n'02,0.00,蛇\n";
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto reference = parsed_ok("\xEF\xBB\xBF" + body);
  for (const std::string& variant : {body, crlf, "\xEF\xBB\xBF" + crlf.substr(0, crlf.size() - 2) + "\r\r\n", body.substr(0, body.size() - 1)}) {
    const auto parsed = parsed_ok(variant);
    EXPECT_EQ(parsed.header, reference.header);
    EXPECT_EQ(parsed.schema_version, std::optional<std::uint32_t>(2));
    EXPECT_EQ(rows_of(parsed), rows_of(reference));
    EXPECT_TRUE(parsed.warnings.listed.empty());
  }
}

TEST(CsvRead, SchemaVersionLines) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> version;
    const char* error;
  } cases[] = {
      {"# schema_version=abc\n", std::nullopt, "CSV_PARSE: schema_version not u32 at line 0: invalid digit found in string"},
      {"x\n# schema_version=\n", std::nullopt, "CSV_PARSE: schema_version not u32 at line 1: cannot parse integer from empty string"},
      {"# schema_version=4294967296\n", std::nullopt,
       "CSV_PARSE: schema_version not u32 at line 0: number too large to fit in target type"},
      {"# schema_version=-1\n", std::nullopt, "CSV_PARSE: schema_version not u32 at line 0: invalid digit found in string"},
      {"# schema_version=1\n# schema_version= +2 \n", 2, nullptr},
      {"# schema_version=4294967295\n", 4294967295u, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_session_csv(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(csv::fmt_csv_error(parsed.error()), c.error);
      EXPECT_EQ(csv::csv_error_code(parsed.error()), ErrorCode::DbError);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->schema_version, c.version);
    }
  }
}

// A byte sequence that is not UTF-8 stops the whole file. Indexes count after a byte-order mark is
// removed: in the marked case the cut sequence starts at byte 4 of the input but is reported at
// index 1.
TEST(CsvRead, BytesThatAreNotUtf8StopTheFile) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"ab\xFF", "CSV_PARSE: utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xEF\xBB\xBF" "a\xE4\xB8", "CSV_PARSE: utf8: incomplete utf-8 byte sequence from index 1"},
      {"\xE4\xB8x", "CSV_PARSE: utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "CSV_PARSE: utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "CSV_PARSE: utf8: invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\xAF", "CSV_PARSE: utf8: invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto parsed = parse_session_csv(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(csv::fmt_csv_error(parsed.error()), c.error);
  }
  // A complete four-byte sequence is accepted, and a first field that is no number only gives a
  // warning; it does not stop the file.
  EXPECT_TRUE(parse_session_csv("鼠,马,\xF0\x9F\x98\x80\n").has_value());
}

// Accepted forms are hyphenated in either case, 32 bare hex digits, braces, or a urn:uuid: prefix.
// Too few digits, a wrong separator or a non-hex letter is refused.
TEST(CsvRead, UuidForms) {
  struct Case {
    const char* text;
    bool uuid;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"not-a-uuid", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csv::is_uuid_text(c.text), c.uuid);
  }
}

// 99 blank lines plus "7a,1" make 100 listed warnings, so the test needs MAX_LISTED_WARNINGS to be
// 100. The blank line, 0, the three-decimal amount and the comment after them are the 4 counted as
// omitted.
TEST(CsvRead, TheFirstWarningsAreListedAndTheRestOnlyCounted) {
  // Bad rows of every kind past the listed ones: each is counted, none is lost or listed late.
  std::string text = "# schema_version=2\n";
  for (int i = 0; i < 99; ++i) text += "\n";
  text += "7a,1\n";                                  // the 100th, listed
  text += "\n0,1\n8,1.234\n# note\n";                 // four more, counted
  text += "'07,10.00\n";                             // a good row after them still counts
  const auto parsed = parsed_ok(text);
  ASSERT_EQ(parsed.warnings.listed.size(), csv::MAX_LISTED_WARNINGS);
  EXPECT_EQ(parsed.warnings.listed.front(), "ignored_malformed_row: ``");
  EXPECT_EQ(parsed.warnings.listed.back(), "ignored_bad_number: `7a`");
  EXPECT_EQ(parsed.warnings.omitted, 4u);
  EXPECT_EQ(rows_of(parsed), (std::vector<std::pair<int, std::string>>{{7, "10.00"}}));
}

// A value passes only if writing it as a header and reading it back gives it unchanged. Blanks at
// either end, ideographic and no-break spaces included, make it fail, as do tabs, line breaks,
// NUL, DEL and bytes that are not UTF-8.
TEST(CsvWrite, AHeaderValueRoundTripsOnlyWhenTheReaderGetsItBackUnchanged) {
  struct Case {
    const char* name;
    std::string value;
    bool round_trips;
  } cases[] = {
      {"plain", "UI-SMOKE-01", true},
      {"empty", "", true},
      {"inner blanks and marks", "A B=C#,D", true},
      {"Chinese", "第2026001期", true},
      {"a leading blank", " P-1", false},
      {"a trailing blank", "P-1 ", false},
      {"an ideographic space at the end", "P-1\xE3\x80\x80", false},
      {"a no-break space at the start", "\xC2\xA0P-1", false},
      {"a tab inside", "P\t1", false},
      {"a line feed", "P-1\n# session_id=x", false},
      {"a carriage return", "P-1\r", false},
      {"a NUL", std::string("P\0-1", 4), false},
      {"DEL", "P\x7F", false},
      {"bytes that are not UTF-8", "P\xE9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv::header_value_round_trips(c.value), c.round_trips);
    // Refused values and the empty one skip the reading check.
    if (!c.round_trips || c.value.empty()) continue;
    // What the rule admits, the reader gives back as written.
    const auto parsed = parsed_ok("# period_id=" + c.value + "\n");
    EXPECT_EQ(parsed.header.at("period_id"), c.value);
  }
}
