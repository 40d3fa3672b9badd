// Cost of recognition on our side: the whole slip reading on 200 lines of chat text; the slip
// reading of answers from 8 KiB to the 4 MiB cap, whose time per byte must not grow with the
// size; reading a 1 MiB screenshot's base64 and building its request alone; cmd_run_ocr for a
// 1 MiB screenshot through the command table against a proxy on this machine that answers at
// once, beside its reference, a bare post of the same body to the same proxy on a kept
// connection; and cmd_run_ocr of a 1 MiB answer that is one shared run, with its reply's size and
// the peak memory, beside the plain reading of that answer. Compare each pair as medians of
// interleaved repetitions:
//   ocr_bench --benchmark_filter='RunOcrThrough|BarePost' --benchmark_repetitions=9
//             --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   ocr_bench --benchmark_filter='OneLongSharedRun' --benchmark_repetitions=5
//             --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// and the cost of every shape of answer beside one tokenising pass over it (CPU per byte, page
// faults per KiB, reply bytes per item, peak memory), and the first preview of a fresh process
// against its second:
//   ocr_bench --benchmark_filter='SlipReadingBySize/shape:./bytes:(65536|4194304)/|OfAnswer'
//             --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//             --benchmark_report_aggregates_only=true
//   ocr_bench --benchmark_filter='FirstCall' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ocr/recognition.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/open.hpp"
#include "infra/ocr/base64.hpp"
#include "infra/ocr/cloud/engine.hpp"
#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/ticket_parser.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "proc_status.hpp"

namespace {

using namespace kestrova;

// 200 lines as a chat screenshot reads: bets in the usual forms, names, greetings and times.
std::string chat_text() {
  const std::vector<std::string> forms = {
      "{:02} {}",        "张三：{:02}号{}元", "{}元 {:02}",         "l{} 5O",          "谢谢老板",
      "{:02}={}块",      "12:{:02}",          "鼠{}、牛{}",         "{:02} ¥{}元",     "01 02 03各{}",
  };
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const int a = i % 49 + 1;
    const int b = (i * 7) % 300 + 10;
    switch (i % forms.size()) {
      case 2: text += fmt::format(fmt::runtime(forms[2]), b, a); break;
      case 3: text += fmt::format(fmt::runtime(forms[3]), a % 10); break;
      case 4: text += forms[4]; break;
      case 6: text += fmt::format(fmt::runtime(forms[6]), a); break;
      case 7: text += fmt::format(fmt::runtime(forms[7]), b, b); break;
      case 9: text += fmt::format(fmt::runtime(forms[9]), b); break;
      default: text += fmt::format(fmt::runtime(forms[i % forms.size()]), a, b); break;
    }
    text += '\n';
  }
  return text;
}

void BM_SlipReadingOn200Lines(benchmark::State& state) {
  const std::string text = chat_text();
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  for (auto _ : state) benchmark::DoNotOptimize(ocr::read_ticket_text(text, mapping.mapping()));
}
BENCHMARK(BM_SlipReadingOn200Lines)->Unit(benchmark::kMillisecond);

// Peak resident memory since the last reset, in MiB; the reset gives freed memory back first
// so that the peak is the benchmark's own.
void reset_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_memory_mib() {
  const long kib = kestrova::bench::status_kib("VmHWM");
  return kib < 0 ? 0.0 : static_cast<double>(kib) / 1024.0;
}

// An answer of `bytes` bytes (rounded down to whole lines) made of `line` repeated.
std::string repeated(std::string_view line, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + line.size() <= bytes) text.append(line);
  return text;
}

// Every shape of answer the reading must stay linear on, up to the 4 MiB the transport takes:
// many short number lines that merge into one carry, chat lines of every form, one line of
// numbers sharing one amount, a long line of sign bets, a line of comma-separated bets, one run
// of signs sharing one amount, a run of numbers over many lines, lines of ranges sharing an
// amount each, lines that look like a bet and give none, each listed unread, bets each with a
// total under it, and bets each with lines under it that change them in words known and not.
enum Shape : int {
  NUMBER_LINES, CHAT, SHARED_LINE, SIGN_BETS, COMMA_BETS, SIGN_RUN, WRAPPED_RUN, RANGE_LINES, UNREAD_LINES, TOTAL_LINES,
  CHANGE_LINES, SHAPES
};

