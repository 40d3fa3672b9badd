// The harness's HTTP side under unfriendly clients: the time of one bridge call while other
// connections sit idle on keep-alive, and the peak resident memory of a harness that is sent
// bodies it must refuse. Run from a Release build:
//   build/bench/harness_http_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// A harness serving a fresh database until it is stopped; stop() gives its peak resident set.
class Harness {
 public:
  Harness() {
    const std::string program = std::string(KESTROVA_BINARY_DIR) + "/kestrova-harness";
    std::vector<std::string> args{program};
    std::vector<std::string> env_s{"KESTROVA_DB_PATH=" + (m_dir.path() / "k.db").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)"))) {
      std::abort();
    }
    port = std::stoi(m[1]);
    token = m[2];
  }
  ~Harness() {
    if (m_pid > 0) stop();
  }

  long stop() {
    kill(m_pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(m_pid, &status, 0, &usage);
    m_pid = -1;
    return usage.ru_maxrss;
  }

  int port = 0;
  std::string token;

 private:
  kestrova::testing::TempDir m_dir;
  pid_t m_pid = -1;
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string version_request(const Harness& harness) {
  return "POST /ipc/cmd_get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port) +
         "\r\nX-Kestrova-Token: " + harness.token + "\r\nContent-Length: 2\r\n\r\n{}";
}

// One bridge call on a fresh connection while `range(0)` others, each after one call of its
// own, stay open and idle.
void BM_CallBehindIdleConnections(benchmark::State& state) {
  Harness harness;
  // The first call of a process pays for what the command path sets up once.
  {
    int fd = connect_to(harness.port);
    send_all(fd, version_request(harness));
    char buffer[512];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) std::abort();
    close(fd);
  }
  std::vector<int> idle;
  for (int i = 0; i < state.range(0); ++i) {
    int fd = connect_to(harness.port);
    send_all(fd, version_request(harness));
    char buffer[512];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) std::abort();
    idle.push_back(fd);
  }
  const std::string request = "POST /ipc/cmd_get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(harness.port) + "\r\nX-Kestrova-Token: " + harness.token +
                              "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  for (auto _ : state) {
    int fd = connect_to(harness.port);
    send_all(fd, request);
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (!reply.starts_with("HTTP/1.1 200")) state.SkipWithError("no answer");
  }
  for (int fd : idle) close(fd);
}
BENCHMARK(BM_CallBehindIdleConnections)->Arg(0)->Arg(8)->Arg(64)->Arg(160)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);

// Peak resident memory of a harness sent a 256 MiB body with a wrong token and one with the
// right token, each in full.
void BM_PeakMemoryAfterRefusedLargeBodies(benchmark::State& state) {
  const std::string chunk(1u << 20, 'x');
  long peak = 0;
  for (auto _ : state) {
    Harness harness;
    for (const std::string& token : {std::string("wrong"), harness.token}) {
      int fd = connect_to(harness.port);
      send_all(fd, "POST /ipc/cmd_get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port) +
                       "\r\nX-Kestrova-Token: " + token + "\r\nContent-Length: 268435456\r\n\r\n");
      for (int i = 0; i < 256; ++i) send_all(fd, chunk);
      char buffer[512];
      (void)recv(fd, buffer, sizeof buffer, 0);
      close(fd);
    }
    peak = std::max(peak, harness.stop());
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_PeakMemoryAfterRefusedLargeBodies)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
