// Reading JSON from outside with the nesting bound (core/json_reader): a text of nothing but
// brackets, 1 to 16 MiB, refused by `parse` and by `check`, beside the reading of a flat text of
// the same size (one long string, as a screenshot's payload is) by the same calls and the
// unbounded reader on 1 MiB of brackets (as every reader was); and the
// harness's check of a 10 MiB screenshot's payload without a tree beside the tree it used to build.
//   json_reader_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/json_reader.hpp"

namespace {

using namespace kestrova;

std::string brackets(std::size_t bytes) { return std::string(bytes, '['); }
std::string flat(std::size_t bytes) { return "[\"" + std::string(bytes - 4, 'A') + "\"]"; }

std::string screenshot_payload() {
  return R"({"sessionId":"6f1c2b9e-4d1a-4c3e-9a7b-2f0e8d5c1a3b","imageBase64":")" + std::string(13981016, 'A') +
         R"(","imageMime":"image/png"})";
}

void BM_ParseBrackets(benchmark::State& state) {
  const std::string text = brackets(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(json_reader::parse(text));
      state.SkipWithError("accepted");
    } catch (const nlohmann::json::parse_error& e) {
      benchmark::DoNotOptimize(e.byte);
    }
  }
}
BENCHMARK(BM_ParseBrackets)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// The reader without the bound, as the readers were: a tree as deep as the text is long.
void BM_UnboundedParseBrackets(benchmark::State& state) {
  const std::string text = brackets(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(nlohmann::json::parse(text));
    } catch (const nlohmann::json::parse_error& e) {
      benchmark::DoNotOptimize(e.byte);
    }
  }
}
BENCHMARK(BM_UnboundedParseBrackets)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ParseFlatText(benchmark::State& state) {
  const std::string text = flat(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json_reader::parse(text));
}
BENCHMARK(BM_ParseFlatText)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_CheckBrackets(benchmark::State& state) {
  const std::string text = brackets(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (json_reader::check(text)) state.SkipWithError("accepted");
  }
}
BENCHMARK(BM_CheckBrackets)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_CheckFlatText(benchmark::State& state) {
  const std::string text = flat(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!json_reader::check(text)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_CheckFlatText)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// What the harness does now with a screenshot's payload before the command runs.
void BM_CheckScreenshotPayload(benchmark::State& state) {
  const std::string text = screenshot_payload();
  for (auto _ : state) {
    if (!json_reader::check(text)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_CheckScreenshotPayload)->Unit(benchmark::kMillisecond);

// What it did before: the payload's whole tree, only to know it is JSON.
void BM_TreeOfScreenshotPayload(benchmark::State& state) {
  const std::string text = screenshot_payload();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_TreeOfScreenshotPayload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
