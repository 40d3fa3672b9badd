// Fuzz target for the zodiac line parser, which reads text that came back from a remote
// recognition service. Built as a libFuzzer target when KESTROVA_LIBFUZZER is defined (a
// compiler with -fsanitize=fuzzer); otherwise its own main() replays the seeds and a bounded,
// deterministic stream of mutations of them, so CTest runs it under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "infra/ocr/zodiac_parser.hpp"
#include "replay.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("zodiac parser", what, input);
}

// Every item is a whole segment of the input with a bounded amount.
void check(std::string_view input) {
  auto items = kestrova::ocr::parse_zodiac_text(input);
  std::size_t from = 0;
  for (const auto& item : items) {
    if (item.amount.value() > kestrova::money::MAX_AMOUNT.value()) broken("amount above the maximum", input);
    if (item.amount.value().is_negative()) broken("negative amount", input);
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
      "鼠 100",        "鼠10元\n牛 20",      "100元 虎",          "龙、蛇；马|羊｜猴",
      "鸡 1,000.50",   "狗 -5",               "猪 1e3",            "兔 99999999.99",
      "兔 100000000",  "鼠鼠 10",             "ｎｉｕ　５０",      "\xe9\xbc",
      "牛\r\n\r\n虎 3", "马 0.001",            "羊\xef\xbc\x95\xef\xbc\x90", "",
  };
  // Byte flips, insertions of interesting bytes and splices of two seeds.
  const std::string alphabet = "0123456789.,-+e元 \t\r\n;|、；鼠牛虎\xef\xbd\x9c\xc2\xa0\xe3\x80\x80";
  const std::size_t inputs = kestrova::fuzz::replay_mutations(seeds, 20261216, alphabet, 100000, check);
  std::printf("zodiac parser fuzz replay: %zu inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
