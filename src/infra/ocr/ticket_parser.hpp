// The text of a recognised bet slip, line by line: the coordinate prefix some engines put in
// front of a line removed, numbers that the slip broke over several lines merged back into one
// bet line ("01 02 03" / "04 05" / "06各10"), and every merged line read into number bets, with
// zodiac bets expanded through the session's mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/zodiac.hpp"
#include "infra/ocr/parser.hpp"

namespace kestrova::ocr {

// The lines of a text: cut at every line feed, a carriage return right before one dropped with
// it, no line after a final line feed.
[[nodiscard]] std::vector<std::string_view> recognized_lines(std::string_view text);

// Every line that begins with five comma-terminated digit fields, one of them above 49 (screen
// coordinates, as in "12,30,220,18,0,"), loses them; lines are joined by single line feeds. A
// bet line such as "1,2,3,4,5,6各10" keeps its numbers.
[[nodiscard]] std::string normalize_recognized_text(std::string_view text);

// Lines trimmed; empty lines and lone times of day ("12:30") dropped; a line of numbers only is
// carried on into the following number lines up to the one that names the amount with "各".
[[nodiscard]] std::vector<std::string> merge_ticket_lines(std::string_view normalized_text);

// The bets of one merged line: a run of numbers sharing one amount ("01 02 03各10"), else a run
// of signs sharing one ("鼠、牛各10"), else the line read by the number and zodiac parsers.
[[nodiscard]] std::vector<ParsedBetItem> parse_merged_line(std::string_view line, const zodiac::ZodiacMap& mapping);

// The whole way from the engine's text to number bets, in the order of the text.
[[nodiscard]] std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping);

}  // namespace kestrova::ocr
