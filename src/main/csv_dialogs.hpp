// The two CSV dialog commands and the path grants they make: a path reaches a session-file
// command only when one of the core's own dialogs returned it in this process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "app/csv/path_policy.hpp"
#include "main/app_state.hpp"
#include "shell/dialogs.hpp"

namespace kestrova::csv_dialogs {

// The path policy's roots: HOME as the process has it now, and the state's staging folder.
[[nodiscard]] csv::PathRoots path_roots(const AppState& state);

// The save dialog "导出 CSV": grants the chosen path (made canonical as far as it exists) for
// export and import and returns its text. Dismissed: UNAUTHORIZED_PATH "USER_CANCELLED: …".
[[nodiscard]] std::expected<std::string, CommandError> open_csv_for_export(AppState& state, shell::FileDialogs& dialogs,
                                                                         std::optional<std::string> default_name);

// The open dialog "导入 CSV": copies the chosen file into the staging folder as "<uuid>.csv"
// and grants the copy's path, never the chosen file's. The folder and the copy are the owner's
// only; a file longer than a session file can be is refused and nothing is staged.
[[nodiscard]] std::expected<std::string, CommandError> open_csv_for_import(AppState& state, shell::FileDialogs& dialogs);

// The grant check of cmd_import_csv. A dry run keeps the grant; an apply uses it up, whatever
// then becomes of the import.
[[nodiscard]] bool take_import_grant(AppState& state, const std::filesystem::path& path, bool dry_run);
[[nodiscard]] std::string import_refusal_message(std::string_view path, bool dry_run);

// Whether the save dialog granted the path in this process; the grant stays.
[[nodiscard]] bool export_granted(AppState& state, const std::filesystem::path& path);
[[nodiscard]] std::string export_refusal_message(std::string_view path);

// After an applied import: removes the file when it is a copy inside the staging folder.
void remove_staged_copy(const AppState& state, const std::filesystem::path& path);

}  // namespace kestrova::csv_dialogs
