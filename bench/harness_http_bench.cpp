// The harness's HTTP side under unfriendly clients: the time of one bridge call while other
// connections sit idle on keep-alive or trickle their request heads, and the peak resident
// memory of a harness that is sent bodies it must refuse or header lines past every cap. Each
// case with argument 0 is the idle harness to compare with. Run from a Release build:
//   build-rel/bench/harness_http_bench
//
// Screenshots of 10 MiB (14 MB of payload) against a recognition proxy on this machine:
// - the call through the harness on a kept connection, beside the same command called directly
//   through the command table, and the bare HTTP post of the same payload to a server that only
//   reads it (what the transport alone costs); compare as medians of interleaved repetitions:
//     harness_http_bench --benchmark_filter='Screenshot(Through|Command)|BarePost' --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// - the harness's resident memory (VmRSS after each of 30 calls, VmHWM at the end) with its own
//   allocator settings (0), with glibc's defaults (1, what it had before) and with one arena
//   (2, the reference):
//     harness_http_bench --benchmark_filter=ResidentMemory
// KESTROVA_BENCH_HARNESS=<another build's kestrova-harness> runs every case against that one.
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
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

#include "infra/net/net.hpp"
#include "infra/ocr/base64.hpp"
#include "infra/ocr/cloud/http.hpp"
#include "support/dispatch.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "proc_status.hpp"

extern char** environ;

namespace {

// A harness serving a fresh database until it is stopped; stop() gives its peak resident set.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& extra_env = {}) {
    // Another build's harness for a before/after: KESTROVA_BENCH_HARNESS names it.
    const char* other = std::getenv("KESTROVA_BENCH_HARNESS");
    const std::string program = other != nullptr ? other : std::string(KESTROVA_BINARY_DIR) + "/kestrova-harness";
    std::vector<std::string> args{program};
    std::vector<std::string> env_s{"KESTROVA_DB_PATH=" + (m_dir.path() / "k.db").string()};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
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

  // A line of the process's /proc status, in KiB: "VmRSS", "VmHWM".
  [[nodiscard]] long status_kib(std::string_view field) const {
    return kestrova::bench::status_kib(field, std::to_string(m_pid));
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

// ---- screenshots of 10 MiB

// A screenshot's payload exactly as the page writes it, for a 10 MiB image.
std::string screenshot_payload(const std::string& session) {
  std::vector<std::uint8_t> image(10u << 20);
  std::mt19937 random(7);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::copy(std::begin(signature), std::end(signature), image.begin());
  return nlohmann::json{{"sessionId", session}, {"imageBase64", kestrova::ocr::encode_base64(image)}, {"imageMime", "image/png"}}
      .dump();
}

// A recognition proxy on this machine that reads each request whole and answers at once.
struct Proxy {
  kestrova::testing::RawHttpServer server{
      [](int socket, const std::string&) {
        const std::string reply = nlohmann::json{{"choices", {{{"message", {{"content", "01 50\n02 30"}}}}}}}.dump();
        kestrova::testing::RawHttpServer::send_all(socket, kestrova::testing::RawHttpServer::response(200, reply));
      },
      false};
  [[nodiscard]] std::string settings() const {
    return nlohmann::json{{"partial",
                           {{"ocrEngine", "local"}, {"gptProxyBaseUrl", server.url("/v1")}, {"cloudApiKeyGptProxy", "sk-bench"}}}}
        .dump();
  }
};

constexpr const char* START_SESSION = R"({"args":{"periodId":"B","balance":"500000.00","rate":"47"}})";

// A harness whose recognition goes to `proxy`, a kept connection to it, a session and the payload.
struct RecognisingHarness {
  RecognisingHarness(const Proxy& proxy, std::vector<std::string> env) : harness([&env] {
    env.emplace_back("KESTROVA_CLOUD_HTTP_OFFLINE=0");
    return env;
  }()), client("127.0.0.1", harness.port) {
    client.set_keep_alive(true);
    client.set_read_timeout(120);
    client.set_write_timeout(120);
    ok = call("cmd_update_settings", proxy.settings()).has_value();
    auto started = call("cmd_start_new_session", START_SESSION);
    if (!ok || !started) return;
    payload = screenshot_payload(nlohmann::json::parse(*started)["value"]["snapshot"]["sessionId"].get<std::string>());
  }

  // The reply's body when the call resolved.
  std::optional<std::string> call(const char* command, const std::string& body) {
    auto res = client.Post((std::string("/ipc/") + command).c_str(), {{"X-Kestrova-Token", harness.token}}, body,
                           "application/json");
    if (!res || res->status != 200 || !res->body.starts_with(R"({"ok":true)")) return std::nullopt;
    return res->body;
  }
  bool recognise() { return call("cmd_run_ocr", payload).has_value(); }

  Harness harness;
  httplib::Client client;
  bool ok = false;
  std::string payload;
};

Proxy& shared_proxy() {
  static Proxy proxy;
  return proxy;
}

// cmd_run_ocr through the harness: the payload posted on a kept connection, the reply whole.
// Argument 0: the harness's allocator settings; 1: glibc's defaults; 2: one arena (what each
// costs in time).
void BM_ScreenshotThroughTheHarness(benchmark::State& state) {
  static RecognisingHarness tuned(shared_proxy(), {});
  static RecognisingHarness untuned(shared_proxy(), {"GLIBC_TUNABLES=glibc.malloc.perturb=0"});
  static RecognisingHarness one_arena(shared_proxy(), {"MALLOC_ARENA_MAX=1"});
  RecognisingHarness& harness = state.range(0) == 0 ? tuned : state.range(0) == 1 ? untuned : one_arena;
  if (harness.payload.empty()) state.SkipWithError("no session");
  for (auto _ : state) {
    if (!harness.recognise()) state.SkipWithError("recognition failed");
  }
}
BENCHMARK(BM_ScreenshotThroughTheHarness)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same command called directly through the command table, in this process, against the same
// proxy: what the command itself costs.
void BM_ScreenshotCommandCalledDirectly(benchmark::State& state) {
  struct Direct {
    Direct() {
      kestrova::net::global_init();
      fixture.state().cloud_http = *kestrova::cloud::NetworkHttpClient::create({});
      fixture.skip_reply_form_check();
      (void)fixture.call("cmd_update_settings", shared_proxy().settings());
      auto started = fixture.call("cmd_start_new_session", START_SESSION);
      payload = screenshot_payload(nlohmann::json::parse(started.json)["snapshot"]["sessionId"].get<std::string>());
    }
    kestrova::testing::CommandFixture fixture;
    std::string payload;
  };
  static Direct direct;
  for (auto _ : state) {
    // The hand-over's copy of the text, as the window makes it, is not the command's.
    state.PauseTiming();
    std::string payload;
    payload.reserve(direct.payload.size() + kestrova::shell::PAYLOAD_PADDING);
    payload = direct.payload;
    state.ResumeTiming();
    if (!direct.fixture.call("cmd_run_ocr", std::move(payload)).ok) state.SkipWithError("recognition failed");
  }
}
BENCHMARK(BM_ScreenshotCommandCalledDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: the same payload posted by the same client on a kept connection to the
// cheapest HTTP server on this machine that takes it whole: one thread on the bare socket that
// reads the head, reads the body of its stated length into one buffer and answers a short reply.
class BareServer {
 public:
  BareServer() : m_listener(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 8) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      for (int fd; (fd = accept(m_listener, nullptr, nullptr)) >= 0;) {
        serve(fd);
        close(fd);
      }
    });
  }
  ~BareServer() {
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
  }

