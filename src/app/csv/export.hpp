// Exporting one session to its file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/csv/csv_error.hpp"
#include "app/csv/path_policy.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::csv {

struct CsvExportResult {
  bool ok = true;
  std::uint32_t schema_version = CURRENT_SCHEMA_VERSION;
  std::vector<std::string> warnings;
  std::uint64_t bytes_written = 0;
};

// {"ok":true,"schemaVersion":2,"bytesWritten":N}; "warnings" comes before "bytesWritten" and
// only when there are any.
[[nodiscard]] std::string write_export_result(const CsvExportResult& result);

// The body of cmd_export_csv, on the main connection under its lock. The path must name a
// ".csv" file and pass the path policy; the session's file then replaces whatever regular file
// stood there, in one rename. Db "SESSION_NOT_FOUND: `id`" for an unknown session.
[[nodiscard]] std::expected<CsvExportResult, CsvError> export_session_csv(db::Connection& connection,
                                                                        std::string_view session_id,
                                                                        const std::filesystem::path& path,
                                                                        const PathRoots& roots,
                                                                        const app::Context& context);

}  // namespace kestrova::csv
