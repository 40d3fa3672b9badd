// The harness's HTTP side under unfriendly clients: the time of one bridge call while other
// connections sit idle on keep-alive or trickle their request heads, and the peak resident
// memory of a harness that is sent bodies it must refuse or header lines past every cap. Each
// case with argument 0 is the idle harness to compare with. Run from a Release build:
//   build-rel/bench/harness_http_bench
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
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

// One bridge call on a fresh connection and its whole reply; false when none came within 30 s.
bool one_call(const Harness& harness, const std::string& request) {
  int fd = connect_to(harness.port);
  timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  send_all(fd, request);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return reply.starts_with("HTTP/1.1 200");
}

std::string closing_version_request(const Harness& harness) {
  return "POST /ipc/cmd_get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port) +
         "\r\nX-Kestrova-Token: " + harness.token + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
}

// `count` connections that each send one byte of a request head every 100 ms and never finish
// it; one the harness lets go is replaced at once, so `count` stay connected throughout.
class Tricklers {
 public:
  Tricklers(const Harness& harness, int count) : m_port(harness.port) {
    m_head = "POST /ipc/cmd_get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port) +
             "\r\nX-Slow: " + std::string(1 << 16, 's');
    for (int i = 0; i < count; ++i) m_connections.push_back(open());
    m_thread = std::thread([this] { run(); });
  }
  ~Tricklers() {
    m_running = false;
    m_thread.join();
    for (const auto& [fd, sent] : m_connections) close(fd);
  }

 private:
  std::pair<int, std::size_t> open() const {
    int fd = connect_to(m_port);
    send_all(fd, m_head.substr(0, 1));
    return {fd, 1};
  }

  void run() {
    while (m_running) {
      for (auto& [fd, sent] : m_connections) {
        if (sent < m_head.size() && send(fd, m_head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++sent;
          continue;
        }
        close(fd);
        std::tie(fd, sent) = open();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int m_port;
  std::string m_head;
  std::vector<std::pair<int, std::size_t>> m_connections;
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

// One bridge call on a fresh connection while `range(0)` other clients trickle their heads.
void BM_CallWhileHeadsTrickle(benchmark::State& state) {
  Harness harness;
  const std::string request = closing_version_request(harness);
  if (!one_call(harness, request)) state.SkipWithError("no answer");
  Tricklers tricklers(harness, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!one_call(harness, request)) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_CallWhileHeadsTrickle)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);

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
  const std::string request = closing_version_request(harness);
  for (auto _ : state) {
    if (!one_call(harness, request)) state.SkipWithError("no answer");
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

// Peak resident memory (VmHWM, from wait4) of a harness to which `range(0)` clients at once
// each send a 100 MiB header line, for as long as it takes them.
void BM_PeakMemoryWhileHeaderLinesAreHuge(benchmark::State& state) {
  const std::string chunk(1u << 20, 'h');
  long peak = 0;
  for (auto _ : state) {
    Harness harness;
    std::vector<std::thread> clients;
    for (int i = 0; i < state.range(0); ++i) {
      clients.emplace_back([&harness, &chunk] {
        int fd = connect_to(harness.port);
        send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port) + "\r\nX-Big: ");
        for (int n = 0; n < 100; ++n) {
          if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
        close(fd);
      });
    }
    for (auto& client : clients) client.join();
    peak = std::max(peak, harness.stop());
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_PeakMemoryWhileHeaderLinesAreHuge)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
