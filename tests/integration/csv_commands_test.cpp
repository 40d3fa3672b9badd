// The four session-file commands through the command table: the dialogs and the grants they
// make, the export that writes only where the save dialog pointed, the import's grant used up
// by its apply, the staged copies, and files swapped for links after they were granted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/csv/file_io.hpp"
#include "app/csv/path_policy.hpp"
#include "shell/dialogs.hpp"
#include "support/dispatch.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::testing::CommandFixture;
using kestrova::testing::read_file;
using kestrova::testing::write_file;
using Json = nlohmann::json;

namespace {

// Answers each dialog with the path the test set; none counts as dismissed.
class ScriptedDialogs final : public shell::FileDialogs {
 public:
  // Both dialog entry points go through answer, so each request is recorded in asked, in call
  // order, before the scripted path is returned.
  std::optional<fs::path> save_file(const shell::FileDialogRequest& request) override { return answer(request, save); }
  std::optional<fs::path> open_file(const shell::FileDialogRequest& request) override { return answer(request, open); }

  // Either answer left empty comes back as std::nullopt. The commands report that as
  // USER_CANCELLED and make no grant. Tests set one of these before each command that opens a
  // dialog.
  std::optional<fs::path> save, open;
  // Every request in the order it was made, so a test can check the title, filter, extension and
  // default name a command asked for.
  std::vector<shell::FileDialogRequest> asked;

 private:
  std::optional<fs::path> answer(const shell::FileDialogRequest& request, const std::optional<fs::path>& choice) {
    // Recording and answering happen under m_mutex, so concurrent dialog calls cannot interleave
    // their pushes to asked.
    std::lock_guard lock(m_mutex);
    asked.push_back(request);
    return choice;
  }
  std::mutex m_mutex;
};

// Drives the commands through CommandFixture with HOME redirected and the dialogs scripted. The
// helpers return parsed replies so tests can compare fields, and database gives a snapshot that
// shows whether a refused command changed anything.
class CsvCommands : public ::testing::Test {
 protected:
  // Points HOME at a folder beside the test database, so the home root and every chosen path lie
  // inside the test's own tree. Then it registers the scripted dialogs and starts session P-1 with
  // a 500000.00 balance and rate 47. Later calls pass that session's id as sessionId and
  // currentSessionId.
  void SetUp() override {
    // The previous HOME is kept only if one was set. TearDown restores it, and leaves the test's
    // value in place when there was nothing to restore.
    if (const char* home = std::getenv("HOME")) m_saved_home = home;
    m_home = m_fx.db_path().parent_path() / "home";
    fs::create_directories(m_home);
    ::setenv("HOME", m_home.c_str(), 1);
    // Registered as the base FileDialogs type. The fixture keeps its own shared pointer, so each
    // test can still set save and open after registration.
    m_fx.app().manage(std::static_pointer_cast<shell::FileDialogs>(m_dialogs));
    auto reply = call("cmd_start_new_session", Json::parse(R"({"args":{"periodId":"P-1","balance":"500000.00","rate":"47"}})"));
    m_session = reply["snapshot"]["sessionId"].get<std::string>();
  }
  void TearDown() override {
    if (m_saved_home) ::setenv("HOME", m_saved_home->c_str(), 1);
  }

  // Sends the payload serialised, expects ok to equal want_ok, and returns the parsed reply either
  // way, so a failing call still yields its error object for further checks.
  Json call(const std::string& command, const Json& payload, bool want_ok = true) {
    auto reply = m_fx.call(command, payload.dump());
    EXPECT_EQ(reply.ok, want_ok) << command << " " << reply.json;
    return Json::parse(reply.json);
  }

  // The save dialog answered with `choice`, then the export to the granted path.
  std::string export_via_dialog(const fs::path& choice) {
    m_dialogs->save = choice;
    // The dialog command's reply is a bare JSON string: the path the grant was made for. That path
    // can differ from the chosen one, as the canonical-folder test shows.
    const std::string granted = call("cmd_open_csv_for_export", {{"defaultFileName", "P-1.csv"}}).get<std::string>();
    // The export is given the granted path, not the chosen one, so it succeeds only if the grant
    // just made covers that path.
    const Json done = call("cmd_export_csv", {{"sessionId", m_session}, {"path", granted}});
    EXPECT_EQ(done["ok"], true);
    return granted;
  }

