// Fuzz target for the whole reading of a recognised slip: the coordinate prefix, the merging of
// number lines and the shared-amount groups, through a complete zodiac mapping. Built as a
// libFuzzer target when KESTROVA_LIBFUZZER is defined; otherwise its own main() replays the
// seeds and a bounded, deterministic stream of mutations of them under the sanitizers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "core/text.hpp"
#include "core/zodiac.hpp"
#include "infra/ocr/ticket_parser.hpp"
#include "replay.hpp"

namespace {

const kestrova::zodiac::ZodiacMapping& mapping() {
  static const auto horse_year = kestrova::zodiac::generate_by_rule(kestrova::zodiac::Zodiac::Horse);
  return horse_year;
}

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("slip parser", what, input);
}

// Every item is a bet number with a bounded amount and a confidence in [0, 1], and names a
// source text that the reply can carry as it is; the unread lines are lines of the answer, each
// once, in order.
void check(std::string_view input) {
  const kestrova::ocr::TicketReading reading = kestrova::ocr::read_ticket_text(input, mapping().mapping());
  const std::size_t lines = kestrova::ocr::recognized_lines(input).size();
  std::uint32_t previous = 0;
  for (const std::uint32_t line : reading.unread) {
    if (line <= previous || line > lines) broken("unread line out of order or outside the answer", input);
    previous = line;
  }
  std::vector<kestrova::ocr::ParsedBetItem> items;
  reading.for_each_bet([&](const auto& bet, const auto& group, float confidence, std::string_view raw) {
    items.push_back(kestrova::ocr::ParsedBetItem{bet.number, group.amount, std::string(raw), confidence});
  });
  for (const auto& item : items) {
    if (item.number < 1 || item.number > 49) broken("number outside 1..49", input);
    if (item.amount.value() > kestrova::money::MAX_AMOUNT.value()) broken("amount above the maximum", input);
    if (item.amount.value().is_negative()) broken("negative amount", input);
    if (!std::isfinite(item.confidence) || item.confidence < 0.0F || item.confidence > 1.0F) {
      broken("confidence outside [0, 1]", input);
    }
    if (item.raw.empty()) broken("empty raw", input);
    if (kestrova::text::first_invalid_utf8(item.raw) != std::string::npos) broken("raw is not UTF-8", input);
    // The raw is cut from the answer as received (a long one shortened with "…", to 512 bytes on
    // a group's first item and to 32 on the items after it); a run merged from several lines
    // holds them trimmed, one per line.
    std::string_view raw = item.raw;
    if (raw.size() > 512 + 3) broken("raw longer than its cut", input);
    if (raw.ends_with("…") && input.find(raw) == std::string_view::npos) raw.remove_suffix(std::string_view("…").size());
    for (std::size_t start = 0; start <= raw.size();) {
      const std::size_t feed = std::min(raw.find('\n', start), raw.size());
      if (input.find(raw.substr(start, feed - start)) == std::string_view::npos) {
        broken("raw is not a piece of the answer", input);
      }
      start = feed + 1;
    }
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
      "01 02 03\n04 05\n06各10\n12:30\n鼠、牛各10",
      "12,30,220,18,0,01 02各¥10元",
      "1,2,3,4,5,6各10",
      "01 02\n鼠各5\n\n03各5元 共计15",
      "张三：01/02各5 谢谢",
      "12 50\n马 ¥20\r\n50元 7",
      "小王 18:20\n26号\n80元\n龍20 二十五号八十块\n🐲20\n小王 18:20\n26号\n确认一下：12号50「阿B：12号50」\n全部取消",
      "鼠牛虎各100",
      "１２:３０\n\xff\xfe 01 02各3",
      "12 50\n01 02每1,000\n鼠、牛每1e3",
      "01 02各10.555 谢谢\n01 02\v\v各\v¥\v5元",
      "01 02各366．58\n01 02 03\n04 05各￥10 张三\n01 02各1 000",
      "鼠牛各5 01 02各10；马10 羊20|狗 20 01 02各10\n07各20",
      "1. 12 13各10 共2注20元\n① 鼠 80\n(1) 马10个 特羊20\n1号、2号、3号各10元 1~5各10",
      "12 50（取消）\n撤销 12 50\n12 50\n改成 12 30\n12 1万\n兔1,500 狗100\n12-17 09:15 12点50",
      "王五 09:31 12 50，13 20\n张三：马10\n2026年12月16日 ０１ ０２各１０元",
      "\xef\xbc\x91\xcc\x81 02各5 ⑴ 02各5 ㎏各5 01\xe2\x80\x8b" "02各5",
      "",
  };
  // Byte flips, insertions of interesting bytes and splices of two seeds.
  const std::string alphabet = "0123456789.,/-各每共计元¥ \t\v\r\n:：、，鼠牛马\xc2\xa0．￥０月日年~到号注万w()①OlS";
  // Splices start a new line, as a slip's lines do.
  const auto splice = [](std::string& text, std::mt19937& random, const std::vector<std::string>& all) {
    text += "\n" + all[random() % all.size()];
  };
  const std::size_t inputs = kestrova::fuzz::replay_mutations(seeds, 20261218, alphabet, 50000, check, splice);
  std::printf("slip parser fuzz replay: %zu inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
