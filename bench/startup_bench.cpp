// Start-up cost of the harness. Run from a Release build:
//   build-rel/bench/startup_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// - BM_HarnessInvokeVersion: process start to the end of one --invoke on a fresh file, and the
//   peak resident memory of that process.
// - On ledgers of up to ten years of days (sessions of 49 stakes and an operation log, the newest
//   session today) of each size in KESTROVA_BENCH_LEDGER_MB (megabytes, default "10,1000"),
//   wall time from exec:
//   - BM_FirstAnswer: to the reply line of `--invoke cmd_get_app_version`;
//   - BM_FirstGrid: the serving harness, to the answer of the page's start (cmd_get_settings,
//     then cmd_start_new_session, whose reply holds the day's grid); its counter first_change_ms
//     is when the page's first bet, sent right after, is answered: a change waits for the check
//     of the whole file;
//   - BM_BareOpen, the reference: a process that opens the file with SQLite and reads the
//     newest session and its stakes, nothing else.
//   KESTROVA_BENCH_HARNESS=<another build's kestrova-harness> runs the first two against that one
//   too (".../other"), in the same run. The ledgers are made once per run in a scratch folder, or
//   kept in KESTROVA_BENCH_LEDGER_DIR when it is set (several minutes for 1 GB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/zodiac.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// At most ten years of days: a session with its 49 stakes takes about 4,200 bytes, a row of its
// log with its indexes about 290.
constexpr int MAX_DAYS = 3650;
constexpr double SESSION_BYTES = 4200;
constexpr double LOG_ROW_BYTES = 290;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;

  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out = pipe_fds[0];
  }

  // The next line of its output (without the line feed); empty at its end.
  std::string line() const {
    std::string text;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }

  // Its exit status once it has ended (after SIGTERM when `end`).
  int wait(bool end = false) {
    if (end) kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::vector<std::string> program_env(const fs::path& db) {
  return {"KESTROVA_DB_PATH=" + db.string(), "KESTROVA_CLOUD_HTTP_OFFLINE=1",
          "KESTROVA_UPDATER_ENDPOINT=http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}",
          "HOME=" + db.parent_path().string()};
}

std::string this_harness() { return std::string(KESTROVA_BINARY_DIR) + "/kestrova-harness"; }

// ---- the ledgers

// `days` days up to today, each session with 49 stakes and `rows` rows of its log.
void fill_ledger(const fs::path& path, int days, int rows) {
  auto opened = kestrova::db::open_database(path);
  if (!opened || !kestrova::db::run_migrations(*opened, kestrova::db::program_migrations()) ||
      !kestrova::db::ensure_lookup_indexes(*opened) || !kestrova::db::mark_as_ours(*opened)) {
    std::abort();
  }
  const std::string mapping =
      kestrova::zodiac::write_snapshot_json(kestrova::zodiac::generate_by_rule(kestrova::zodiac::Zodiac::Horse));
  std::ostringstream sql;
  sql << "BEGIN;"
      << "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < " << days - 1 << ") "
      << "INSERT INTO session SELECT printf('s%06d', i), 'P', strftime('%Y-%m-%dT%H:%M:%fZ', julianday('now') - ("
      << days - 1 << " - i) - 0.001), NULL, date(julianday('now') - (" << days - 1
      << " - i)), '47', '0.00', '500000.00', 0, 0, '丙午马年', '" << mapping << "', " << rows << " FROM d;"
      << "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 49) "
      << "INSERT INTO bet_entry SELECT s.id, n.k, printf('%d.00', abs(random()) % 900 + 1), s.created_at "
      << "FROM session s, n;"
      << "WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < " << rows - 1 << ") "
      << "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, payload_json, "
      << "request_id, created_at) SELECT s.id, r.k, r.k + 1, lower(hex(randomblob(16))), 'manual', "
      << "printf('{\"amount\":\"10.00\",\"before\":\"%d.00\",\"after\":\"%d.00\",\"number\":%d}', r.k * 10, "
      << "r.k * 10 + 10, r.k % 49 + 1), NULL, s.created_at FROM session s, r ORDER BY s.id, r.k;"
      << "COMMIT;";
  if (!opened->execute(sql.str())) std::abort();
  if (!opened->close_after_checkpoint()) std::abort();
}

// A ledger of about `megabytes`, made once.
fs::path ledger(int megabytes) {
  static std::map<int, fs::path> made;
  if (auto found = made.find(megabytes); found != made.end()) return found->second;
  static kestrova::testing::TempDir scratch;
  const char* kept = std::getenv("KESTROVA_BENCH_LEDGER_DIR");
  const fs::path dir = kept != nullptr ? fs::path(kept) : scratch.path();
  fs::create_directories(dir);
  const fs::path path = dir / ("ledger-" + std::to_string(megabytes) + "mb") / "kestrova.db";
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    const double bytes = megabytes * 1e6;
    const int days = std::min(MAX_DAYS, static_cast<int>(bytes / (SESSION_BYTES + LOG_ROW_BYTES)));
    fill_ledger(path, days, std::max(1, static_cast<int>((bytes / days - SESSION_BYTES) / LOG_ROW_BYTES)));
  }
  return made[megabytes] = path;
}