  std::string open_via_dialog(const fs::path& choice) {
    m_dialogs->open = choice;
    // The import dialog is asked with an empty object, so no default name is passed. The returned
    // string is the staged copy's path, not the chosen file.
    return call("cmd_open_csv_for_import", Json::object()).get<std::string>();
  }

  Json import(const std::string& path, bool dry_run, std::uint64_t base = 0) {
    // Every import passes the fixture's session as currentSessionId. Base defaults to 0, which the
    // tests use against the session started in SetUp.
    return call("cmd_import_csv", {{"path", path}, {"baseRevision", base}, {"dryRun", dry_run}, {"currentSessionId", m_session}});
  }

  // Flattens the stored state into one string: sessions as id:revision:balance, stakes as
  // number:amount, and the op log row count, joined by '|'. An equal before/after string shows a
  // refused command changed nothing. With no stakes, ifnull leaves the middle part empty, giving
  // the form "S:R:B||N".
  std::string database() {
    auto state = m_fx.state().db.lock();
    auto statement = db::Statement::prepare(
        *state, "SELECT (SELECT group_concat(id || ':' || revision || ':' || balance) FROM session) || '|' || "
                "(SELECT ifnull(group_concat(number || ':' || amount), '') FROM bet_entry) || '|' || "
                "(SELECT count(*) FROM bet_op_log)");
    // A failed prepare, or a step that yields no row, returns a fixed marker instead of throwing,
    // so a comparison fails plainly.
    if (!statement || !statement->step().value_or(false)) return "<unreadable>";
    return statement->column_text(0).value_or("<unreadable>");
  }

  // Staged copies live in csv-staging beside the database file. The start-up clean-up test relies
  // on the same layout by pointing KESTROVA_DB_PATH into its folder.
  fs::path staging() const { return m_fx.db_path().parent_path() / "csv-staging"; }

  // Builds the full refusal text an import reply carries. ordered_json keeps ok, code and message
  // in that order, so the dump can be compared byte for byte with the reply.
  static std::string refusal(const std::string& message) {
    return nlohmann::ordered_json{{"ok", false}, {"code", "UNAUTHORIZED_PATH"}, {"message", message}}.dump();
  }

  CommandFixture m_fx;
  std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
  fs::path m_home;
  std::optional<std::string> m_saved_home;
  std::string m_session;
};

}  // namespace

