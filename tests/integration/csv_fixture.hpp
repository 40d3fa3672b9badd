// The ledger fixture with session files: exports and imports against the real database file,
// the staging folder inside the test's folder, and HOME left out of the allowed roots.
#pragma once

#include <filesystem>
#include <string>

#include "app/csv/export.hpp"
#include "app/csv/import.hpp"
#include "integration/ledger_fixture.hpp"

namespace kestrova::csv::testing {

class CsvTest : public ledger::testing::LedgerTest {
 protected:
  PathRoots roots() const { return PathRoots{std::nullopt, m_dir / "csv-staging"}; }

  std::filesystem::path file(const std::string& name) const { return m_dir / name; }

  std::expected<CsvExportResult, CsvError> export_to(const std::string& session, const std::filesystem::path& path) {
    return export_session_csv(db(), session, path, roots(), context());
  }

  ImportResult import_file(const std::filesystem::path& path, std::uint64_t base, bool dry_run,
                           std::optional<std::string> current = std::nullopt, bool expects_new_session = false) {
    return import_session_csv(db(), ImportRequest{path, base, dry_run, std::move(current), expects_new_session}, roots(),
                              context());
  }

  std::int64_t revision_of(const std::string& session) {
    return scalar_int("SELECT revision FROM session WHERE id = '" + session + "'");
  }
  std::string stake_of(const std::string& session, int number) {
    return scalar_text("SELECT amount FROM bet_entry WHERE session_id = '" + session + "' AND number = " +
                       std::to_string(number));
  }
};

}  // namespace kestrova::csv::testing
