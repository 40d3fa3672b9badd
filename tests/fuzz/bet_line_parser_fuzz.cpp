// Fuzz target for the number bet-line parser, which reads text that came back from a remote
// recognition service. Built as a libFuzzer target when KESTROVA_LIBFUZZER is defined (a
// compiler with -fsanitize=fuzzer); otherwise its own main() replays the seeds and a bounded,
// deterministic stream of mutations of them, so CTest runs it under the sanitizers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "infra/ocr/parser.hpp"
#include "replay.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("bet-line parser", what, input);
}

// Every item is a bet number with a bounded amount and a confidence in [0, 1], read from a
// whole segment of the input, in order.
void check(std::string_view input) {
  auto items = kestrova::ocr::parse_bet_lines(input);
  std::size_t from = 0;
  for (const auto& item : items) {
    if (item.number < 1 || item.number > 49) broken("number outside 1..49", input);
    if (item.amount.value() > kestrova::money::MAX_AMOUNT.value()) broken("amount above the maximum", input);
    if (item.amount.value().is_negative()) broken("negative amount", input);
    if (!std::isfinite(item.confidence) || item.confidence < 0.0F || item.confidence > 1.0F) {
      broken("confidence outside [0, 1]", input);
    }
    auto at = input.find(item.raw, from);
    if (item.raw.empty() || at == std::string_view::npos) broken("raw is not a segment of the input, in order", input);
    from = at + item.raw.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef KESTROVA_LIBFUZZER
int main() {
  const std::vector<std::string> seeds = {
      "12 50",          "12号50元\n13 20",    "50元 12",          "l2 5O；5OO元 12",
      "12 1,000.50",    "12 -50",              "12 1e3",            "49 99999999.99",
      "12 100000000",   "０７　５０元",        "¥50元 12",          "\xe9\xbc",
      "12 50 张三\r\n", "7 7.00|12 12",        "1,2,3,4,5,6各10",   "",
  };
  // Byte flips, insertions of interesting bytes and splices of two seeds.
  const std::string alphabet = "0123456789.,-+eIlOoSZB元号¥$ \t\r\n;|、；\xef\xbd\x9c\xc2\xa0\xe3\x80\x80";
  const std::size_t inputs = kestrova::fuzz::replay_mutations(seeds, 20261217, alphabet, 100000, check);
  std::printf("bet-line parser fuzz replay: %zu inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
