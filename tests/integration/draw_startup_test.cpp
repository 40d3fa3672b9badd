// The draw worker as the harness starts it: its thread, the status it starts from, and the
// source table a file can replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/beijing_time.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova::testing::binary_path;
using kestrova::testing::EnvChanges;
using kestrova::testing::TempDir;

// Sources on a closed loopback port: a fetch fails at once and goes nowhere else.
fs::path loopback_sources(const TempDir& dir) {
  const fs::path file = dir / "sources.json";
  kestrova::testing::write_file(
      file, R"({"referer":"https://draws-a.invalid/","sources":[{"label":"closed","url":"https://127.0.0.1:9/draw","attempts":1}]})");
  return file;
}

EnvChanges harness_env(const TempDir& dir, EnvChanges extra = {}) {
  EnvChanges env{{"KESTROVA_DB_PATH", (dir / "k.db").string()},
                 {"KESTROVA_DRAW_SOURCES", loopback_sources(dir).string()},
                 {"KESTROVA_LOG", std::nullopt},
                 {"NO_COLOR", "1"}};
  // Each entry in extra replaces the default of the same name or adds a new one, so a test can
  // point a variable such as KESTROVA_DRAW_SOURCES elsewhere while keeping the rest.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Runs the harness once with the command and an empty JSON payload, expects exit status 0 and
// returns its standard output for the caller to search.
std::string invoke(const std::string& command, const EnvChanges& env) {
  auto result = kestrova::testing::run_process(binary_path("kestrova-harness"), {"--invoke", command, "{}"}, env);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(DrawStartup, TheServingHarnessRunsTheDrawWorkerThread) {
  TempDir dir;
  // Started without --invoke, the harness keeps running; lines are read until it prints its
  // address, and if output ends first, line is empty and the assertion reports the child's state.
  kestrova::testing::ChildProcess child(binary_path("kestrova-harness"), {}, harness_env(dir));
  std::optional<std::string> line;
  while ((line = child.read_line()) && !line->starts_with("KESTROVA_HARNESS_URL=")) {
  }
  ASSERT_TRUE(line.has_value()) << child.report();
  // The thread names itself once it runs, which may be after the harness prints its address.
  // The system keeps the first 15 bytes of "kestrova-lottery-scheduler".
  const fs::path tasks = "/proc/" + std::to_string(child.pid()) + "/task";
  // Reads the comm file of every thread, without its trailing newline; the error_code keeps a
  // missing task directory, as when the process has gone, from throwing, so the scan just finds
  // nothing.
  const auto named = [&tasks] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::string name = kestrova::testing::read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name == "kestrova-lotter") return true;
    }
    return false;
  };
  // Polls every 20 ms for up to 30 s, about 1500 scans, so a slow start passes and only a thread
  // that never appears fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool found = named();
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = named();
  }
  EXPECT_TRUE(found);
}

TEST(DrawStartup, TheStartStatusIsTodaysPublishedDraw) {
  TempDir dir;
  const auto env = harness_env(dir);
  // With no draw stored and the only source refusing connections, the worker is either counting
  // down or on its first fetch.
  const std::string first = invoke("cmd_get_draw_status", env);
  EXPECT_TRUE(first.find(R"("kind":"countdown")") != std::string::npos ||
              first.find(R"({"kind":"fetching","attempt":0})") != std::string::npos)
      << first;

  // Published since the first second of the Beijing day, so it counts at any hour.
  const auto now = std::chrono::system_clock::now();
  const std::string today = kestrova::beijing_time::beijing_date_text(now);
  const std::int64_t now_unix = kestrova::beijing_time::unix_seconds_of(now);
  // The first three values come back in the status as date, expect and special_number, which the
  // second check matches.
  const std::string sql = "INSERT INTO lottery_draw VALUES ('" + today + "','2026999',17,'1,2,3,4,5,6,17','" + today +
                          " 00:00:01','e2e'," + std::to_string(now_unix) + ")";
  // The row is written with Python's sqlite3 straight into the harness's database, and the SQL
  // goes as an argument so it needs no shell quoting.
  auto inserted = kestrova::testing::run_process("/usr/bin/python3",
                                                 {"-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                                        "c.execute(sys.argv[2]); c.commit()",
                                                  (dir / "k.db").string(), sql});
  ASSERT_EQ(inserted.exit_code, 0) << inserted.err;
  EXPECT_NE(invoke("cmd_get_draw_status", env)
                .find(R"({"ok":true,"value":{"kind":"known","date":")" + today + R"(","expect":"2026999","special_number":17}})"),
            std::string::npos);
}

TEST(DrawStartup, AnUnusableSourcesFileIsAWarningAndTheBuiltInTableIsUsed) {
  TempDir dir;
  kestrova::testing::write_file(dir / "bad.json", R"({"referer":"https://a/","sources":[{"label":"x","url":"ftp://x/","attempts":1}]})");
  const std::string out =
      invoke("cmd_get_app_version", harness_env(dir, {{"KESTROVA_DRAW_SOURCES", (dir / "bad.json").string()},
                                                      {"KESTROVA_LOG", "warn"}}));
  // The sources file uses an ftp URL, so loading it fails with the https reason; warn-level
  // logging makes the warning appear in the output, and the version reply shows startup went on
  // with the built-in table.
  EXPECT_NE(out.find("WARN kestrova::lottery: KESTROVA_DRAW_SOURCES not usable; using the built-in draw sources"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("must be https"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"ok":true,"value":"0.1.2"})"), std::string::npos);
}

}  // namespace
