// Importing a session file: reading it, choosing the target session, the dry-run diff and the
// apply. An import adds the file's stakes to the target's (it never lowers a stake), takes the
// file's balance, and refuses a file whose fixed settings differ from the target's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/command_error.hpp"
#include "app/csv/csv_error.hpp"
#include "app/csv/format.hpp"
#include "app/csv/path_policy.hpp"
#include "app/ledger/snapshot.hpp"
#include "core/beijing_time.hpp"
#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::csv {

// [field, value in the file, value in the database]
struct FieldRow {
  std::string field;
  std::string file_value;
  std::string db_value;

  friend bool operator==(const FieldRow&, const FieldRow&) = default;
};

// [number, stake before, stake after]
struct BetDiffRow {
  std::uint8_t number = 0;
  std::string before;
  std::string after;

  friend bool operator==(const BetDiffRow&, const BetDiffRow&) = default;
};

// The session an import writes into: the stored one it merges into, or the one it creates
// from the file. The page names it in the preview, since it need not be the one on screen, by
// its period id and the Beijing day it counts on (the effective date is a UTC date).
struct ImportTarget {
  std::string session_id;
  std::string period_id;
  std::string effective_date;
  std::string beijing_date;

  friend bool operator==(const ImportTarget&, const ImportTarget&) = default;
};

struct ImportDiff {
  bool will_create_session = false;
  std::vector<FieldRow> immutable_conflicts;
  std::vector<FieldRow> mutable_overrides;
  std::vector<BetDiffRow> bet_entries_diff;
  ImportTarget target;
};

struct ImportPreview {
  std::optional<ledger::SessionSnapshot> snapshot;  // after an applied import
  std::optional<std::uint64_t> new_revision;
  std::uint32_t schema_version = CURRENT_SCHEMA_VERSION;
  std::vector<std::string> warnings;   // the first ones, in order
  std::uint64_t warnings_omitted = 0;  // how many more there were
  std::optional<ImportDiff> diff;      // of a dry run
};

// The reply of cmd_import_csv: the mutation envelope with an ImportPreview as its payload; its
// own warnings member and `cached` are never written.
struct ImportResult {
  bool ok = false;
  std::optional<ImportPreview> preview;
  std::optional<std::uint64_t> new_revision;
  std::optional<ErrorCode> code;
  std::optional<std::string> message;
  std::optional<std::uint64_t> server_revision;
};

[[nodiscard]] std::string write_import_result(const ImportResult& result);

// ok false with the error's code and text, nothing else.
[[nodiscard]] ImportResult csv_error_to_outcome(const CsvError& error);

// The values an import brings: the file's header (or, for a version 1 file, the target's own
// identity with the file's rate and balance) and its stakes.
struct ImportSource {
  std::string session_id;
  std::string period_id;
  std::string effective_date;
  std::string zodiac_year;
  zodiac::ZodiacMapping mapping;
  money::Rate rate;
  money::Amount balance;
  ImportNumbers numbers;
  // The session's creation instant when the file carries it: the session then counts on the
  // Beijing day of that instant, on this machine as on the one that made it.
  std::optional<beijing_time::Instant> created_at;
};

// Into an existing session: the immutable fields compared, the balance taken over, each stake
// raised by the file's amount; a dry run only reports. An apply is one transaction under the
// revision check that raises the revision by one.
[[nodiscard]] ImportResult apply_import_to_session(db::Connection& connection, const db::Session& target,
                                                   const ImportSource& source, std::uint64_t base_revision,
                                                   bool dry_run, bool legacy, WarningList warnings,
                                                   const app::Context& context);

// A file whose session is not stored: a new session with the file's id and values at revision 0.
// It is stamped with the file's creation instant when the file has one. Otherwise a file of
// today (its effective date is today's UTC date) is stamped with the time of the import, and one
// of another day at 00:00 UTC of its effective date, so the session counts on that day in its
// result and every report.
[[nodiscard]] ImportResult import_as_new_session(db::Connection& connection, const ImportSource& source,
                                                 WarningList warnings, bool dry_run,
                                                 const app::Context& context);

struct ImportRequest {
  std::filesystem::path path;
  std::uint64_t base_revision = 0;
  bool dry_run = false;
  std::optional<std::string> current_session_id;  // the target of a version 1 file
  // The dry run this apply confirms found no session for the file: should one exist by now, it
  // was made since, and the apply is refused as stale rather than merged into it.
  bool expects_new_session = false;
};

// The body of cmd_import_csv after its grant check, on the main connection under its lock.
[[nodiscard]] ImportResult import_session_csv(db::Connection& connection, const ImportRequest& request,
                                              const PathRoots& roots, const app::Context& context);

}  // namespace kestrova::csv