  int port = 0;

 private:
  static void serve(int fd) {
    static constexpr std::string_view REPLY =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"ok\":true,\"value\":null}";
    std::string head;
    char chunk[65536];
    for (;;) {
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      const std::size_t at = head.find("Content-Length: ");
      const std::size_t length = at < end ? std::stoul(head.substr(at + 16)) : 0;
      auto body = std::make_unique_for_overwrite<char[]>(length + 1);
      std::size_t have = std::min(length, head.size() - end - 4);
      std::memcpy(body.get(), head.data() + end + 4, have);
      head.erase(0, end + 4 + have);
      while (have < length) {
        const ssize_t n = recv(fd, body.get() + have, length - have, 0);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      benchmark::DoNotOptimize(body.get());
      send_all(fd, REPLY);
    }
  }

  int m_listener;
  std::thread m_thread;
};

void BM_BarePostOfTheScreenshot(benchmark::State& state) {
  static BareServer server;
  static const std::string payload = screenshot_payload("s");
  httplib::Client client("127.0.0.1", server.port);
  client.set_keep_alive(true);
  client.set_read_timeout(120);
  client.set_write_timeout(120);
  for (auto _ : state) {
    auto res = client.Post("/ipc/cmd_run_ocr", payload, "application/json");
    if (!res || res->status != 200) state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_BarePostOfTheScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The harness's resident memory over 30 screenshots, one after the other on a kept connection
// (each request is served by whichever of the harness's threads is free). Argument 0: the
// allocator as the harness sets it; 1: glibc's defaults (a neutral tunable given, so the harness
// leaves them); 2: one arena, the reference.
void BM_ResidentMemoryOverScreenshots(benchmark::State& state) {
  const std::vector<std::vector<std::string>> settings = {
      {}, {"GLIBC_TUNABLES=glibc.malloc.perturb=0"}, {"MALLOC_ARENA_MAX=1"}};
  constexpr int CALLS = 30;
  std::vector<long> after(CALLS, 0);
  long hwm = 0;
  for (auto _ : state) {
    RecognisingHarness harness(shared_proxy(), settings[static_cast<std::size_t>(state.range(0))]);
    if (harness.payload.empty()) state.SkipWithError("no session");
    for (int i = 0; i < CALLS; ++i) {
      if (!harness.recognise()) state.SkipWithError("recognition failed");
      after[static_cast<std::size_t>(i)] = harness.harness.status_kib("VmRSS");
    }
    hwm = harness.harness.status_kib("VmHWM");
  }
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  state.counters["rss_after_1_MiB"] = mib(after[0]);
  state.counters["rss_after_10_MiB"] = mib(after[9]);
  state.counters["rss_after_30_MiB"] = mib(after[CALLS - 1]);
  state.counters["rss_max_MiB"] = mib(*std::max_element(after.begin(), after.end()));
  state.counters["hwm_MiB"] = mib(hwm);
  state.SetLabel(state.range(0) == 0 ? "harness settings" : state.range(0) == 1 ? "glibc defaults" : "one arena");
}
BENCHMARK(BM_ResidentMemoryOverScreenshots)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