TEST_F(CsvCommands, ExportThenImportThroughTheDialogsUsesTheImportGrantUp) {
  const std::string exported = export_via_dialog(m_home / "P-1.csv");
  EXPECT_EQ(exported, (m_home / "P-1.csv").string());
  // Only one dialog has been asked so far, so asked[0] is the save dialog's request, carrying the
  // default name the export command passed on.
  ASSERT_EQ(m_dialogs->asked.size(), 1u);
  EXPECT_EQ(m_dialogs->asked[0].title, "导出 CSV");
  EXPECT_EQ(m_dialogs->asked[0].filter_name, "CSV");
  EXPECT_EQ(m_dialogs->asked[0].extension, "csv");
  EXPECT_EQ(m_dialogs->asked[0].default_name, std::optional<std::string>("P-1.csv"));

  std::string text = read_file(exported);
  // Row 05 goes from 0.00 to 300.00. The matched text is nine characters, exactly the count
  // replaced, so the row keeps its leading quote and trailing comma.
  text.replace(text.find("'05,0.00,"), 9, "'05,300.00,");
  write_file(m_home / "edited.csv", text);
  // The edited file is the dialog's answer. The command copies it into staging and replies with
  // the copy's path.
  const std::string staged = open_via_dialog(m_home / "edited.csv");
  EXPECT_EQ(m_dialogs->asked.back().title, "导入 CSV");
  // Compared against the canonical staging folder, because the command reports a resolved path.
  EXPECT_EQ(fs::path(staged).parent_path(), fs::canonical(staging()));
  EXPECT_EQ(read_file(staged), text);

  // Two dry runs must report the same diff. This shows a preview neither uses up the grant nor
  // removes the staged copy.
  for (int repeat = 0; repeat < 2; ++repeat) {
    const Json dry = import(staged, true);
    // Each diff row is the number, the old amount and the new amount.
    EXPECT_EQ(dry["snapshot"]["diff"]["betEntriesDiff"], Json::parse(R"([[5,"0.00","300.00"]])"));
  }
  const Json applied = import(staged, false);
  EXPECT_EQ(applied["ok"], true);
  // Index 4 holds number 5, the row edited above.
  EXPECT_EQ(applied["snapshot"]["snapshot"]["entries"][4]["amount"], "300.00");
  // The apply uses up the grant: the staged copy is deleted once applied.
  EXPECT_FALSE(fs::exists(staged));

  const std::string after = database();
  // With the grant gone, the apply is refused. Its message names both dialog commands, while the
  // dry-run refusal below names only the import one.
  EXPECT_EQ(m_fx.call("cmd_import_csv", Json{{"path", staged}, {"baseRevision", 1}, {"dryRun", false}}.dump()).json,
            refusal("UNAUTHORIZED_PATH: no active dialog token for `" + staged +
                    "`; call cmd_open_csv_for_export / cmd_open_csv_for_import first"));
  EXPECT_EQ(m_fx.call("cmd_import_csv", Json{{"path", staged}, {"baseRevision", 1}, {"dryRun", true}}.dump()).json,
            refusal("UNAUTHORIZED_PATH: no active dialog token for `" + staged + "`; call cmd_open_csv_for_import first"));
  // Neither refused call touched sessions, stakes or the op log.
  EXPECT_EQ(database(), after);
}

TEST_F(CsvCommands, EachImportDialogStagesItsOwnCopyAndAStaleApplyStillRemovesIt) {
  export_via_dialog(m_home / "P-1.csv");
  fs::copy_file(m_home / "P-1.csv", m_home / "chosen.csv");
  const std::string first = open_via_dialog(m_home / "chosen.csv");
  // Two dialogs on the same file stage two separate copies, each with its own grant.
  const std::string second = open_via_dialog(m_home / "chosen.csv");
  EXPECT_NE(first, second);
  // Base revision 7 does not match the session, so the apply is refused as stale.
  const Json stale = import(first, false, 7);
  EXPECT_EQ(stale["code"], "STALE_REVISION");
  EXPECT_FALSE(stale.contains("cached"));
  // Even refused, the apply removed its own staged copy. The copy from the second dialog keeps its
  // grant and stays.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  // The chosen file itself was never granted.
  EXPECT_EQ(import((m_home / "chosen.csv").string(), true)["code"], "UNAUTHORIZED_PATH");
}

