// Which file-system paths a session file may be read from or written to: absolute paths
// without "..", whose resolved form lies under the user's home (and its data and documents
// folders), the staging folder or a temporary folder, compared component by component.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/csv/csv_error.hpp"

namespace kestrova::csv {

// What the allowed roots are built from: the value of HOME (none when unset) and the staging
// folder beside the database file.
struct PathRoots {
  std::optional<std::filesystem::path> home;
  std::filesystem::path staging_dir;
};

// The roots in their order (HOME, HOME/.local/share/kestrova, HOME/Documents, the staging
// folder, the system's temporary folder, /tmp), each canonical; roots without a canonical form
// are left out.
[[nodiscard]] std::vector<std::filesystem::path> allowed_roots(const PathRoots& roots);

// Success, or UnauthorizedPath with "not absolute: `…`", "contains `..`: `…`",
// "cannot canonicalize: `…`" or "outside allowed roots: `…` (resolved: `…`)". Callers go on
// with the path as they were given it.
[[nodiscard]] std::expected<void, CsvError> check_csv_path(const std::filesystem::path& path, const PathRoots& roots);

// The canonical form when the path exists; otherwise the canonical parent joined with the file
// name; none when neither can be had.
[[nodiscard]] std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// True when `path` has every component of `root` as its first components.
[[nodiscard]] bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path as text for replies and messages; anything that is not UTF-8 becomes U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The path with every link and dot segment resolved, or none when it does not exist.
[[nodiscard]] std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path);

}  // namespace kestrova::csv
