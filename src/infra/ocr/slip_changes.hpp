// A later line that changes or takes back a bet written earlier: the table of change forms
// (`CHANGE_FORMS` in slip_changes.cpp), each the words it is made of, what it does and its
// examples. The copy (slip_copy.cpp) finds the bet a change names and applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

struct Change {
  enum class Kind : std::uint8_t { None, Cancel, Amount, Adjust, Sign, Move };
  Kind kind = Kind::None;
  std::uint8_t number = 0;             // the bet it names, or 0
  std::vector<std::uint8_t> numbers;   // … or the bets it names, each the same way ("7 8改成各40")
  std::uint8_t to_number = 0;          // Move: the number the bet moves to, at its amount
  std::optional<zodiac::Zodiac> sign;  // … or the sign it names
  std::optional<zodiac::Zodiac> to;    // Sign: the sign it becomes
  money::Amount amount;                // Amount: the new amount; Adjust: what is added or taken
  bool minus = false;                  // Adjust: taken
  bool all = false;                    // Cancel: every bet of the writer's message above
  // Amount: the bet named by the amount it stands at ("刚才的30改成50"), the writer's latest at
  // it; `number` is the same figure when it can be a number too.
  std::optional<money::Amount> was;
  // Amount: written as a swap between two bare figures ("39换成49"), the bet may move to the second
  // as well: the operator looks at it.
  bool either = false;
  [[nodiscard]] bool names_a_bet() const { return number != 0 || !numbers.empty() || sign.has_value() || was.has_value(); }
};

// The change a line's tokens make, by the first form of the table they are wholly made of;
// Kind::None when they make none. Words that change nothing, marks and emoji around the words
// do not count; any other word makes the line no change.
[[nodiscard]] Change change_of(const SlipTokens& tokens);

// The table's examples, a row for each change form.
[[nodiscard]] std::vector<SlipExamples> slip_change_examples();

}  // namespace kestrova::ocr