TEST_F(CsvCommands, TwoPreviewsOfANewSessionCreateItOnceAndTheSecondApplyIsStale) {
  // Another device's session: exported here under another id and period, so it is not stored.
  export_via_dialog(m_home / "P-1.csv");
  std::string text = read_file(m_home / "P-1.csv");
  // The copy gets another session id, period P-2 and a stake of 10.00 on number 7, so importing it
  // matches no stored session and must create one. The period literal is fifteen characters, the
  // count replaced.
  text.replace(text.find(m_session), m_session.size(), "11111111-2222-4333-8444-555555555555");
  text.replace(text.find("# period_id=P-1"), 15, "# period_id=P-2");
  text.replace(text.find("'07,0.00,"), 9, "'07,10.00,");
  write_file(m_home / "new.csv", text);
  const std::string first = open_via_dialog(m_home / "new.csv");
  const std::string second = open_via_dialog(m_home / "new.csv");
  // Both staged copies preview the same creation at revision 0, since neither preview stores
  // anything.
  for (const std::string& staged : {first, second}) {
    const Json dry = import(staged, true);
    EXPECT_EQ(dry["snapshot"]["diff"]["willCreateSession"], true);
    EXPECT_EQ(dry["newRevision"], 0);
  }
  // An apply repeats the preview's willCreateSession flag and base revision 0.
  const auto apply = [&](const std::string& staged) {
    return call("cmd_import_csv", {{"path", staged}, {"baseRevision", 0}, {"dryRun", false},
                                   {"currentSessionId", m_session}, {"willCreateSession", true}});
  };
  EXPECT_EQ(apply(first)["ok"], true);
  const std::string after = database();
  // The second copy also expected to create the session, but the first apply already stored it, so
  // this apply is refused as stale with serverRevision 0.
  const Json stale = apply(second);
  EXPECT_EQ(stale["code"], "STALE_REVISION") << stale;
  EXPECT_EQ(stale["serverRevision"], 0);
  EXPECT_EQ(database(), after);
  // The "7:10.00" entry shows the created session holds the edited stake.
  EXPECT_NE(after.find("7:10.00"), std::string::npos) << after;
}

TEST_F(CsvCommands, ExportWritesOnlyWhereTheSaveDialogPointed) {
  // .bashrc sits in HOME, so only the grant rules stand between an export and this file.
  write_file(m_home / ".bashrc", "export PATH=/usr/bin\n");
  const std::string staged = open_via_dialog(m_home / ".bashrc");  // granted for import, not for export
  m_dialogs->save = m_home / "notes.txt";
  // The save dialog grants notes.txt even though it is not a .csv; the export itself then refuses
  // it by extension.
  const std::string txt = call("cmd_open_csv_for_export", Json::object()).get<std::string>();
  const std::string before = database();

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {(m_home / ".bashrc").string(), "UNAUTHORIZED_PATH: no active dialog token for `" + (m_home / ".bashrc").string() +
                                          "`; call cmd_open_csv_for_export first"},
      {(m_home / "never-chosen.csv").string(), "UNAUTHORIZED_PATH: no active dialog token for `" +
                                                   (m_home / "never-chosen.csv").string() +
                                                   "`; call cmd_open_csv_for_export first"},
      {staged, "UNAUTHORIZED_PATH: no active dialog token for `" + staged + "`; call cmd_open_csv_for_export first"},
      {txt, "UNAUTHORIZED_PATH: `not a .csv file: `" + txt + "``"},
  };
  // The first three paths have no export grant. The .txt path has one and fails the path check
  // instead, so its message differs in form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = m_fx.call("cmd_export_csv", Json{{"sessionId", m_session}, {"path", c.path}}.dump());
    EXPECT_FALSE(reply.ok);
    // Export refusals carry only code and message, with no ok field, unlike the import refusals
    // built by refusal.
    EXPECT_EQ(reply.json, nlohmann::ordered_json({{"code", "UNAUTHORIZED_PATH"}, {"message", c.message}}).dump());
  }
  // None of the refused targets was written or created, and the database is unchanged.
  EXPECT_EQ(read_file(m_home / ".bashrc"), "export PATH=/usr/bin\n");
  EXPECT_FALSE(fs::exists(m_home / "never-chosen.csv"));
  EXPECT_FALSE(fs::exists(txt));
  EXPECT_EQ(database(), before);
}

TEST_F(CsvCommands, DismissedDialogsGrantNothing) {
  struct Case {
    const char* command;
    const char* message;
  } cases[] = {
      {"cmd_open_csv_for_export", "USER_CANCELLED: save dialog dismissed"},
      {"cmd_open_csv_for_import", "USER_CANCELLED: open dialog dismissed"},
  };
  // With save and open unset, both dialogs answer nothing. The reply is still coded
  // UNAUTHORIZED_PATH, with USER_CANCELLED only in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The raw payload has no defaultFileName.
    const auto reply = m_fx.call(c.command, "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, nlohmann::ordered_json({{"code", "UNAUTHORIZED_PATH"}, {"message", c.message}}).dump());
  }
  // No grant of either kind was recorded, and the import dialog staged no copy. The staging folder
  // may be absent or empty.
  EXPECT_TRUE(m_fx.state().allowed_csv_paths.lock()->empty());
  EXPECT_TRUE(m_fx.state().save_dialog_paths.lock()->empty());
  EXPECT_FALSE(fs::exists(staging()) && !fs::is_empty(staging()));
}

