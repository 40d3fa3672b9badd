/*
 * Turns a CsvError into the two things a failed session-file command reports: the text shown on
 * the page and the ErrorCode it is filed under. Both are switches over CsvErrorKind, and a kind
 * with no case in one of them reaches the fallback after that switch. system_error_text supplies
 * the detail text that Io errors carry.
 */
#include "app/csv/csv_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace kestrova::csv {

std::string fmt_csv_error(const CsvError& error) {
  switch (error.kind) {
    // The version named is the newest one this build reads, not the one found in the file.
    case CsvErrorKind::SchemaTooNew: return fmt::format("SCHEMA_TOO_NEW: schema_version > {}", CURRENT_SCHEMA_VERSION);
    case CsvErrorKind::SchemaFieldMissing: return fmt::format("SCHEMA_FIELD_MISSING: `{}`", error.detail);
    case CsvErrorKind::SchemaUnknown: return "SCHEMA_UNKNOWN: missing schema_version header";
    case CsvErrorKind::SchemaFieldConflict:
      return fmt::format("SCHEMA_FIELD_CONFLICT: `{}` file=`{}` db=`{}`", error.detail, error.file_value, error.db_value);
    case CsvErrorKind::LegacyRequiresTarget: return "LEGACY_REQUIRES_TARGET: v1 file must merge into a current session";
    case CsvErrorKind::UnauthorizedPath: return fmt::format("UNAUTHORIZED_PATH: `{}`", error.detail);
    case CsvErrorKind::Io: return "CSV_IO: " + error.detail;
    case CsvErrorKind::Parse: return "CSV_PARSE: " + error.detail;
    case CsvErrorKind::Db: return "CSV_DB: " + error.detail;
    case CsvErrorKind::HeaderValue:
      return fmt::format("CSV_HEADER: `{}` holds a control character and cannot be written to a session file",
                         error.detail);
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it reads as
  // a parse error.
  return "CSV_PARSE: " + error.detail;
}

ErrorCode csv_error_code(const CsvError& error) {
  switch (error.kind) {
    case CsvErrorKind::SchemaTooNew: return ErrorCode::SchemaTooNew;
    case CsvErrorKind::SchemaFieldMissing: return ErrorCode::SchemaFieldMissing;
    case CsvErrorKind::SchemaUnknown: return ErrorCode::SchemaUnknown;
    case CsvErrorKind::SchemaFieldConflict: return ErrorCode::SchemaFieldConflict;
    case CsvErrorKind::LegacyRequiresTarget: return ErrorCode::LegacyRequiresTarget;
    case CsvErrorKind::UnauthorizedPath: return ErrorCode::UnauthorizedPath;
    // HeaderValue is the only kind reported as a domain error; Io, Parse and Db all share DbError
    // below.
    case CsvErrorKind::HeaderValue: return ErrorCode::DomainError;
    case CsvErrorKind::Io:
    case CsvErrorKind::Parse:
    case CsvErrorKind::Db: return ErrorCode::DbError;
  }
  // This is the same fallback as in fmt_csv_error, for values outside the enumerators.
  return ErrorCode::DbError;
}

std::string system_error_text(int error_number) { return std::error_code(error_number, std::system_category()).message(); }

}  // namespace kestrova::csv
