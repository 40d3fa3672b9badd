// Start-up cost of the harness: process start to the printed reply of one --invoke, and the
// peak resident memory of that process. Run from a Release build:
//   build/bench/startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// Runs the harness once and returns its peak resident set in KiB.
long invoke_once(const std::string& db_path) {
  std::string harness = std::string(KESTROVA_BINARY_DIR) + "/kestrova-harness";
  std::vector<std::string> args{harness, "--invoke", "cmd_get_app_version", "{}"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s{"KESTROVA_DB_PATH=" + db_path};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, harness.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return usage.ru_maxrss;
}

void BM_HarnessInvokeVersion(benchmark::State& state) {
  kestrova::testing::TempDir tmp;
  std::string db = (tmp.path() / "k.db").string();
  invoke_once(db);  // the first run creates and migrates the file; measure the usual start
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, invoke_once(db));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_HarnessInvokeVersion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