TEST_F(CsvCommands, ASaveLocationIsGrantedThroughItsCanonicalFolder) {
  fs::create_directories(m_home / "real");
  // via-link is a symlink to real, so the chosen path reaches the same folder under another
  // spelling.
  fs::create_directory_symlink(m_home / "real", m_home / "via-link");
  const std::string granted = [&] {
    m_dialogs->save = m_home / "via-link" / "new.csv";
    return call("cmd_open_csv_for_export", Json::object()).get<std::string>();
  }();
  EXPECT_EQ(granted, (fs::canonical(m_home / "real") / "new.csv").string());
  EXPECT_EQ(call("cmd_export_csv", {{"sessionId", m_session}, {"path", granted}})["ok"], true);
  // The page may also hand back the path as the dialog saw it.
  EXPECT_EQ(call("cmd_export_csv", {{"sessionId", m_session}, {"path", (m_home / "via-link" / "new.csv").string()}})["ok"],
            true);
}

TEST_F(CsvCommands, LinksSwappedInAfterTheGrantAreRefused) {
  // victim.csv must survive every refused step below.
  write_file(m_home / "victim.csv", "not a session file, keep me");
  // Import: the staged copy replaced by a link to another file after the dialog granted it.
  export_via_dialog(m_home / "P-1.csv");
  const std::string staged = open_via_dialog(m_home / "P-1.csv");
  // Removing and then linking at the same name keeps the exact path the grant was made for while
  // changing what it points at.
  fs::remove(staged);
  fs::create_symlink(m_home / "P-1.csv", staged);
  const std::string before = database();
  EXPECT_EQ(m_fx.call("cmd_import_csv", Json{{"path", staged}, {"baseRevision", 0}, {"dryRun", false}}.dump()).json,
            refusal("UNAUTHORIZED_PATH: `symbolic link refused: `" + staged + "``"));
  EXPECT_EQ(database(), before);

  // Export: a granted save location that has become a link by the time the export runs.
  m_dialogs->save = m_home / "out.csv";
  const std::string granted = call("cmd_open_csv_for_export", Json::object()).get<std::string>();
  // The granted export path did not exist yet. A link created there to victim.csv would make an
  // export through it write into the victim.
  fs::create_symlink(m_home / "victim.csv", granted);
  const auto reply = m_fx.call("cmd_export_csv", Json{{"sessionId", m_session}, {"path", granted}}.dump());
  EXPECT_FALSE(reply.ok);
  // Only the message is compared here, because export refusals have no ok field.
  EXPECT_EQ(Json::parse(reply.json)["message"], "UNAUTHORIZED_PATH: `symbolic link refused: `" + granted + "``");
  // The link was not followed.
  EXPECT_EQ(read_file(m_home / "victim.csv"), "not a session file, keep me");
}

