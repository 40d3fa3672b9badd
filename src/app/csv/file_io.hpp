// The file operations of session files. Reading and replacing never follow a symbolic link at
// the last component and accept only regular files, so a link swapped in after the path check
// is refused; a replaced file is written beside the target, flushed and renamed over it, so a
// failed export never leaves a half-written file in place of the old one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/csv/csv_error.hpp"

namespace kestrova::csv {

// A session file is under 10 KB; anything past this is no session file.
inline constexpr std::size_t MAX_SESSION_FILE_BYTES = 1024 * 1024;

// The whole file, at most `cap` bytes. UnauthorizedPath for a symbolic link or anything but a
// regular file, Io for a file that cannot be read or is longer than the cap.
[[nodiscard]] std::expected<std::string, CsvError> read_session_file(const std::filesystem::path& path,
                                                                   std::size_t cap = MAX_SESSION_FILE_BYTES);

// The import dialog's copy of the chosen file (links followed) to `staged`, a new file readable
// by the owner only. A chosen file that is not regular or is longer than `cap` is refused, with
// the reader's texts, before anything is written; no partial copy is left behind.
[[nodiscard]] std::expected<void, CsvError> stage_copy(const std::filesystem::path& chosen,
                                                     const std::filesystem::path& staged,
                                                     std::size_t cap = MAX_SESSION_FILE_BYTES);

// Writes `bytes` to a new file ".<name>.<unique>.tmp" in the target's folder, flushes it to
// disk and renames it over the target. First it removes what killed exports left in that
// folder: files of that pattern (a lower-case UUID as `unique`), regular, this user's, and not
// held by an export at work, which keeps its file locked until the rename. UnauthorizedPath when the target exists and is a
// symbolic link or not a regular file; Io for every failure of the system (the temporary file
// is removed again). A replaced file's permission bits carry over to the new one. Returns the
// size of the written file.
[[nodiscard]] std::expected<std::uint64_t, CsvError> replace_file(const std::filesystem::path& path,
                                                                std::string_view bytes, std::string_view unique);

// Removes the staged copies ("<uuid>.csv", regular files) last written before `cutoff`;
// everything else in the folder is left alone. Returns how many were removed; failures are
// skipped.
std::size_t remove_stale_staged_copies(const std::filesystem::path& staging_dir,
                                       std::filesystem::file_time_type cutoff);

}  // namespace kestrova::csv
