/*
 * Turns the shell's save and open dialogs into path grants held in the shared state, then checks
 * and spends those grants when a CSV command later names a path. A save grants the chosen path for
 * both import and export. An open copies the chosen file into the staging folder and grants only
 * the copy. take_import_grant uses up an import grant unless the call is a dry run, while
 * export_granted leaves its grant in place.
 */
#include "main/csv_dialogs.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "app/csv/file_io.hpp"
#include "main/startup.hpp"

namespace kestrova::csv_dialogs {
namespace fs = std::filesystem;
namespace {

shell::FileDialogRequest csv_dialog(std::string title, std::optional<std::string> default_name = std::nullopt) {
  return shell::FileDialogRequest{std::move(title), "CSV", "csv", std::move(default_name)};
}

}  // namespace

csv::PathRoots path_roots(const AppState& state) {
  csv::PathRoots roots{std::nullopt, state.csv_staging_dir};
  if (const char* home = std::getenv("HOME")) roots.home = fs::path(home);
  return roots;
}

std::expected<std::string, CommandError> open_csv_for_export(AppState& state, shell::FileDialogs& dialogs,
                                                           std::optional<std::string> default_name) {
  auto chosen = dialogs.save_file(csv_dialog("导出 CSV", std::move(default_name)));
  // An empty path counts as a dismissal too, and a dismissal is reported as UnauthorizedPath.
  if (!chosen || chosen->empty()) {
    return std::unexpected(CommandError{ErrorCode::UnauthorizedPath, "USER_CANCELLED: save dialog dismissed"});
  }
  // The grant is stored under the resolved form when resolution succeeds, otherwise under the text
  // as chosen; the checks below try both forms.
  const fs::path granted = csv::resolve_path(*chosen).value_or(*chosen);
  state.allowed_csv_paths.lock()->insert(granted);
  state.save_dialog_paths.lock()->insert(granted);
  return csv::path_text(granted);
}

std::expected<std::string, CommandError> open_csv_for_import(AppState& state, shell::FileDialogs& dialogs) {
  auto chosen = dialogs.open_file(csv_dialog("导入 CSV"));
  if (!chosen || chosen->empty()) {
    return std::unexpected(CommandError{ErrorCode::UnauthorizedPath, "USER_CANCELLED: open dialog dismissed"});
  }
  // The folder is prepared again on every import, so a folder that start-up could not make, or one
  // removed since, is made here.
  if (std::error_code ec = startup::prepare_staging_dir(state.csv_staging_dir)) {
    return std::unexpected(CommandError{ErrorCode::DbError, "staging dir create failed: " + ec.message()});
  }
  // A new id for each import gives two imports of the same file separate copies and separate
  // grants.
  const fs::path staged = state.csv_staging_dir / (state.ids->new_uuid() + ".csv");
  if (auto copied = csv::stage_copy(*chosen, staged); !copied) {
    return std::unexpected(CommandError{ErrorCode::DbError, "copy to staging failed: " + copied.error().detail});
  }
  const fs::path granted = csv::canonical_of(staged).value_or(staged);
  state.allowed_csv_paths.lock()->insert(granted);
  return csv::path_text(granted);
}

bool take_import_grant(AppState& state, const fs::path& path, bool dry_run) {
  const std::optional<fs::path> canonical = csv::canonical_of(path);
  auto grants = state.allowed_csv_paths.lock();
  // A dry run only looks, matching the path as given or its canonical form.
  if (dry_run) return grants->contains(path) || (canonical && grants->contains(*canonical));
  // Both forms are erased rather than stopping at the first match, so no grant for the same file
  // is left after an apply.
  const bool as_given = grants->erase(path) > 0;
  const bool as_canonical = canonical && grants->erase(*canonical) > 0;
  return as_given || as_canonical;
}

std::string import_refusal_message(std::string_view path, bool dry_run) {
  if (dry_run) {
    return fmt::format("UNAUTHORIZED_PATH: no active dialog token for `{}`; call cmd_open_csv_for_import first", path);
  }
  return fmt::format(
      "UNAUTHORIZED_PATH: no active dialog token for `{}`; call cmd_open_csv_for_export / cmd_open_csv_for_import "
      "first",
      path);
}

bool export_granted(AppState& state, const fs::path& path) {
  const std::optional<fs::path> resolved = csv::resolve_path(path);
  auto grants = state.save_dialog_paths.lock();
  return grants->contains(path) || (resolved && grants->contains(*resolved));
}

std::string export_refusal_message(std::string_view path) {
  return fmt::format("UNAUTHORIZED_PATH: no active dialog token for `{}`; call cmd_open_csv_for_export first", path);
}

void remove_staged_copy(const AppState& state, const fs::path& path) {
  const auto file = csv::canonical_of(path);
  const auto staging = csv::canonical_of(state.csv_staging_dir);
  // Only a file that resolves strictly inside the staging folder is removed; a missing file, a
  // path elsewhere or the folder itself is left, and removal errors are ignored.
  if (!file || !staging || !csv::lies_under(*file, *staging) || *file == *staging) return;
  std::error_code ignored;
  fs::remove(*file, ignored);
}

}  // namespace kestrova::csv_dialogs