namespace {

// Keeps the permission bits only: & 0777 drops the file-type and setuid, setgid and sticky bits.
// For example, a regular file with mode 0100600 gives 0600.
mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Counts every entry in dir, files and folders alike. A missing folder counts as 0 instead of
// throwing, since staging may not exist before the first import.
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST_F(CsvCommands, AChosenFileLongerThanASessionFileCanBeIsNeverStaged) {
  export_via_dialog(m_home / "P-1.csv");
  // The session's own export, padded with an unread header line to the size wanted.
  const std::string own = read_file(m_home / "P-1.csv");
  // Pads to exactly size bytes: own, then "# pad=", then size − own.size() − 7 x's and a newline,
  // where 7 covers the six-character head and the newline. For example, own of 2000 bytes and size
  // 1048576 gives 1046569 x's. This needs size ≥ own.size() + 7.
  const auto padded = [&](std::size_t size) {
    const std::string head = "# pad=";
    return own + head + std::string(size - own.size() - head.size() - 1, 'x') + "\n";
  };
  // An oversize file is reported with code DB_ERROR and the limit in the message, with no ok
  // field.
  const std::string size_refusal =
      nlohmann::ordered_json{{"code", "DB_ERROR"}, {"message", "copy to staging failed: file is longer than 1048576 bytes"}}
          .dump();
  struct Case {
    const char* name;
    std::uint64_t size;
    bool staged;
  } cases[] = {
      {"exactly the cap", csv::MAX_SESSION_FILE_BYTES, true},
      {"one byte more", csv::MAX_SESSION_FILE_BYTES + 1, false},
      {"100 MB", 100'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path chosen = m_home / "chosen.csv";
    // Sizes up to twice the cap are written byte for byte. Larger ones start from the real export
    // and are extended with resize_file, which fills with zero bytes.
    if (c.size <= 2 * csv::MAX_SESSION_FILE_BYTES) {
      write_file(chosen, padded(c.size));
    } else {
      write_file(chosen, own);
      fs::resize_file(chosen, c.size);  // sparse: the disk holds no 100 MB
    }
    ASSERT_EQ(fs::file_size(chosen), c.size);
    // Counted before each case, since the cases share the folder and accepted copies stay behind.
    const std::size_t before = entries_in(staging());
    m_dialogs->open = chosen;
    const auto reply = m_fx.call("cmd_open_csv_for_import", "{}");
    if (c.staged) {
      ASSERT_TRUE(reply.ok) << reply.json;
      const std::string staged = Json::parse(reply.json).get<std::string>();
      // The staged copy is whole, not cut at the cap.
      EXPECT_EQ(fs::file_size(staged), c.size);
      const Json dry = import(staged, true);
      EXPECT_EQ(dry["ok"], true) << dry;
      // The dry run leaves its staged copy in place, hence exactly one more entry.
      EXPECT_EQ(entries_in(staging()), before + 1);
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.json, size_refusal);
      // A refused file leaves no partial copy in staging.
      EXPECT_EQ(entries_in(staging()), before);
    }
  }
}

TEST_F(CsvCommands, AStagingFolderRemovedDuringTheRunIsMadeAgainForTheOwnerOnly) {
  export_via_dialog(m_home / "P-1.csv");
  // With mask 022, a plain create gives 0755 folders and 0644 files, so the checks below show the
  // modes are set explicitly.
  const mode_t saved_mask = ::umask(022);  // the usual mask, which leaves new files readable to all
  // Two rounds: the folder is recreated after each removal, including after it already existed
  // once in this run.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::error_code ignored;
    // remove_all with an error_code does not throw when the folder is already missing.
    fs::remove_all(staging(), ignored);
    const std::string staged = open_via_dialog(m_home / "P-1.csv");
    EXPECT_EQ(permission_bits(staging()), 0700u);
    EXPECT_EQ(permission_bits(staged), 0600u);
    // The staged copy is byte-identical to the chosen file.
    EXPECT_EQ(read_file(staged), read_file(m_home / "P-1.csv"));
  }
  ::umask(saved_mask);
}

