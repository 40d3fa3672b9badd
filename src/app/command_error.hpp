// The codes a command reports to the page, and the error record of the commands that reject
// with an object.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

enum class ErrorCode {
  StaleRevision,
  IdempotentHit,
  AmountOverflow,
  InvalidRate,
  UnauthorizedPath,
  ImageTooLarge,
  OcrLocalUnavailable,
  OcrCloudUnreachable,
  SchemaTooNew,
  SchemaFieldMissing,
  SchemaUnknown,
  SchemaFieldConflict,
  LegacyRequiresTarget,
  SessionNotFound,
  DomainError,
  DbError,
};

[[nodiscard]] constexpr std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::StaleRevision: return "STALE_REVISION";
    case ErrorCode::IdempotentHit: return "IDEMPOTENT_HIT";
    case ErrorCode::AmountOverflow: return "AMOUNT_OVERFLOW";
    case ErrorCode::InvalidRate: return "INVALID_RATE";
    case ErrorCode::UnauthorizedPath: return "UNAUTHORIZED_PATH";
    case ErrorCode::ImageTooLarge: return "IMAGE_TOO_LARGE";
    case ErrorCode::OcrLocalUnavailable: return "OCR_LOCAL_UNAVAILABLE";
    case ErrorCode::OcrCloudUnreachable: return "OCR_CLOUD_UNREACHABLE";
    case ErrorCode::SchemaTooNew: return "SCHEMA_TOO_NEW";
    case ErrorCode::SchemaFieldMissing: return "SCHEMA_FIELD_MISSING";
    case ErrorCode::SchemaUnknown: return "SCHEMA_UNKNOWN";
    case ErrorCode::SchemaFieldConflict: return "SCHEMA_FIELD_CONFLICT";
    case ErrorCode::LegacyRequiresTarget: return "LEGACY_REQUIRES_TARGET";
    case ErrorCode::SessionNotFound: return "SESSION_NOT_FOUND";
    case ErrorCode::DomainError: return "DOMAIN_ERROR";
    case ErrorCode::DbError: return "DB_ERROR";
  }
  return "DOMAIN_ERROR";
}

// Shown as text (a log field, a plain rejection) a CommandError is its message alone.
struct CommandError {
  ErrorCode code;
  std::string message;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

}  // namespace kestrova