std::string answer_of_shape(int shape, std::size_t bytes) {
  switch (shape) {
    case NUMBER_LINES: return repeated("1 1\n", bytes);
    case CHAT: return repeated(chat_text(), bytes);
    case SHARED_LINE: return repeated("01 02 ", bytes - 8) + "03各5";
    case SIGN_BETS: return repeated("马10 ", bytes);
    case COMMA_BETS: return repeated("12 50，13 20，", bytes);
    case SIGN_RUN: return repeated("鼠牛虎兔龙蛇马羊猴鸡狗猪", bytes - 8) + "各10";
    case RANGE_LINES: return repeated("1~9各5\n", bytes);
    case UNREAD_LINES: return repeated("12号 同上\n", bytes);
    case TOTAL_LINES: return repeated("12号50\n合计50\n", bytes);
    case CHANGE_LINES: return repeated("12号50\n15号删掉\n全部取消\n", bytes);
    default: {
      std::string text;
      int number = 0;
      while (text.size() + 40 <= bytes) {
        for (int i = 0; i < 10; ++i) text += fmt::format("{:02}{}", ++number % 49 + 1, i == 9 ? '\n' : ' ');
      }
      return text + "各10";
    }
  }
}

// The process's minor page faults so far: mostly pages touched for the first time, which a
// reading that allocates more than the allocator keeps for reuse pays for on every call.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The bytes read, as the rate the library reports, and the CPU time per byte beside it (shown
// as "180ns"; the time is the process's CPU time wherever this is called), the figure to hold
// at 64 KiB against 4 MiB; and the page faults per KiB read since `faults_before`.
void count_bytes(benchmark::State& state, std::size_t bytes, long faults_before) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["CPU_per_B"] = benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["faults_per_KiB"] = static_cast<double>(minor_faults() - faults_before) / (total / 1024.0);
}

