// Cost of recognition on our side: the number parser and the whole slip reading on 200 lines
// of chat text; the slip reading of answers from 8 KiB to the 4 MiB cap, whose time per byte
// must not grow with the size; reading a 1 MiB screenshot's base64 and building its request
// alone; and cmd_run_ocr for a 1 MiB screenshot through the command table against a proxy on
// this machine that answers at once, beside its reference, a bare post of the same body to the
// same proxy. Compare the pair as medians of interleaved repetitions:
//   ocr_bench --benchmark_filter='RunOcr|BarePost' --benchmark_repetitions=9
//             --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/recognition.hpp"
#include "infra/db/connection.hpp"
#include "infra/ocr/base64.hpp"
#include "infra/ocr/cloud/engine.hpp"
#include "infra/ocr/parser.hpp"
#include "infra/ocr/ticket_parser.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/raw_http_server.hpp"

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

void BM_NumberParserOn200Lines(benchmark::State& state) {
  const std::string text = chat_text();
  for (auto _ : state) benchmark::DoNotOptimize(ocr::parse_bet_lines(text));
}
BENCHMARK(BM_NumberParserOn200Lines)->Unit(benchmark::kMillisecond);

void BM_SlipReadingOn200Lines(benchmark::State& state) {
  const std::string text = chat_text();
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  for (auto _ : state) benchmark::DoNotOptimize(ocr::parse_ticket_text(text, mapping.mapping()));
}
BENCHMARK(BM_SlipReadingOn200Lines)->Unit(benchmark::kMillisecond);

// An answer of `bytes` bytes (rounded down to whole lines) made of `line` repeated.
std::string repeated(std::string_view line, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + line.size() <= bytes) text.append(line);
  return text;
}

// The shapes of a large answer: many short number lines that all merge into one carry, chat
// lines of every form, and one line of numbers that share a single amount at its end.
std::string large_answer(int shape, std::size_t bytes) {
  switch (shape) {
    case 0: return repeated("1 1\n", bytes);
    case 1: return repeated(chat_text(), bytes);
    default: return repeated("01 02 ", bytes - 4) + "03各5";
  }
}

// Time per byte stays flat from 8 KiB to 4 MiB when the reading is linear in the answer's size.
void BM_SlipReadingBySize(benchmark::State& state) {
  const std::string text = large_answer(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  for (auto _ : state) benchmark::DoNotOptimize(ocr::parse_ticket_text(text, mapping.mapping()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SlipReadingBySize)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1, 2}, {8 << 10, 64 << 10, 1 << 20, 4 << 20}})
    ->Unit(benchmark::kMillisecond);

// The preview's JSON for the items read from an answer of "1 1" lines (one item per line), to
// set beside the reading of the same answer above.
void BM_PreviewReplyBySize(benchmark::State& state) {
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  ocr::OcrRunResult result;
  for (ocr::ParsedBetItem& item : ocr::parse_ticket_text(large_answer(0, static_cast<std::size_t>(state.range(0))),
                                                         mapping.mapping())) {
    result.items.push_back(ocr::OcrItem{item.number, item.amount, item.confidence, std::move(item.raw)});
  }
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

// One proxy engine on this machine that answers at once, and a database whose settings send the
// recognition there; shared by the command and its reference, so both reach the same peer.
struct LoopbackRecognition {
  LoopbackRecognition()
      : reply(nlohmann::json{{"choices", {{{"message", {{"content", chat_text()}}}}}}}.dump()),
        proxy(
            [this](int socket, const std::string& request) {
              if (first_body.empty()) first_body = testing::RawHttpServer::body_of(request);
              testing::RawHttpServer::send_all(socket, testing::RawHttpServer::response(200, reply));
            },
            false) {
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

  std::string reply;
  std::string first_body;  // the request body the command sent, for the reference to send again
  testing::RawHttpServer proxy;
  testing::CommandFixture fixture;
  std::shared_ptr<cloud::NetworkHttpClient> client;
  bool saved = false;
  std::string payload;
};

LoopbackRecognition& loopback() {
  static LoopbackRecognition shared;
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

// cmd_run_ocr as the window hands it over: the page's payload text, read, checked and sent by
// the command table; the reply is the preview of 200 chat lines.
void BM_RunOcrThroughTheTable(benchmark::State& state) {
  LoopbackRecognition& env = loopback();
  if (!env.saved) state.SkipWithError("settings");
  for (auto _ : state) {
    // The window builds the payload's text with its spare bytes and hands it over; that copy
    // is the hand-over's, not the command's.
    state.PauseTiming();
    std::string payload;
    payload.reserve(env.payload.size() + shell::PAYLOAD_PADDING);
    payload = env.payload;
    state.ResumeTiming();
    auto reply = env.fixture.call("cmd_run_ocr", std::move(payload));
    if (!reply.ok) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RunOcrThroughTheTable)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The reference: the request body cmd_run_ocr sent, posted again as it is to the same proxy
// through the same transport, the reply taken whole and not read.
void BM_BarePostOfItsBody(benchmark::State& state) {
  LoopbackRecognition& env = loopback();
  if (env.first_body.empty()) (void)env.fixture.call("cmd_run_ocr", env.payload);
  const std::string url = env.proxy.url("/v1/chat/completions");
  for (auto _ : state) {
    auto response = env.client->post_json(
        url, {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}}, env.first_body,
        cloud::ENGINE_TIMEOUT);
    if (!response || response->status != 200) state.SkipWithError("post failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_BarePostOfItsBody)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
