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

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "zodiac parser invariant broken: %s\ninput (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fputc('\n', stderr);
  std::abort();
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
  for (const auto& seed : seeds) check(seed);

  // Byte flips, insertions of interesting bytes and splices of two seeds.
  std::mt19937 random(20261216);
  const std::string alphabet = "0123456789.,-+e元 \t\r\n;|、；鼠牛虎\xef\xbd\x9c\xc2\xa0\xe3\x80\x80";
  for (int round = 0; round < 100000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:
          if (!text.empty()) text[random() % text.size()] = static_cast<char>(random() % 256);
          break;
        case 1: text.insert(text.empty() ? 0 : random() % text.size(), 1, alphabet[random() % alphabet.size()]); break;
        case 2:
          if (!text.empty()) text.erase(random() % text.size(), 1 + random() % 3);
          break;
        default: text += seeds[random() % seeds.size()]; break;
      }
    }
    check(text);
  }
  std::puts("zodiac parser fuzz replay: 100016 inputs, no invariant broken");
  return 0;
}
#endif
