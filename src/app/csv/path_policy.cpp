/*
 * Decides whether a session file may be read from or written to the given path. The raw path must
 * be absolute and contain no "..". It is then resolved: to its canonical form, or, for a file not
 * yet made, to its canonical parent plus the file name. The resolved path must begin with every
 * component of one of the canonical allowed roots.
 */
#include "app/csv/path_policy.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/text.hpp"

namespace kestrova::csv {
namespace fs = std::filesystem;

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports failure rather than throwing, so a missing path simply yields
  // none.
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::optional<fs::path> resolve_path(const fs::path& path) {
  if (auto canonical = canonical_of(path)) return canonical;
  // For a file about to be written, only the parent must exist: "/home/u/Documents/new.csv"
  // resolves to the canonical "/home/u/Documents" joined with "new.csv".
  if (!path.has_parent_path() || !path.has_filename()) return std::nullopt;
  auto parent = canonical_of(path.parent_path());
  if (!parent) return std::nullopt;
  return *parent / path.filename();
}

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Components are compared, not text, so "/home/user2/a.csv" does not lie under "/home/user" even
  // though its text starts with it.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows as an empty last component; it names no further folder.
    if (r->empty() && std::next(r) == root.end()) return true;
    // The path ending before the root does means the path is shorter than the root, so it cannot
    // lie under it.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::vector<fs::path> allowed_roots(const PathRoots& roots) {
  std::vector<fs::path> candidates;
  if (roots.home) {
    candidates.push_back(*roots.home);
    candidates.push_back(*roots.home / ".local/share/kestrova");
    candidates.push_back(*roots.home / "Documents");
  }
  candidates.push_back(roots.staging_dir);
  std::error_code ec;
  if (fs::path temp = fs::temp_directory_path(ec); !ec) candidates.push_back(temp);
  candidates.emplace_back("/tmp");

  std::vector<fs::path> out;
  for (const fs::path& candidate : candidates) {
    if (candidate.empty()) continue;
    if (auto canonical = canonical_of(candidate)) out.push_back(std::move(*canonical));
  }
  return out;
}

std::expected<void, CsvError> check_csv_path(const fs::path& path, const PathRoots& roots) {
  const std::string shown = path_text(path);
  if (!path.is_absolute()) return std::unexpected(CsvError::unauthorized(fmt::format("not absolute: `{}`", shown)));
  for (const fs::path& component : path) {
    // This is checked on the path as given, so ".." is refused even when it would resolve inside a
    // root.
    if (component == "..") return std::unexpected(CsvError::unauthorized(fmt::format("contains `..`: `{}`", shown)));
  }
  const auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(CsvError::unauthorized(fmt::format("cannot canonicalize: `{}`", shown)));
  for (const fs::path& root : allowed_roots(roots)) {
    if (lies_under(*resolved, root)) return {};
  }
  return std::unexpected(CsvError::unauthorized(
      fmt::format("outside allowed roots: `{}` (resolved: `{}`)", shown, path_text(*resolved))));
}

}  // namespace kestrova::csv
