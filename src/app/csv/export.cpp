/*
 * Runs one session export. It checks the target path, then reads the session and its entries in
 * one read transaction. It renders them with write_session_csv and hands the text to replace_file,
 * with a fresh id as the temporary file's unique part. write_export_result turns a successful
 * outcome into the JSON the page receives.
 */
#include "app/csv/export.hpp"

#include <fmt/format.h>

#include "app/csv/file_io.hpp"
#include "app/csv/format.hpp"
#include "core/json_writer.hpp"
#include "core/beijing_time.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::csv {

std::string write_export_result(const CsvExportResult& result) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.member("ok", result.ok);
  out.member("schemaVersion", result.schema_version);
  // An empty list leaves the key out entirely rather than writing an empty array.
  if (!result.warnings.empty()) {
    out.key("warnings").begin_array();
    for (const std::string& warning : result.warnings) out.value(warning);
    out.end_array();
  }
  out.member("bytesWritten", result.bytes_written);
  out.end_object();
  return text;
}

std::expected<CsvExportResult, CsvError> export_session_csv(db::Connection& connection, std::string_view session_id,
                                                          const std::filesystem::path& path, const PathRoots& roots,
                                                          const app::Context& context) {
  // Only session files: the page must not be able to overwrite a profile or a key file.
  if (!path.filename().native().ends_with(".csv")) {
    return std::unexpected(CsvError::unauthorized(fmt::format("not a .csv file: `{}`", path_text(path))));
  }
  if (auto admitted = check_csv_path(path, roots); !admitted) return std::unexpected(admitted.error());

  // One instant serves both as the file's exported_at header and as the argument to
  // load_session_entries, so the two agree.
  const beijing_time::Instant now = context.now();
  auto exported_at = beijing_time::format_rfc3339_utc(now);
  if (!exported_at) return std::unexpected(CsvError::parse("format now: " + exported_at.error()));
  // The header and the rows come from one state of the file, whatever another process commits;
  // the read ends before the file is written.
  const auto content = [&]() -> std::expected<std::string, CsvError> {
    auto reading = db::ReadTransaction::begin(connection);
    if (!reading) return std::unexpected(CsvError::database(db::fmt_repo_error(db::RepoError{reading.error()})));
    auto session = db::load_session_by_id(connection, session_id);
    if (!session) return std::unexpected(CsvError::database(db::fmt_repo_error(session.error())));
    // The query succeeded but found no row, so an unknown id is a Db error with its own text
    // rather than an empty file.
    if (!*session) return std::unexpected(CsvError::database(fmt::format("SESSION_NOT_FOUND: `{}`", session_id)));
    auto entries = db::load_session_entries(connection, session_id, *exported_at);
    if (!entries) return std::unexpected(CsvError::database(db::fmt_repo_error(entries.error())));
    return write_session_csv(**session, *entries, *exported_at);
  }();
  if (!content) return std::unexpected(content.error());
  auto size = replace_file(path, *content, context.new_uuid());
  if (!size) return std::unexpected(size.error());

  CsvExportResult result;
  result.bytes_written = *size;
  return result;
}

}  // namespace kestrova::csv