// ---- the measures

void BM_HarnessInvokeVersion(benchmark::State& state) {
  kestrova::testing::TempDir tmp;
  const fs::path db = tmp.path() / "k.db";
  Child(this_harness(), {"--invoke", "cmd_get_app_version", "{}"}, program_env(db)).wait();  // makes the file
  for (auto _ : state) {
    Child child(this_harness(), {"--invoke", "cmd_get_app_version", "{}"}, program_env(db));
    if (child.wait() != 0) std::abort();
  }
}
BENCHMARK(BM_HarnessInvokeVersion)->Unit(benchmark::kMillisecond);

void first_answer(benchmark::State& state, const std::string& program, int megabytes) {
  const fs::path db = ledger(megabytes);
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child(program, {"--invoke", "cmd_get_app_version", "{}"}, program_env(db));
    std::string reply;
    // The log lines first, then the envelope.
    for (std::string line = child.line(); !line.empty(); line = child.line()) reply = line;
    state.SetIterationTime(ms_since(start) / 1000.0);
    if (reply.find("\"ok\":true") == std::string::npos || child.wait() != 0) std::abort();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(db)) / 1e6;
}

void first_grid(benchmark::State& state, const std::string& program, int megabytes) {
  const fs::path db = ledger(megabytes);
  double change_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child(program, {}, program_env(db));
    std::smatch m;
    const std::string url = child.line();
    if (!std::regex_match(url, m, std::regex(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)"))) {
      std::abort();
    }
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    client.set_read_timeout(std::chrono::seconds(120));
    const httplib::Headers headers{{"X-Kestrova-Token", m[2]}};
    const auto call = [&](const std::string& command, const std::string& payload) {
      auto answer = client.Post("/ipc/" + command, headers, payload, "application/json");
      if (!answer || answer->status != 200) std::abort();
      return answer->body;
    };
    call("cmd_get_settings", "{}");
    const std::string started =
        call("cmd_start_new_session", R"({"args":{"periodId":"UI-SMOKE-01","balance":"500000.00","rate":"47"}})");
    state.SetIterationTime(ms_since(start) / 1000.0);
    const std::size_t at = started.find("\"sessionId\":\"");
    if (at == std::string::npos) std::abort();
    const std::string session = started.substr(at + 13, started.find('"', at + 13) - at - 13);
    const std::string revision = started.substr(started.find("\"revision\":") + 11);
    const std::string placed = call("cmd_place_bet", R"({"args":{"sessionId":")" + session +
                                                         R"(","number":7,"amount":"0.01","baseRevision":)" +
                                                         revision.substr(0, revision.find_first_of(",}")) + "}}");
    change_ms = ms_since(start);
    if (placed.find("\"ok\":true") == std::string::npos) std::abort();
    child.wait(true);
  }
  state.counters["first_change_ms"] = change_ms;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(db)) / 1e6;
}

void bare_open(benchmark::State& state, int megabytes) {
  const fs::path db = ledger(megabytes);
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child("/proc/self/exe", {"--bare-open", db.string()}, {});
    const std::string line = child.line();
    state.SetIterationTime(ms_since(start) / 1000.0);
    if (line != "49" || child.wait() != 0) std::abort();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(db)) / 1e6;
}

// The reference's process: the file opened as the program opens it, the newest session and its
// stakes read, their count printed.
int run_bare_open(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = 'WAL'; PRAGMA synchronous = 'NORMAL'; PRAGMA foreign_keys = 'ON'", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT count(*) FROM bet_entry WHERE session_id = (SELECT id FROM session ORDER BY created_at "
                     "DESC LIMIT 1)",
                     -1, &stmt, nullptr);
  const int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::printf("%d\n", count);
  return 0;
}

std::vector<int> ledger_sizes() {
  const char* listed = std::getenv("KESTROVA_BENCH_LEDGER_MB");
  std::stringstream in(listed != nullptr ? listed : "10,1000");
  std::vector<int> sizes;
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare-open") return run_bare_open(argv[2]);
  std::vector<std::pair<std::string, std::string>> programs{{"this", this_harness()}};
  if (const char* other = std::getenv("KESTROVA_BENCH_HARNESS")) programs.emplace_back("other", other);
  for (const int mb : ledger_sizes()) {
    const std::string size = std::to_string(mb) + "MB";
    for (const auto& [name, program] : programs) {
      benchmark::RegisterBenchmark(("BM_FirstAnswer/" + size + "/" + name).c_str(), first_answer, program, mb)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_FirstGrid/" + size + "/" + name).c_str(), first_grid, program, mb)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("BM_BareOpen/" + size).c_str(), bare_open, mb)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