TEST(CsvPathPolicy, RootsAndRefusals) {
  kestrova::testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "Documents");
  // hostname.csv lies in HOME but resolves to /etc/hostname, which is outside every root.
  fs::create_symlink("/etc/hostname", home / "hostname.csv");
  // PathRoots takes the home folder and the staging folder; here both are inside the temporary
  // directory.
  const csv::PathRoots with_home{home, dir / "csv-staging"};

  const auto roots = csv::allowed_roots(with_home);
  ASSERT_GE(roots.size(), 3u);
  EXPECT_EQ(roots[0], fs::canonical(home));
  EXPECT_EQ(roots[1], fs::canonical(home / "Documents"));  // .local/share/kestrova and staging do not exist
  EXPECT_EQ(roots.back(), fs::path("/tmp"));

  struct Case {
    fs::path path;
    std::optional<std::string> refusal;
  } cases[] = {
      {home / "a.csv", std::nullopt},
      {home / "." / "a.csv", std::nullopt},
      {"/etc/kestrova.csv", "UNAUTHORIZED_PATH: `outside allowed roots: `/etc/kestrova.csv` (resolved: `/etc/kestrova.csv`)`"},
      {home / "hostname.csv", "UNAUTHORIZED_PATH: `outside allowed roots: `" + (home / "hostname.csv").string() +
                                  "` (resolved: `/etc/hostname`)`"},
      {"/no/such/folder/a.csv", "UNAUTHORIZED_PATH: `cannot canonicalize: `/no/such/folder/a.csv``"},
      {home / "Documents" / ".." / "a.csv",
       "UNAUTHORIZED_PATH: `contains `..`: `" + (home / "Documents" / ".." / "a.csv").string() + "``"},
      {"x.csv", "UNAUTHORIZED_PATH: `not absolute: `x.csv``"},
  };
  // a.csv need not exist. A "." component is accepted, but ".." is refused even though
  // home/Documents/../a.csv would resolve inside home, and a path under a missing folder cannot be
  // canonicalised at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // check_csv_path returns an expected. On refusal, fmt_csv_error gives the full message,
    // including the resolved target for paths outside the roots.
    auto checked = csv::check_csv_path(c.path, with_home);
    if (c.refusal) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(csv::fmt_csv_error(checked.error()), *c.refusal);
    } else {
      // The streamed message is built only when the check fails, so checked.error() is read only
      // when an error exists.
      EXPECT_TRUE(checked.has_value()) << csv::fmt_csv_error(checked.error());
    }
  }
  // Whole components only.
  EXPECT_FALSE(csv::lies_under("/tmpx/a.csv", "/tmp"));
  EXPECT_TRUE(csv::lies_under("/tmp/a.csv", "/tmp"));
  // A root is not under a path that lies inside it.
  EXPECT_FALSE(csv::lies_under("/tmp", "/tmp/a"));

  // Without HOME the staging folder and the temporary folder still admit their files.
  fs::create_directories(dir / "csv-staging");
  // Without HOME no home-based roots exist, yet staging and the temporary folder still admit
  // files. Staging is created first, since roots that do not exist are left out.
  const csv::PathRoots no_home{std::nullopt, dir / "csv-staging"};
  EXPECT_TRUE(csv::check_csv_path(dir / "csv-staging" / "x.csv", no_home).has_value());
  EXPECT_TRUE(csv::check_csv_path(fs::temp_directory_path() / "x.csv", no_home).has_value());
}

TEST(CsvStaging, CopiesOlderThanADayGoAtStartUp) {
  kestrova::testing::TempDir dir;
  const fs::path staging = dir / "csv-staging";
  fs::create_directories(staging);
  // 25 hours puts the old copy clearly past a day.
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
  const fs::path old_copy = staging / "0a1b2c3d-0000-4000-8000-000000000001.csv";
  const fs::path fresh_copy = staging / "0a1b2c3d-0000-4000-8000-000000000002.csv";
  const fs::path other = staging / "notes.csv";
  // notes.csv is aged as well, so only its name can keep it.
  for (const fs::path& p : {old_copy, fresh_copy, other}) write_file(p, "x");
  fs::last_write_time(old_copy, day_ago);
  fs::last_write_time(other, day_ago);

  // The harness runs with its database in dir, which places its staging folder at dir/csv-staging.
  // Any command will do, since the clean-up happens at start-up.
  const auto result = kestrova::testing::run_process(kestrova::testing::binary_path("kestrova-harness"),
                                                     {"--invoke", "cmd_get_app_version", "{}"},
                                                     {{"KESTROVA_DB_PATH", (dir / "k.db").string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(fs::exists(old_copy));
  // A recent copy with the staged name form is kept.
  EXPECT_TRUE(fs::exists(fresh_copy));
  EXPECT_TRUE(fs::exists(other));  // not a staged copy's name
}
