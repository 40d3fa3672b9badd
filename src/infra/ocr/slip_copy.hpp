// The copy as the messages it holds: a writer's name with a time, a time alone, a name on a
// line of its own or before a colon begins a message; a quote is matched with the line it
// quotes and books nothing again, or books its bets marked; a later line's change finds the bet
// it names, the same writer's where the copy names writers; a line cut in its amount marks the
// bet above. Each line is read through the merging of runs and the line forms.
#pragma once

#include <string_view>
#include <vector>

#include "core/zodiac.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

// The bets of a copy (its coordinate prefixes removed) into `out`.
void read_copy(std::string_view normalized_text, const zodiac::ZodiacMap& mapping, TicketReading& out);

// The table's examples, a row for each kind of line of a copy.
[[nodiscard]] std::vector<SlipExamples> slip_copy_examples();

}  // namespace kestrova::ocr
