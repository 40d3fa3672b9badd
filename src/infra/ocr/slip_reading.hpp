// What the stages of the slip reader share while they build a reading: the lines of a text, the
// texts the bets carry, and the confidence of a reading left in doubt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

// A confidence below the page's mark: the operator sees the item before anything is booked.
inline constexpr float MARKED_CONFIDENCE = 0.5F;

// Calls `each` with every line of the text as recognized_lines cuts it, without keeping them.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    each(text.substr(start, end - start));
    start = feed + 1;
  }
}

// `raw` cut to 512 bytes and kept in the reading's texts.
[[nodiscard]] std::string_view keep_raw(TicketReading& out, std::string_view raw);

// Bets out.bets[first..] are one group read from `raw`: the group keeps its 512-byte cut (the
// 32-byte cut of it is the same as that of the whole text).
void give_raw(TicketReading& out, std::size_t first, std::string_view raw);

}  // namespace kestrova::ocr
