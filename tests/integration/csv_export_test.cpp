// Exporting a session: the exact bytes of the file, the path rules in front of the write, and
// the replace that never leaves a half-written file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <vector>

#include "integration/csv_fixture.hpp"

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::testing::read_file;
using kestrova::testing::write_file;

namespace {

// Reuses CsvTest unchanged: exports go into the test folder, and HOME is not among the roots.
class CsvExport : public csv::testing::CsvTest {};

// Reads expected files from the source tree, so an export is compared byte for byte with a
// checked-in file.
std::string fixture(const std::string& name) {
  return read_file(fs::path(KESTROVA_SOURCE_DIR) / "tests" / "fixtures" / "csv" / name);
}

}  // namespace

TEST_F(CsvExport, GoldenBytesOfOneSession) {
  const std::string session = start_session("500000.00", "47.50");
  ASSERT_TRUE(bet(session, 7, "100", 0).ok);
  ASSERT_TRUE(bet(session, 49, "0.5", 1).ok);
  // The clock is fixed so any time the export writes into the file is the same on every run.
  set_now("2026-05-01T03:04:05.5Z");

  const fs::path path = file("UI-SMOKE-01.csv");
  write_file(path, std::string(5000, 'x'));  // an older, longer file is replaced whole
  auto exported = export_to(session, path);
  ASSERT_TRUE(exported.has_value()) << csv::fmt_csv_error(exported.error());

  const std::string golden = fixture("exported_session.csv");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(path), golden);
  // bytes_written counts the whole file.
  EXPECT_EQ(exported->bytes_written, golden.size());
  // The result JSON reports schema version 2 and the same byte count.
  EXPECT_EQ(csv::write_export_result(*exported),
            R"({"ok":true,"schemaVersion":2,"bytesWritten":)" + std::to_string(golden.size()) + "}");
  // The temporary file the export wrote first is gone: it became the export.
  for (const auto& entry : fs::directory_iterator(m_dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(CsvExport, RateKeepsItsStoredDecimalsAndAnEmptySessionHas49ZeroRows) {
  // Both spellings of the rate are exported as stored: "47" stays "47" and "47.50" is not trimmed.
  for (const char* rate : {"47", "47.50"}) {
    SCOPED_TRACE(rate);
    set_now(std::string(rate) == "47" ? "2026-05-02T02:00:00Z" : "2026-05-03T02:00:00Z");
    const std::string session = start_session("500000.00", rate);
    const fs::path path = file(std::string("rate-") + rate + ".csv");
    ASSERT_TRUE(export_to(session, path).has_value());
    const std::string text = read_file(path);
    EXPECT_NE(text.find("\n# rate=" + std::string(rate) + "\n"), std::string::npos);
    std::size_t zero_rows = 0;
    // Counts ",0.00," by searching again one past each hit. 49 hits means every number row of the
    // empty session holds 0.00 and no header line matches.
    for (std::size_t at = text.find(",0.00,"); at != std::string::npos; at = text.find(",0.00,", at + 1)) ++zero_rows;
    EXPECT_EQ(zero_rows, 49u);
  }
}

TEST_F(CsvExport, RefusalsWriteNothing) {
  const std::string session = start_session();
  const fs::path outside = "/proc/kestrova-export.csv";
  const std::string link_target = (m_dir / "target.csv").string();
  write_file(link_target, "keep");
  // A link and a folder both named .csv pass the extension check, so they are refused only by the
  // file-type checks.
  fs::create_symlink(link_target, m_dir / "link.csv");
  fs::create_directory(m_dir / "folder.csv");

  struct Case {
    fs::path path;
    std::string session;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"x.csv", session, ErrorCode::UnauthorizedPath, "UNAUTHORIZED_PATH: `not absolute: `x.csv``"},
      {file("bashrc"), session, ErrorCode::UnauthorizedPath,
       "UNAUTHORIZED_PATH: `not a .csv file: `" + file("bashrc").string() + "``"},
      {m_dir / "a" / ".." / "b.csv", session, ErrorCode::UnauthorizedPath,
       "UNAUTHORIZED_PATH: `contains `..`: `" + (m_dir / "a" / ".." / "b.csv").string() + "``"},
      {outside, session, ErrorCode::UnauthorizedPath,
       "UNAUTHORIZED_PATH: `outside allowed roots: `/proc/kestrova-export.csv` (resolved: `/proc/kestrova-export.csv`)`"},
      {m_dir / "link.csv", session, ErrorCode::UnauthorizedPath,
       "UNAUTHORIZED_PATH: `symbolic link refused: `" + (m_dir / "link.csv").string() + "``"},
      {m_dir / "folder.csv", session, ErrorCode::UnauthorizedPath,
       "UNAUTHORIZED_PATH: `not a regular file: `" + (m_dir / "folder.csv").string() + "``"},
      {file("unknown.csv"), "no-such-session", ErrorCode::DbError, "CSV_DB: SESSION_NOT_FOUND: `no-such-session`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto exported = export_to(c.session, c.path);
    ASSERT_FALSE(exported.has_value());
    // csv_error_code gives the category: path refusals are UnauthorizedPath, and the unknown
    // session is DbError.
    EXPECT_EQ(csv::csv_error_code(exported.error()), c.code);
    EXPECT_EQ(csv::fmt_csv_error(exported.error()), c.message);
  }
  // The link was neither followed nor replaced, and no refused path left a file behind.
  EXPECT_EQ(read_file(link_target), "keep");
  EXPECT_TRUE(fs::is_symlink(m_dir / "link.csv"));
  EXPECT_FALSE(fs::exists(file("unknown.csv")));
  EXPECT_FALSE(fs::exists(file("bashrc")));
}

TEST_F(CsvExport, AHeaderValueWithAControlCharacterIsRefusedAndTheOldFileStays) {
  // A line feed in the period id would write "# session_id=…" of another session into the file.
  // No session is started with one any more; a database of an older version may hold one.
  const std::string session = start_session();
  // The period id gets a line feed followed by a session_id header line.
  exec("UPDATE session SET period_id = 'P-1' || char(10) || '# session_id=00000000-0000-4000-8000-000000000999'");
  const fs::path path = file("P-1.csv");
  write_file(path, "the previous export");
  auto exported = export_to(session, path);
  ASSERT_FALSE(exported.has_value());
  // A header value with a control character is a DomainError, and the existing target stays as it
  // was.
  EXPECT_EQ(csv::csv_error_code(exported.error()), ErrorCode::DomainError);
  EXPECT_EQ(csv::fmt_csv_error(exported.error()),
            "CSV_HEADER: `period_id` holds a control character and cannot be written to a session file");
  EXPECT_EQ(read_file(path), "the previous export");
}

namespace {

mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// umask can only be read by setting it, so it is set to 0 and the old mask is put straight back.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

TEST_F(CsvExport, AReplacedFileKeepsItsPermissionBits) {
  const std::string session = start_session();
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: no file stands there yet
    mode_t after;
  } cases[] = {
      {"private", 0600, 0600},
      {"group may read", 0640, 0640},
      {"read-only", 0444, 0444},
      {"group may write", 0660, 0660},
      {"new file", std::nullopt, static_cast<mode_t>(0666 & ~current_umask())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file(std::string(c.name) + ".csv");
    if (c.before) {
      write_file(path, "an older export");
      // Each existing file gets its mode set before the export replaces it.
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
    }
    auto exported = export_to(session, path);
    ASSERT_TRUE(exported.has_value()) << csv::fmt_csv_error(exported.error());
    // Even the read-only 0444 file is replaced, because replacing by rename needs write access to
    // the folder, not to the file.
    EXPECT_NE(read_file(path), "an older export");
    // A new file gets 0666 less the mask; for example, mask 022 gives 0644.
    EXPECT_EQ(permission_bits(path), c.after);
  }
}

TEST_F(CsvExport, AnExportThatFailsHalfwayLeavesTheOldFileWhole) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "100", 0).ok);
  const fs::path path = file("P-1.csv");
  write_file(path, "the previous export");

  // No file of this process may grow past 100 bytes, as on a full disk: the write fails midway.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, which needs no privilege and lets the saved value be restored.
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  // The limit and the handler are restored right after the export and before any ASSERT. An ASSERT
  // returns early and would otherwise leave them in force for the rest of the run.
  auto exported = export_to(session, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(exported.has_value());
  // The text after CSV_IO is the system message for EFBIG.
  EXPECT_EQ(csv::fmt_csv_error(exported.error()), "CSV_IO: File too large");
  EXPECT_EQ(read_file(path), "the previous export");
  for (const auto& entry : fs::directory_iterator(m_dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// Exports killed halfway left their temporary copies beside their targets; the next export into
// that folder removes them, and nothing else: not one an export at work holds locked, not one of
// another user, and nothing that only looks like one.
TEST_F(CsvExport, TheNextExportIntoAFolderRemovesWhatKilledExportsLeftThereAndNothingElse) {
  const std::string session = start_session();
  const std::string id = "9b2f3c1e-8d4a-4f6b-9c7d-1e2f3a4b5c6d";
  const fs::path folder = m_dir / "exports";
  fs::create_directories(folder);
  // Leftovers have the form "." + target name + "." + lowercase dashed id + ".tmp", and the target
  // name may contain a blank.
  const std::vector<std::string> leftovers = {".P-1.csv." + id + ".tmp", ".other day.csv." + id + ".tmp"};
  // Each kept name breaks one part of that form: no leading dot, no id, an upper-case id, an extra
  // suffix, an id without dashes and of the wrong length, or an empty target name. The held and
  // theirs files match the form but are locked or owned by another user.
  const std::vector<std::string> kept_files = {
      ".P-1.csv.tmp",
      "P-1.csv." + id + ".tmp",
      ".P-1.csv.9B2F3C1E-8D4A-4F6B-9C7D-1E2F3A4B5C6D.tmp",
      ".P-1.csv." + id + ".tmp.bak",
      ".P-1.csv.9b2f3c1e8d4a4f6b9c7d1e2f3a4b5c6d0000.tmp",
      ".." + id + ".tmp",
      ".held.csv." + id + ".tmp",
      ".theirs.csv." + id + ".tmp",
  };
  for (const auto& name : leftovers) write_file(folder / name, "a whole copy of a session");
  for (const auto& name : kept_files) write_file(folder / name, "not ours to remove");
  // Giving the file to uid 4321 needs the privilege to change owners. The test asserts the chown
  // succeeded, so it needs that privilege.
  ASSERT_EQ(::chown((folder / (".theirs.csv." + id + ".tmp")).c_str(), 4321, 4321), 0);
  const std::string look_alike_dir = ".dir.csv." + id + ".tmp";
  fs::create_directories(folder / look_alike_dir);
  write_file(m_dir / "outside.txt", "elsewhere");
  const std::string link = ".link.csv." + id + ".tmp";
  // A folder and a symlink with leftover-shaped names. Neither is a regular file, so both stay,
  // and the link's target is untouched.
  fs::create_symlink(m_dir / "outside.txt", folder / link);
  // An export of another copy of the program, at work: it holds its file locked.
  const int held = ::open((folder / (".held.csv." + id + ".tmp")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto exported = export_to(session, folder / "P-1.csv");
  ::close(held);
  ASSERT_TRUE(exported.has_value()) << csv::fmt_csv_error(exported.error());

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  std::set<std::string> want(kept_files.begin(), kept_files.end());
  // Only the two leftovers are missing: the export's own file is present and its temporary file is
  // gone.
  want.insert({"P-1.csv", look_alike_dir, link});
  EXPECT_EQ(names, want);
  EXPECT_EQ(read_file(m_dir / "outside.txt"), "elsewhere");
}

TEST_F(CsvExport, EverySessionThatCanBeStartedReadsBackFromItsOwnFileWithoutAConflict) {
  struct Case {
    const char* name;
    std::string period_id;
    bool starts;
  } cases[] = {
      {"plain", "UI-SMOKE-01", true},
      {"empty", "", true},
      {"blanks and marks inside", "第 12 期 = A#1,B", true},
      {"a trailing blank", "P-1 ", false},
      {"a leading ideographic space", "\xE3\x80\x80P-1", false},
      {"a tab", "P\t1", false},
      {"a line feed", "P-1\n# session_id=00000000-0000-4000-8000-000000000999", false},
      {"a NUL", std::string("P\0" "1", 3), false},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_now("2026-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T02:00:00Z");  // a new day each
    ++day;
    // Taken before the start, so a refused start can be shown to leave the ledger as it was.
    const std::string before = ledger_state();
    // Started directly through the ledger with balance 500000.00 and rate 47.
    const ledger::MutationResult started = ledger::start_new_session(db(), {c.period_id, "500000.00", "47"}, context());
    if (!c.starts) {
      // Period ids with white space at either end, or with any control character, are refused at
      // start with a single DOMAIN_ERROR message.
      EXPECT_EQ(ledger::write_mutation_result(started),
                R"({"ok":false,"code":"DOMAIN_ERROR","message":"periodId: white space at either end and control )"
                R"(characters cannot be kept in a session file"})");
      EXPECT_EQ(ledger_state(), before);
      continue;
    }
    ASSERT_TRUE(started.ok) << started.message.value_or("");
    const std::string session = started.snapshot->session_id;
    const fs::path path = file("own.csv");
    ASSERT_TRUE(export_to(session, path).has_value());
    // A dry import of the session's own export at base 0 must resolve to the same session with no
    // immutable conflicts, so every period id that can be started survives the file format.
    const csv::ImportResult dry = import_file(path, 0, true);
    ASSERT_TRUE(dry.ok) << dry.message.value_or("");
    EXPECT_EQ(dry.preview->diff->target.session_id, session);
    EXPECT_TRUE(dry.preview->diff->immutable_conflicts.empty());
  }
}
