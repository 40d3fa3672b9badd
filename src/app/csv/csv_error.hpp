// The error of every session-file operation, its text as the page shows it and the code it is
// reported with. One table maps kinds to codes for the export and the import alike.
#pragma once

#include <cstdint>
#include <string>

#include "app/command_error.hpp"

namespace kestrova::csv {

// The schema version export writes and the newest one import reads.
inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 2;

enum class CsvErrorKind {
  SchemaTooNew,
  SchemaFieldMissing,    // detail: the key
  SchemaUnknown,
  SchemaFieldConflict,   // detail: the field; file_value, db_value
  LegacyRequiresTarget,
  UnauthorizedPath,      // detail: the path policy's text
  Io,                    // detail: the system's text
  Parse,
  Db,
  HeaderValue,           // detail: the header key whose value cannot be written
};

struct CsvError {
  CsvErrorKind kind;
  std::string detail;
  std::string file_value;
  std::string db_value;

  [[nodiscard]] static CsvError of(CsvErrorKind kind, std::string detail = {}) {
    return CsvError{kind, std::move(detail), {}, {}};
  }
  [[nodiscard]] static CsvError conflict(std::string field, std::string file_value, std::string db_value) {
    return CsvError{CsvErrorKind::SchemaFieldConflict, std::move(field), std::move(file_value), std::move(db_value)};
  }
  [[nodiscard]] static CsvError io(std::string text) { return of(CsvErrorKind::Io, std::move(text)); }
  [[nodiscard]] static CsvError parse(std::string text) { return of(CsvErrorKind::Parse, std::move(text)); }
  [[nodiscard]] static CsvError database(std::string text) { return of(CsvErrorKind::Db, std::move(text)); }
  [[nodiscard]] static CsvError unauthorized(std::string detail) {
    return of(CsvErrorKind::UnauthorizedPath, std::move(detail));
  }

  friend bool operator==(const CsvError&, const CsvError&) = default;
};

// "SCHEMA_TOO_NEW: schema_version > 2", "SCHEMA_FIELD_MISSING: `rate`", "CSV_IO: …", …
[[nodiscard]] std::string fmt_csv_error(const CsvError& error);

[[nodiscard]] ErrorCode csv_error_code(const CsvError& error);

// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string system_error_text(int error_number);

}  // namespace kestrova::csv
