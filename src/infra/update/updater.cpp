/*
 * Finds, downloads, verifies and installs a newer release of the running program for its target.
 * Updater::check asks each endpoint in turn for a release record, parses it as JSON that may not
 * repeat a member, and gives an Update only when the version is newer and the record has a
 * package. Update::download_and_install goes through the shared InstallGate, which runs one
 * install at a time and lets later callers share one that already succeeded. install checks the
 * signature's key, trusted comment and named release before fetching anything, streams the package
 * into a locked staged file beside the executable while hashing it, checks the file signature
 * against that hash, and renames the file over the program. remove_abandoned_downloads deletes
 * staged files that no process holds locked.
 */
#include "infra/update/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/json_reader.hpp"
#include "core/version.hpp"
#include "infra/net/fetch.hpp"

namespace kestrova::update {
namespace {

using Json = nlohmann::json;

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Pieces of `text` between the separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // Example: "a  b" split on ' ' gives "a", "", "b"; an empty text gives one empty piece.
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// ---- JSON without duplicate members

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // One set of keys per open object, kept as a stack because objects nest; arrays push nothing,
  // and the emptiness checks keep a stray end or key from touching an empty stack.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      // Only the first duplicate is kept; the callback still returns true, so parsing runs to the
      // end and the value is refused afterwards.
      if (!open.back().insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  try {
    Json value = json_reader::parse(text, callback);
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const Json::parse_error& e) {
    // A parse error is reported by its byte offset only.
    return std::unexpected("invalid JSON at byte " + std::to_string(e.byte));
  }
}

std::expected<std::string, std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing or null member reads as an empty text; any other type that is not a string is an
  // error.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

// ---- installing

// Downloads are named ".<program>.update-" and six letters or digits (mkostemp's suffix).
constexpr std::size_t STAGED_SUFFIX_LENGTH = 6;

std::string staged_prefix(const std::filesystem::path& executable) {
  // Example: an executable "/usr/bin/prog" gives ".prog.update-", so staged files are hidden and
  // tied to this program's name.
  std::string prefix(1, '.');
  return prefix.append(executable.filename().string()).append(".update-");
}

bool is_staged_name(std::string_view name, std::string_view prefix) {
  // Only a name of exactly the prefix plus six letters or digits matches, e.g.
  // ".prog.update-a1B2c3", the shape mkostemp gives the "XXXXXX" template.
  if (name.size() != prefix.size() + STAGED_SUFFIX_LENGTH || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// A file beside the installed program that receives the download; removed unless it was put
// in the program's place. It stays locked while it is open, which tells a later start-up that
// its process is still writing it (remove_abandoned_downloads).
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path& beside) {
    // The template is copied on each attempt, because mkostemp overwrites the X's in place.
    const std::string pattern = (beside.parent_path() / (staged_prefix(beside) + "XXXXXX")).string();
    // A start-up may remove the file between its creation and the lock; another name then.
    for (int attempt = 0; attempt < 3 && m_fd < 0; ++attempt) {
      std::string name = pattern;
      // O_CLOEXEC keeps the descriptor, and so the lock, out of any child process. When mkostemp
      // fails the object stays unopened and errno is left for the caller's message.
      const int fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return;
      // Where the file system has no such locks, the download goes on unlocked.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      // A link count of 0 means the name was removed between creation and locking, as
      // remove_abandoned_downloads does to an unlocked staged file; such a file can never be
      // renamed into place.
      struct stat created{};
      if (::fstat(fd, &created) == 0 && created.st_nlink == 0) {
        ::close(fd);
        errno = ENOENT;  // what the caller reports if every name is taken away
        continue;
      }
      // Only a file that is both created and still named is kept, which also ends the loop.
      m_fd = fd;
      m_path = std::move(name);
    }
  }
  // After released() the path is empty and nothing is unlinked, so the installed program is never
  // removed here.
  ~StagedFile() {
    // Removed while still locked, so no start-up takes it for another process's download.
    if (!m_path.empty()) ::unlink(m_path.c_str());
    if (m_fd >= 0) ::close(m_fd);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  [[nodiscard]] bool opened() const { return m_fd >= 0; }
  [[nodiscard]] int fd() const { return m_fd; }
  [[nodiscard]] const std::string& path() const { return m_path; }

  // The file now lives under another name.
  void released() { m_path.clear(); }

 private:
  // -1 while no file is held; m_path is empty when there is nothing to remove.
  int m_fd = -1;
  std::string m_path;
};

// Loops until every byte is written, since write may take only part of the buffer.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a return of 0 counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The trusted comment must name this release's version and target, so that a signed package
// of another release cannot be served as this one.
std::expected<void, std::string> check_comment_names_release(std::string_view comment, std::string_view version,
                                                             std::string_view target) {
  // Fields are parted by single spaces and any others are ignored. Example: "version:1.2.0
  // target:linux-x86_64" passes for version "1.2.0" and target "linux-x86_64". A field given twice
  // is refused, and a missing one stays empty, which never equals a string, so it is refused too.
  std::optional<std::string_view> signed_version, signed_target;
  for (std::string_view field : split(comment, ' ')) {
    if (field.starts_with("version:")) {
      if (signed_version) return std::unexpected(std::string("the signature names two versions"));
      signed_version = field.substr(8);
    } else if (field.starts_with("target:")) {
      if (signed_target) return std::unexpected(std::string("the signature names two targets"));
      signed_target = field.substr(7);
    }
  }
  if (signed_version != version || signed_target != target) {
    return std::unexpected("the signature is for another release (trusted comment: " + std::string(comment) + ")");
  }
  return {};
}

std::expected<void, std::string> install(const ReleaseRecord& release, const MinisignPublicKey& key,
                                         const UpdaterRuntime& runtime) {
  // Every check that needs no download comes first: the signature's form, its key id and comment
  // signature, and that the comment names this release and target.
  if (!release.package) return std::unexpected("release " + release.version + " has no package for " + runtime.target);
  auto signature = parse_minisign_signature(release.package->signature);
  if (!signature) return std::unexpected("package signature refused: " + signature.error());
  if (auto comment = verify_signature_comment(key, *signature); !comment) {
    return std::unexpected("package signature refused: " + comment.error());
  }
  if (auto named = check_comment_names_release(signature->trusted_comment, release.version, runtime.target); !named) {
    return std::unexpected("package signature refused: " + named.error());
  }
  // Nothing is created on disk until all of these checks have passed.
  if (runtime.executable.empty()) return std::unexpected(std::string("the installed program's path is unknown"));

  StagedFile staged(runtime.executable);
  // errno still holds the last mkostemp or ENOENT from the constructor.
  if (!staged.opened()) return std::unexpected(errno_text("create the download beside " + runtime.executable.string()));

  Blake2b512 hash;
  std::string write_error;
  auto status = net::get_streamed(release.package->url, runtime.tls,
                                  net::GetOptions{.protocols = net::Protocols::HttpsAndLoopbackHttp,
                                                  .timeout = std::chrono::milliseconds{0},
                                                  .connect_timeout = runtime.manifest_timeout,
                                                  .low_speed_bytes = 1024,
                                                  .low_speed_window = std::chrono::seconds{30},
                                                  .max_body = runtime.max_package_bytes},
                                  [&](std::string_view piece) {
                                    // Each piece is written before it is hashed, so the digest
                                    // covers exactly the bytes in the staged file; returning false
                                    // stops the transfer.
                                    if (!write_all(staged.fd(), piece)) {
                                      write_error = errno_text("write the downloaded package");
                                      return false;
                                    }
                                    hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                                    return true;
                                  });
  // Checked before the status, so a write failure is reported as such whatever the download
  // reports.
  if (!write_error.empty()) return std::unexpected(write_error);
  if (!status) return std::unexpected("download failed: " + status.error().text);
  if (*status < 200 || *status > 299) return std::unexpected("download failed: HTTP " + net::status_line(*status));

  // The file signature is checked only after the whole body is in; until then the staged file is
  // never moved, and on any return it is removed.
  if (auto verified = verify_prehashed(key, *signature, hash.finish()); !verified) {
    return std::unexpected("package signature refused: " + verified.error());
  }

  struct stat installed{};
  mode_t mode = 0755;
  // Keeps the installed program's permission bits and adds owner execute, e.g. 0644 becomes 0744;
  // when the program cannot be stat'ed, 0755.
  if (::stat(runtime.executable.c_str(), &installed) == 0) mode = (installed.st_mode & 07777) | 0100;
  if (::fchmod(staged.fd(), mode) != 0) return std::unexpected(errno_text("make the package executable"));
  // Flushed before the rename, so the name never points at content that has not reached the disk.
  if (::fsync(staged.fd()) != 0) return std::unexpected(errno_text("flush the package"));
  // Renamed while still open and locked; once flushed, closing it can lose nothing.
  if (::rename(staged.path().c_str(), runtime.executable.c_str()) != 0) {
    return std::unexpected(errno_text("replace " + runtime.executable.string()));
  }
  // From here the destructor must not unlink, because the staged path no longer names this file.
  staged.released();
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(runtime.executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or flushed is not an error; the program is already replaced.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// ---- downloads left behind

std::size_t remove_abandoned_downloads(const std::filesystem::path& executable) {
  // An empty path removes nothing. An error while listing the folder ends the scan quietly and
  // returns what was removed so far.
  if (executable.empty()) return 0;
  const std::string prefix = staged_prefix(executable);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (!is_staged_name(path.filename().string(), prefix)) continue;
    // O_NOFOLLOW refuses a symbolic link with the staged name, and O_NONBLOCK keeps the open from
    // waiting on a special file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A download in progress is locked by its process; one that nobody holds was left by a
    // kill or a crash. The name must still be the file that was locked.
    struct stat held{}, named{};
    // Removed only when the file is a regular file, no process holds its lock, and the name still
    // has the device and inode of the opened file, so a name replaced since the open is left
    // alone.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

// ---- the install gate

std::expected<InstalledRelease, std::string> InstallGate::run(std::string_view version, const Install& install) {
  {
    // A caller that finds an install running counts itself in m_waiting and sleeps until the
    // running one ends.
    std::unique_lock lock(m_mutex);
    if (m_running) {
      ++m_waiting;
      m_idle.wait(lock, [this] { return !m_running; });
      --m_waiting;
    }
    // The program is restarting into an install that another path finished: that is this
    // caller's update too, not a failure.
    if (m_installed) return InstalledRelease{*m_installed, false};
    // Set before the mutex is released, so any later caller waits instead of starting a second
    // install.
    m_running = true;
  }
  // The install runs without the mutex, so waiting() and installed() answer while it downloads.
  auto outcome = install();
  {
    std::lock_guard lock(m_mutex);
    m_running = false;
    // Only a success is recorded; after a failure the next waiter runs its own install.
    if (outcome) m_installed = std::string(version);
  }
  // Every waiter wakes and finds either the recorded version or a free gate.
  m_idle.notify_all();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return InstalledRelease{std::string(version), true};
}

bool InstallGate::installed() const {
  std::lock_guard lock(m_mutex);
  return m_installed.has_value();
}

std::size_t InstallGate::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

// ---- records and versions

std::expected<ReleaseRecord, std::string> parse_release_record(std::string_view json, std::string_view target) {
  // Duplicate members are refused before any field is read, so a record cannot carry two values
  // for one field.
  auto parsed = parse_json_strict(json);
  if (!parsed) return std::unexpected("invalid release record: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("invalid release record: expected a JSON object"));
  ReleaseRecord record;
  auto version = root.find("version");
  if (version == root.end()) return std::unexpected(std::string("invalid release record: missing field `version`"));
  if (!version->is_string()) {
    return std::unexpected(std::string("invalid release record: invalid type for `version`: expected a string"));
  }
  record.version = version->get<std::string>();
  // A release whose version names no numbers would read as 0 and pass for no update at all.
  if (!version::names_version_numbers(record.version)) {
    return std::unexpected("invalid release record: invalid version " + record.version);
  }
  auto notes = optional_text(root, "notes");
  auto date = optional_text(root, "pubDate");
  if (!notes) return std::unexpected("invalid release record: " + notes.error());
  if (!date) return std::unexpected("invalid release record: " + date.error());
  record.notes = std::move(*notes);
  record.pub_date = std::move(*date);

  auto platforms = root.find("platforms");
  // `platforms` may be missing or null; then, or when it has no entry for this target, the record
  // has no package, which check reports as an error. Other targets' entries are not read.
  if (platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return std::unexpected(std::string("invalid release record: invalid type for `platforms`: expected an object"));
    }
    auto entry = platforms->find(std::string(target));
    if (entry != platforms->end()) {
      const std::string where = "`platforms." + std::string(target) + "`";
      if (!entry->is_object()) return std::unexpected("invalid release record: " + where + " is not an object");
      auto url = entry->find("url");
      auto signature = entry->find("signature");
      // Both `url` and `signature` must be strings; no other member of the entry is read.
      if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
        return std::unexpected("invalid release record: " + where + " needs the texts `url` and `signature`");
      }
      record.package = ReleaseRecord::Package{url->get<std::string>(), signature->get<std::string>()};
    }
  }
  return record;
}

// Example: "1.2.0" and "linux-x86_64" give "version:1.2.0 target:linux-x86_64", the form
// check_comment_names_release accepts.
std::string release_trusted_comment(std::string_view version, std::string_view target) {
  return "version:" + std::string(version) + " target:" + std::string(target);
}

// ---- update, updater, builder

std::expected<std::string, std::string> Update::download_and_install() const {
  // The install runs inside the runtime's shared gate, so Updates of the same runtime never
  // install at once.
  auto outcome = m_runtime->gate.run(m_release.version, [this] { return install(m_release, m_key, *m_runtime); });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Only the install that replaced the program asks for the restart.
  if (outcome->here && m_runtime->restart) m_runtime->restart();
  return std::move(outcome->version);
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  // Reported only when every endpoint fails, or when there are none.
  std::string last_error = "no update endpoint";
  for (const net::Url& endpoint : m_endpoints) {
    // The endpoint's target placeholder is filled with the runtime's target before the request.
    const std::string url = net::fill_url_placeholder(endpoint.href(), "target", m_runtime->target);
    auto response = net::get(url, m_runtime->tls,
                             net::GetOptions{.protocols = net::Protocols::HttpsAndLoopbackHttp,
                                             .timeout = m_runtime->manifest_timeout,
                                             .connect_timeout = m_runtime->manifest_timeout,
                                             .max_body = m_runtime->max_manifest_bytes});
    // A transport failure, a status outside 200 to 299 or an unreadable record moves on to the
    // next endpoint, keeping only the latest error.
    if (!response) {
      last_error = response.error().text;
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last_error = "HTTP " + net::status_line(response->status);
      continue;
    }
    auto record = parse_release_record(response->body, m_runtime->target);
    if (!record) {
      last_error = record.error();
      continue;
    }
    // Read as the version gate reads versions, so a release the gate asks for is taken here.
    if (version::compare_versions(record->version, m_runtime->current_version) <= 0) return std::optional<Update>();
    // A newer release without a package for this target is an error, not a reason to try another
    // endpoint.
    if (!record->package) {
      return std::unexpected("release " + record->version + " has no package for " + m_runtime->target);
    }
    return std::optional<Update>(Update(std::move(*record), m_key, m_runtime));
  }
  return std::unexpected(last_error);
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, std::shared_ptr<UpdaterRuntime> runtime)
    : m_config(std::move(config)), m_runtime(std::move(runtime)) {}

// Every endpoint must be https or a loopback URL; one that is neither refuses the whole list. The
// builder is moved into the result.
std::expected<UpdaterBuilder, std::string> UpdaterBuilder::with_endpoints(std::vector<net::Url> endpoints) && {
  for (const net::Url& url : endpoints) {
    if (url.scheme != "https" && !net::is_loopback_url(url.href())) {
      return std::unexpected("only https update endpoints are allowed: " + url.href_without_credentials());
    }
  }
  m_endpoints = std::move(endpoints);
  return std::move(*this);
}

// The key is parsed here, so an Updater never exists with an unusable key.
std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (!m_runtime) return std::unexpected(std::string("the updater has no runtime"));
  if (!m_config.active) return std::unexpected(std::string("the updater is not active"));
  auto key = parse_minisign_public_key(m_config.pubkey);
  if (!key) return std::unexpected("the updater's public key is unusable: " + key.error());
  std::vector<net::Url> endpoints;
  // Endpoints set with with_endpoints replace the configured ones; configured endpoints must be
  // https, with no loopback exception.
  if (m_endpoints) {
    endpoints = *m_endpoints;
  } else {
    for (const std::string& text : m_config.endpoints) {
      auto url = net::parse_http_url(text);
      if (!url || url->scheme != "https") {
        return std::unexpected("the configured update endpoint is unusable: " + net::url_for_log(text));
      }
      endpoints.push_back(std::move(*url));
    }
  }
  // An empty list is refused, so check always has at least one endpoint to ask.
  if (endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  return Updater(std::move(endpoints), *key, m_runtime);
}

}  // namespace kestrova::update
