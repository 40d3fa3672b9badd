#include "app/csv/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "app/csv/format.hpp"
#include "app/csv/path_policy.hpp"

namespace kestrova::csv {
namespace fs = std::filesystem;
namespace {

// One owner of a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  // Closes now and reports the failure of the close (a delayed write error shows here).
  [[nodiscard]] int close() {
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

CsvError io_error(int error_number) { return CsvError::io(system_error_text(error_number)); }

CsvError not_regular(const fs::path& path) {
  return CsvError::unauthorized(fmt::format("not a regular file: `{}`", path_text(path)));
}

CsvError symbolic_link(const fs::path& path) {
  return CsvError::unauthorized(fmt::format("symbolic link refused: `{}`", path_text(path)));
}

bool write_all(int fd, std::string_view bytes, int& error_number) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_staged_name(const std::string& name) {
  constexpr std::string_view suffix = ".csv";
  if (name.size() != 36 + suffix.size() || !name.ends_with(suffix)) return false;
  const std::string_view id = std::string_view(name).substr(0, 36);
  return is_uuid_text(id) && id.find_first_of("ABCDEF") == std::string_view::npos;
}

// The name of an export's temporary file: ".<name>.<unique>.tmp", the unique part a lower-case
// UUID as the program makes them.
bool is_export_temp_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t uuid = 36;
  if (name.size() < 1 + 1 + 1 + uuid + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
  const std::string_view id = name.substr(name.size() - suffix.size() - uuid, uuid);
  return name[name.size() - suffix.size() - uuid - 1] == '.' && is_uuid_text(id) &&
         id.find_first_of("ABCDEF") == std::string_view::npos;
}

// What a killed export left in the folder: its temporary files, regular files of this user
// that no export of a running program holds locked. Nothing else is touched, and a file that
// cannot be removed is left.
void remove_export_leftovers(int dir) {
  const int copy = ::dup(dir);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_export_temp_name(entry->d_name)) continue;
    Fd file(::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) continue;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // An export at work holds its file locked until it is renamed.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    // Still the file looked at, not one renamed into its place meanwhile.
    if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == info.st_ino &&
        named.st_dev == info.st_dev) {
      ::unlinkat(dir, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// At most `cap` bytes of an open regular file; never reads past cap + 1, however long the file
// is or grows.
std::expected<std::string, CsvError> read_capped(const Fd& fd, const fs::path& path, std::size_t cap) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
  const auto too_long = [&] { return CsvError::io(fmt::format("file is longer than {} bytes", cap)); };
  if (static_cast<std::uint64_t>(info.st_size) > cap) return std::unexpected(too_long());

  // Room for what fstat saw and one byte more, which tells a file that grew since: the buffer
  // is as large as the file, not as the cap. A file that did grow gets more room, up to cap + 1.
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) {
      if (content.size() > cap) break;
      content.resize(std::min(cap + 1, content.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The file may have grown since fstat.
  if (filled > cap) return std::unexpected(too_long());
  content.resize(filled);
  return content;
}

}  // namespace

std::expected<std::string, CsvError> read_session_file(const fs::path& path, std::size_t cap) {
  // O_NONBLOCK: a FIFO put in place of the file must not hang the command.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::unexpected(symbolic_link(path));
    return std::unexpected(io_error(errno));
  }
  return read_capped(fd, path, cap);
}

std::expected<void, CsvError> stage_copy(const fs::path& chosen, const fs::path& staged, std::size_t cap) {
  // The user picked the file in the dialog, so a link there is followed; anything but a regular
  // file, or one too long to be a session file, is refused before a byte is staged.
  Fd source(::open(chosen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source.valid()) return std::unexpected(io_error(errno));
  auto content = read_capped(source, chosen, cap);
  if (!content) return std::unexpected(content.error());

  Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(io_error(errno));
  int error_number = 0;
  if (!write_all(out.get(), *content, error_number)) {
    ::unlink(staged.c_str());
    return std::unexpected(io_error(error_number));
  }
  if (const int closed = out.close(); closed != 0) {
    ::unlink(staged.c_str());
    return std::unexpected(io_error(closed));
  }
  return {};
}

std::expected<std::uint64_t, CsvError> replace_file(const fs::path& path, std::string_view bytes,
                                                    std::string_view unique) {
  if (!path.has_filename()) return std::unexpected(not_regular(path));
  // The permission bits of the file replaced, which the new one takes over: a file the user
  // kept private stays private.
  std::optional<mode_t> kept_mode;
  {
    // O_PATH with O_NOFOLLOW opens a link itself, so fstat tells what stands at the path.
    Fd existing(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (existing.valid()) {
      struct stat info {};
      if (::fstat(existing.get(), &info) != 0) return std::unexpected(io_error(errno));
      if (S_ISLNK(info.st_mode)) return std::unexpected(symbolic_link(path));
      if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
      kept_mode = info.st_mode & 0777;
    } else if (errno != ENOENT) {
      return std::unexpected(io_error(errno));
    }
  }

  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(io_error(errno));

  // A kill during an earlier export left its whole copy of a session here.
  remove_export_leftovers(dir.get());

  const std::string name = path.filename().native();
  const std::string temp = fmt::format(".{}.{}.tmp", name, unique);
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(io_error(errno));
  // Held until the rename: another copy of the program writing to this folder leaves it alone.
  (void)::flock(out.get(), LOCK_EX);
  const auto discard = [&](int error_number) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(io_error(error_number));
  };

  if (kept_mode && ::fchmod(out.get(), *kept_mode) != 0) return discard(errno);
  int error_number = 0;
  if (!write_all(out.get(), bytes, error_number)) return discard(error_number);
  // The bytes reach the disk before the name does, so a crash leaves the old file or the new one.
  if (::fdatasync(out.get()) != 0) return discard(errno);
  struct stat written {};
  const std::uint64_t size = ::fstat(out.get(), &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
  if (const int closed = out.close(); closed != 0) return discard(closed);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return discard(errno);
  return size;
}

std::size_t remove_stale_staged_copies(const fs::path& staging_dir, fs::file_time_type cutoff) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!fs::is_regular_file(entry.symlink_status(entry_ec)) || entry_ec) continue;
    if (!is_staged_name(entry.path().filename().native())) continue;
    const fs::file_time_type written = entry.last_write_time(entry_ec);
    if (entry_ec || written >= cutoff) continue;
    if (fs::remove(entry.path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

}  // namespace kestrova::csv