// Time per byte stays flat from 8 KiB to 4 MiB when the reading is linear in the answer's size.
// The reading is what the preview builds its items from; the items and the reply are measured
// in BM_PreviewOfAnswer.
void BM_SlipReadingBySize(benchmark::State& state) {
  const std::string text = answer_of_shape(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  const long faults = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(ocr::read_ticket_text(text, mapping.mapping()));
  count_bytes(state, text.size(), faults);
}
BENCHMARK(BM_SlipReadingBySize)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, SHAPES - 1, 1), {8 << 10, 64 << 10, 1 << 20, 4 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The reference: one tokenising pass over every line of the same answer, the least any reading
// of it must do.
void BM_TokenizingPassOfAnswer(benchmark::State& state) {
  const std::string text = answer_of_shape(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  reset_peak_memory();
  const long faults = minor_faults();
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const std::string_view line : ocr::recognized_lines(text)) tokens += ocr::tokenize_slip_line(line, false).tokens.size();
    benchmark::DoNotOptimize(tokens);
  }
  count_bytes(state, text.size(), faults);
  state.counters["VmHWM_MiB"] = peak_memory_mib();
}
BENCHMARK(BM_TokenizingPassOfAnswer)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, SHAPES - 1, 1), {64 << 10, 4 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The preview of an answer as cmd_run_ocr builds it: the reading, the items with the engine's
// confidence, and the reply's JSON; its item count beside it.
std::pair<std::string, std::size_t> preview_of(const std::string& text, const zodiac::ZodiacMap& mapping) {
  ocr::OcrPreview result;
  result.read = ocr::read_preview(text, mapping, 0.9F);
  result.request_id = "6f1c2b9e-4d1a-4c3e-9a7b-2f0e8d5c1a3b";
  return {ocr::write_ocr_run_result(result), result.read.reading.bets.size()};
}

// Counters: the reply's bytes per item, and the peak memory against the bound of three times
// the reply plus 128 MiB.
void BM_PreviewOfAnswer(benchmark::State& state) {
  const std::string text = answer_of_shape(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  reset_peak_memory();
  std::size_t reply_bytes = 0;
  std::size_t items = 0;
  const long faults = minor_faults();
  for (auto _ : state) {
    auto [reply, count] = preview_of(text, mapping.mapping());
    reply_bytes = reply.size();
    items = count;
    benchmark::DoNotOptimize(reply);
  }
  count_bytes(state, text.size(), faults);
  state.counters["items"] = static_cast<double>(items);
  state.counters["reply_B_per_item"] = items == 0 ? 0.0 : static_cast<double>(reply_bytes) / static_cast<double>(items);
  state.counters["VmHWM_MiB"] = peak_memory_mib();
  state.counters["bound_MiB"] = 3.0 * static_cast<double>(reply_bytes) / (1 << 20) + 128.0;
}
BENCHMARK(BM_PreviewOfAnswer)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, SHAPES - 1, 1), {64 << 10, 4 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The first preview of a fresh process against its second, for a 4 MiB answer of each shape:
// this program started again with --first-call-probe, which runs the two and prints their CPU
// times, so that nothing this process did before warms the first; and the peak memory of that
// process after its first preview, which nothing else it did raises, against the bound of
// three times the reply plus 128 MiB.
void BM_FirstCallOfAFreshProcess(benchmark::State& state) {
  double first = 0;
  double second = 0;
  double peak = 0;
  double reply = 0;
  for (auto _ : state) {
    const std::string command = fmt::format("/proc/{}/exe --first-call-probe {}", getpid(), state.range(0));
    FILE* probe = popen(command.c_str(), "r");
    if (probe == nullptr || std::fscanf(probe, "%lf %lf %lf %lf", &first, &second, &peak, &reply) != 4) {
      state.SkipWithError("probe");
    }
    if (probe != nullptr) pclose(probe);
  }
  state.counters["first_ms"] = first;
  state.counters["second_ms"] = second;
  state.counters["first_vs_second"] = second > 0 ? first / second : 0.0;
  state.counters["VmHWM_MiB"] = peak;
  state.counters["bound_MiB"] = 3.0 * reply / (1 << 20) + 128.0;
}
BENCHMARK(BM_FirstCallOfAFreshProcess)->ArgName("shape")->DenseRange(0, SHAPES - 1, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

int first_call_probe(int shape) {
  const std::string text = answer_of_shape(shape, 4 << 20);
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  double times[2] = {};
  double peak = 0;
  std::size_t reply = 0;
  for (double& time : times) {
    const double start = process_cpu_ms();
    reply = preview_of(text, mapping.mapping()).first.size();
    time = process_cpu_ms() - start;
    if (peak == 0) peak = peak_memory_mib();
  }
  std::printf("%f %f %f %zu\n", times[0], times[1], peak, reply);
  return 0;
}

// The preview's JSON for the items read from an answer of "1 1" lines (one item per line), to
// set beside the reading of the same answer above.
void BM_PreviewReplyBySize(benchmark::State& state) {
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  ocr::OcrRunResult result;
  result.items = ocr::preview_items(answer_of_shape(NUMBER_LINES, static_cast<std::size_t>(state.range(0))), mapping.mapping(), 1.0F);
  result.request_id = "6f1c2b9e-4d1a-4c3e-9a7b-2f0e8d5c1a3b";
  for (auto _ : state) benchmark::DoNotOptimize(ocr::write_ocr_run_result(result));
}
BENCHMARK(BM_PreviewReplyBySize)->ArgName("bytes")->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> screenshot(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::copy(std::begin(signature), std::end(signature), bytes.begin());
  return bytes;
}

void BM_ReadBase64OneMebibyte(benchmark::State& state) {
  const std::string text = ocr::encode_base64(screenshot(1 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(ocr::read_base64_strict(text));
}
BENCHMARK(BM_ReadBase64OneMebibyte)->Unit(benchmark::kMillisecond);

void BM_RequestBodyOneMebibyte(benchmark::State& state) {
  const std::string text = ocr::encode_base64(screenshot(1 << 20));
  const auto image = *ocr::read_base64_strict(text);
  for (auto _ : state) benchmark::DoNotOptimize(cloud::chat_completions_body("gpt-4o", "image/png", image));
}
BENCHMARK(BM_RequestBodyOneMebibyte)->Unit(benchmark::kMillisecond);

// One proxy engine on this machine that answers every recognition at once with `answer` as its
// text, and keeps its connections open between requests, counting them; shared by the command
// and its reference, so both reach the same peer.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(const std::string& answer)
      : m_reply(nlohmann::json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump()) {
    // Its answer goes out at once, as a real engine's would: the head and the body are written
    // apart, and a small write waiting for the client's delayed acknowledgement costs 40 ms.
    m_server.set_tcp_nodelay(true);
    m_server.set_keep_alive_max_count(1'000'000);
    m_server.set_keep_alive_timeout(300);
    m_server.Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(m_mutex);
        m_connections.insert(request.remote_port);
        if (m_first_body.empty()) m_first_body = request.body;
      }
      response.set_content(m_reply, "application/json");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::yield();
  }
  ~LoopbackProxy() {
    m_server.stop();
    m_thread.join();
  }
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  // The connections accepted so far (told apart by the client's port).
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections.size();
  }
  // The first request body the proxy received.
  [[nodiscard]] std::string first_body() const {
    std::lock_guard lock(m_mutex);
    return m_first_body;
  }

 private:
  std::string m_reply;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::set<int> m_connections;
  std::string m_first_body;
};

// A database whose settings send the recognition to the proxy, and the page's payload of a
// 1 MiB screenshot for it.
struct LoopbackRecognition {
  explicit LoopbackRecognition(const std::string& answer) : proxy(answer) {
    net::global_init();
    client = *cloud::NetworkHttpClient::create({});
    fixture.state().cloud_http = client;
    fixture.skip_reply_form_check();
    auto started = fixture.call("cmd_start_new_session", R"({"args":{"periodId":"B","balance":"500000.00","rate":"47"}})");
    const std::string session = nlohmann::json::parse(started.json)["snapshot"]["sessionId"];
    saved = fixture.call("cmd_update_settings", nlohmann::json{{"partial",
                                                                {{"ocrEngine", "local"},
                                                                 {"gptProxyBaseUrl", proxy.url("/v1")},
                                                                 {"cloudApiKeyGptProxy", "sk-bench"}}}}
                                                    .dump())
                .ok;
    // The payload exactly as the page writes it: JSON.stringify of the three members.
    payload = nlohmann::json{{"sessionId", session},
                             {"imageBase64", ocr::encode_base64(screenshot(1 << 20))},
                             {"imageMime", "image/png"}}
                  .dump();
  }

  // cmd_run_ocr as the window hands it over: the page's payload text, read, checked and sent by
  // the command table. The window builds the payload's text with its spare bytes and hands it
  // over; that copy is the hand-over's, not the command's.
  testing::Reply run(benchmark::State& state) {
    state.PauseTiming();
    std::string text;
    text.reserve(payload.size() + shell::PAYLOAD_PADDING);
    text = payload;
    state.ResumeTiming();
    return fixture.call("cmd_run_ocr", std::move(text));
  }

  LoopbackProxy proxy;
  testing::CommandFixture fixture;
  std::shared_ptr<cloud::NetworkHttpClient> client;
  bool saved = false;
  std::string payload;
};

// The answer of 200 chat lines: a preview of about a hundred items.
LoopbackRecognition& loopback() {
  static LoopbackRecognition shared(chat_text());
  return shared;
}

// The command's own connection, opened on the database the table's commands use (whose main
// connection stays open) and closed again.
void BM_OwnConnectionOpenAndClose(benchmark::State& state) {
  LoopbackRecognition& env = loopback();
  for (auto _ : state) {
    auto connection = db::open_database(env.fixture.db_path());
    if (!connection) state.SkipWithError("open");
    benchmark::DoNotOptimize(connection);
  }
}
BENCHMARK(BM_OwnConnectionOpenAndClose)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// The connections a benchmark opened to the proxy, per iteration.
void count_connections(benchmark::State& state, const LoopbackProxy& proxy, std::size_t before) {
  state.counters["connections"] = benchmark::Counter(static_cast<double>(proxy.connections() - before),
                                                     benchmark::Counter::kAvgIterations);
}

// cmd_run_ocr with a 1 MiB screenshot through the table; the reply is the preview of 200 chat
// lines.
void BM_RunOcrThroughTheTable(benchmark::State& state) {
  LoopbackRecognition& env = loopback();
  if (!env.saved) state.SkipWithError("settings");
  const std::size_t before = env.proxy.connections();
  for (auto _ : state) {
    auto reply = env.run(state);
    if (!reply.ok) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(reply);
  }
  count_connections(state, env.proxy, before);
}
BENCHMARK(BM_RunOcrThroughTheTable)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The reference: the request body cmd_run_ocr sent, posted again as it is to the same proxy by
// a bare libcurl handle kept between posts (so on one kept connection), with the same headers;
// the reply taken whole and not read.
void BM_BarePostOnAKeptConnection(benchmark::State& state) {
  LoopbackRecognition& env = loopback();
  if (env.proxy.first_body().empty()) (void)env.fixture.call("cmd_run_ocr", env.payload);
  const std::string body = env.proxy.first_body();
  const std::string url = env.proxy.url("/v1/chat/completions");
  static const std::unique_ptr<CURL, CurlDeleter> kept(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const char* line : {"Authorization: Bearer sk-bench", "Content-Type: application/json", "Accept:", "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    (void)headers.release();
    headers.reset(grown);
  }
  CURL* h = kept.get();
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const std::size_t before = env.proxy.connections();
  for (auto _ : state) {
    reply.clear();
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      state.SkipWithError("post failed");
    }
    benchmark::DoNotOptimize(reply);
  }
  count_connections(state, env.proxy, before);
}
BENCHMARK(BM_BarePostOnAKeptConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One long shared run of 1 MiB: numbers ten to a line, every one of them 1 to 49, the last line
// ending in "各10", so every number of the answer is a bet of 10.00 carrying the run's text.
std::string one_long_shared_run() {
  constexpr std::size_t BYTES = 1 << 20;
  std::string text;
  text.reserve(BYTES);
  int number = 0;
  while (text.size() + 31 <= BYTES - 5) {
    for (int i = 0; i < 10; ++i) {
      text += fmt::format("{:02}", number % 49 + 1);
      text += i == 9 ? '\n' : ' ';
      ++number;
    }
  }
  text.pop_back();
  return text + "各10";
}

// The recognition of that answer through the table, the proxy answering it at once: its reply's
// size, and the peak memory of the process. Run it alone (--benchmark_filter) for a clean peak.
void BM_RunOcrOfOneLongSharedRun(benchmark::State& state) {
  static LoopbackRecognition env(one_long_shared_run());
  if (!env.saved) state.SkipWithError("settings");
  reset_peak_memory();
  testing::Reply last;
  for (auto _ : state) {
    auto reply = env.run(state);
    if (!reply.ok) state.SkipWithError("recognition failed");
    state.PauseTiming();
    last = std::move(reply);
    state.ResumeTiming();
  }
  state.counters["VmHWM_MiB"] = peak_memory_mib();
  state.counters["reply_bytes"] = static_cast<double>(last.json.size());
  std::size_t items = 0;
  for (std::size_t at = last.json.find("{\"number\":"); at != std::string::npos;
       at = last.json.find("{\"number\":", at + 1)) {
    ++items;
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_RunOcrOfOneLongSharedRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The reference: the plain reading of the same answer into its items.
void BM_SlipReadingOfOneLongSharedRun(benchmark::State& state) {
  const std::string text = one_long_shared_run();
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  reset_peak_memory();
  std::size_t items = 0;
  for (auto _ : state) {
    auto read = ocr::read_ticket_text(text, mapping.mapping());
    items = read.bets.size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["VmHWM_MiB"] = peak_memory_mib();
}
BENCHMARK(BM_SlipReadingOfOneLongSharedRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--first-call-probe") return first_call_probe(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
