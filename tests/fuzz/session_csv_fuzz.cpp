// Fuzz target for the session-file reader, which reads files the user picks. Built as a
// libFuzzer target when KESTROVA_LIBFUZZER is defined; otherwise its own main() replays the
// seeds and a bounded, deterministic stream of mutations of them under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv/format.hpp"
#include "replay.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("session file reader", what, input);
}

// A read file holds only numbers 1 to 49 with amounts in range; every row either counted or
// warned about, at most the capped number of warnings listed; a failure is one of the two that
// stop a file.
void check(std::string_view input) {
  auto parsed = kestrova::csv::parse_session_csv(input);
  if (!parsed) {
    if (parsed.error().kind != kestrova::csv::CsvErrorKind::Parse) broken("failure other than a parse error", input);
    return;
  }
  for (const auto& [number, amount] : parsed->rows) {
    if (number < 1 || number > 49) broken("number outside 1 to 49", input);
    if (amount > kestrova::money::MAX_AMOUNT) broken("amount above the maximum", input);
  }
  if (parsed->header.contains("schema_version")) broken("schema_version kept as a header value", input);
  if (parsed->warnings.listed.size() > kestrova::csv::MAX_LISTED_WARNINGS) broken("more warnings listed than the cap", input);
  if (parsed->warnings.omitted > 0 && parsed->warnings.listed.size() < kestrova::csv::MAX_LISTED_WARNINGS) {
    broken("a warning counted while the list had room", input);
  }
  // A value the round-trip rule admits is read back from its own header line unchanged.
  for (const auto& [key, value] : parsed->header) {
    if (!kestrova::csv::header_value_round_trips(value)) continue;
    auto again = kestrova::csv::parse_session_csv("# period_id=" + value + "\n");
    if (!again || again->header.at("period_id") != value) broken("an admitted header value read back changed", input);
  }
  // One warning at most for each line: a row read with extra fields is named once, not again.
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < input.size(); ++lines) {
    const std::size_t end = input.find('\n', pos);
    pos = end == std::string_view::npos ? input.size() : end + 1;
  }
  if (parsed->warnings.listed.size() + parsed->warnings.omitted > lines) broken("more warnings than lines", input);
  const auto numbers = kestrova::csv::collect_import_numbers(parsed->rows);
  if (numbers.size() > 49) broken("more than 49 numbers", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef KESTROVA_LIBFUZZER
int main() {
  const std::vector<std::string> seeds = {
      "\xEF\xBB\xBF# schema_version=2\n# rate=47\nnumber,amount,zodiac\n'01,0.00,马\n'07,100.00,鼠\n",
      "# schema_version=1\r\n# balance=1\r\n7,10\r\n",
      "\nnumber,amount,zodiac\n#note\n# note\n0,1\n50,1\n256,1\n",
      "''+007, 1.5 ,x\n49,99999999.99\n49,100000000\n",
      "'07,1,000.00,鼠\n'08,5.00,鼠,\n9,1,x,y,z\n",
      "# schema_version=abc\n",
      "# schema_version=4294967296\n",
      "ab\xFF\xE4\xB8",
      "# period_id=\xE3\x80\x80P 1\xC2\xA0\n# created_at=2026-12-16T20:50:00Z\n\n\n\n",
      "",
  };
  // Byte flips, insertions of interesting bytes and splices of two seeds.
  const std::string alphabet = "0123456789.,'+-#= \t\r\n\xEF\xBB\xBF鼠马";
  const std::size_t inputs = kestrova::fuzz::replay_mutations(seeds, 20261217, alphabet, 100000, check);
  std::printf("session file reader fuzz replay: %zu inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
