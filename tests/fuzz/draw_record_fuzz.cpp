// Fuzz target for the reader of draw-source replies: any body a remote service sends goes
// through JSON decoding, record choice and the open-code rules. Built as a libFuzzer target
// when KESTROVA_LIBFUZZER is defined; otherwise its own main() replays the seeds and a bounded,
// deterministic stream of mutations of them, so CTest runs it under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "infra/lottery/parser.hpp"
#include "replay.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("draw reader", what, input);
}

// A draw read from a body has a special number 1 to 49 and trimmed, non-blank fields.
void check(std::string_view input) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(input);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  const nlohmann::json* record = kestrova::lottery::pick_draw_record(body);
  if (record == nullptr) return;
  if (!kestrova::lottery::is_usable_draw_record(*record)) broken("picked a record that is not usable", input);
  const auto draw = kestrova::lottery::parse_draw_record(*record, "fuzz");
  if (!draw) {
    (void)kestrova::lottery::draw_parse_error_text(draw.error());
    return;
  }
  if (draw->special_number < 1 || draw->special_number > 49) broken("special number out of range", input);
  for (const std::string* field : {&draw->expect, &draw->open_code, &draw->open_time}) {
    if (field->empty() || kestrova::text::trim(*field).size() != field->size()) broken("field not trimmed", input);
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
      R"({"data":[{"expect":"2026110","openTime":"2026-04-20 21:30:30","openCode":"04,05,06,11,21,27+16"}]})",
      R"([{"expect":"a","openTime":"t"},{"expect":"b","openTime":"t","openCode":" 1, 2 ,3,4,5,6, 49 "}])",
      R"({"expect":"x","openTime":"y","openCode":"+1,+2,+3,+4,+5,+6,+7"})",
      R"({"expect":"x","openTime":"y","openCode":"1,2,3,4,5,6+50"})",
      R"({"data":{"k":1},"expect":"\u3000x","openTime":"y","openCode":"1,,3"})",
      R"("2026110")",
      "[]",
      "{}",
  };
  for (const auto& seed : seeds) check(seed);

  std::mt19937 random(20260420);
  const std::string alphabet = "0123456789,+-\" {}[]:\\u3000\t\n\xe3\x80\x80\xef\xbc\x93";
  int inputs = static_cast<int>(seeds.size());
  for (int round = 0; round < 50000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 3) {
        case 0:
          if (!text.empty()) text[random() % text.size()] = alphabet[random() % alphabet.size()];
          break;
        case 1: text.insert(text.empty() ? 0 : random() % text.size(), 1, alphabet[random() % alphabet.size()]); break;
        default:
          if (!text.empty()) text.erase(random() % text.size(), 1 + random() % 3);
          break;
      }
    }
    check(text);
    ++inputs;
  }
  std::printf("draw reader fuzz replay: %d inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
