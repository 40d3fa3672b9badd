// Runs over lines and the joins of the OCR: which lines a slip broke a run of numbers over,
// merged back into one ("01 02 03" / "04 05" / "06各10"), and an amount the OCR ran into the
// next bet's number ("各200017号 40"), cut in two before the line is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {

// Two lines the OCR ran into one leave an amount run into the next bet's number: "各200017号 40"
// ("各2000" and "17号 40"), "12=5013=20", "兔20027~31各5". Digits after an amount's mark (各, a
// sign, 号, "=", "/", a currency sign) and right before a number's (号, "=", "/", a range) are
// cut into the amount and the number, the number taking two digits where they make one (one
// when the two begin with 0 after a one-digit amount: "各205号" is 20 and 5). Returns the tokens
// to read: `tokens.tokens` when nothing is cut, else `split`; `glued` holds each cut's second
// half.
[[nodiscard]] const std::vector<Token>& split_glued(const SlipTokens& tokens, std::vector<Token>& split,
                                                 std::vector<std::size_t>& glued);

enum class LineShape : std::uint8_t { Empty, Timestamp, Numbers, Closing, Amount, Other };

struct ShapedLine {
  LineShape shape = LineShape::Other;
  std::size_t numbers = 0;
  bool bare = true;  // the numbers are parted by blanks, or one "/" or "-", only
  bool second_zero = false;  // the second number is written with a leading zero ("01 02"): no amount
};

// What a line is to the merging: numbers 1 to 49 alone (a run goes on), the line that closes a
// run (numbers, if any, then the each-word), a time of day alone, an amount alone with its unit
// or currency sign ("80元"), or any other line.
[[nodiscard]] ShapedLine shape_of(const SlipTokens& tokens);

// What parts the first two numbers of a line, as written: " ", "  ", "、", "/"; empty when there
// are not two.
[[nodiscard]] std::string_view first_separator(std::string_view line);

// Merges lines as they come: a line on its own, or the lines of a run of numbers joined by line
// feeds, the closing one last (then its line feeds join the run; in a run that no line closes
// they part its lines). Calls `each(text, tokens, doubtful, first, last)` with every merged line
// and the numbers of the lines it holds (as the caller gave them); a run whose first line is two
// numbers alone ("12 30" before "01 02各10") is doubtful: that line may be a bet of its own. A
// number alone above an amount alone ("26号" / "80元") is one bet, doubtful.
template <class Each>
class Merger {
 public:
  // `text`: the whole text the lines are cut from, whose end bounds what a carry can take.
  Merger(Each& each, std::string_view text) : m_each(each), m_text(text) {}

  void push(std::string_view untrimmed, std::uint32_t number = 0) {
    const std::string_view line = text::trim(untrimmed);
    push(line, tokenize_slip_line(line, false), number);
  }

  // A trimmed line and its tokens, its line feeds parted, and the line's number.
  void push(std::string_view line, const SlipTokens& tokens, std::uint32_t number = 0) {
    const ShapedLine shaped = shape_of(tokens);
    if (shaped.shape == LineShape::Empty || shaped.shape == LineShape::Timestamp) {
      flush();
      return;
    }
    if (shaped.shape == LineShape::Amount && !m_carry.empty() && m_carry_numbers == 1 && m_carry.find('\n') == std::string::npos) {
      m_carry.append("\n").append(line);
      m_last = number;
      m_each(std::string_view(m_carry), tokenize_slip_line(m_carry, true), true, m_first, m_last);
      m_carry.clear();
      return;
    }
    if (m_doubtful && !m_carry.empty() && m_carry.find('\n') == std::string::npos &&
        (shaped.shape == LineShape::Numbers || shaped.shape == LineShape::Closing)) {
      if (shaped.numbers >= 2 && first_separator(m_carry) != first_separator(line)) {
        // Two numbers alone above numbers parted otherwise ("45 10" above "2、10、20各10") are a
        // bet of their own: a wrapped run keeps its marks from line to line.
        flush();
      } else if (shaped.numbers < 2) {
        // Below them a number alone, or the each-word and amount alone ("13 39" above "各30"):
        // no run of its own that the two could stand beside as a bet.
        m_doubtful = false;
      }
    }
    if (!m_carry.empty()) {
      if (shaped.shape == LineShape::Numbers || shaped.shape == LineShape::Closing) {
        // Past 64 KiB the carry takes room for the rest of the text at once, rather than growing
        // by copying itself into one twice its size again and again, each copy into memory never
        // touched before.
        const std::size_t size = m_carry.size() + 1 + line.size();
        if (size > m_carry.capacity() && size > CARRY_GROWS_BY_COPYING) m_carry.reserve(std::max(size, m_carry_bound));
        m_carry.append("\n").append(line);
        m_last = number;
        m_carry_numbers += shaped.numbers;
        if (shaped.shape == LineShape::Closing) flush(true);
        return;
      }
      flush();
    }
    if (shaped.shape == LineShape::Numbers) {
      m_carry = line;
      m_first = m_last = number;
      m_carry_numbers = shaped.numbers;
      m_doubtful = shaped.numbers == 2 && shaped.bare && !shaped.second_zero;
      // The lines are cut from the text: the carry can take at most what is left of it.
      const bool inside = line.data() >= m_text.data() && line.data() <= m_text.data() + m_text.size();
      m_carry_bound = inside ? static_cast<std::size_t>(m_text.data() + m_text.size() - line.data()) : line.size();
      return;
    }
    m_each(line, tokens, false, number, number);
  }

  void flush(bool closed = false) {
    if (m_carry.empty()) return;
    m_each(std::string_view(m_carry), tokenize_slip_line(m_carry, closed), closed && m_doubtful, m_first, m_last);
    m_carry.clear();
  }

 private:
  static constexpr std::size_t CARRY_GROWS_BY_COPYING = std::size_t{64} << 10;
  Each& m_each;
  std::string_view m_text;
  std::string m_carry;
  std::size_t m_carry_bound = 0;
  std::size_t m_carry_numbers = 0;
  std::uint32_t m_first = 0;  // the numbers of the carry's first and last lines
  std::uint32_t m_last = 0;
  bool m_doubtful = false;
};
// The table's examples: runs merged over lines, and amounts the OCR ran into the next number.
[[nodiscard]] std::vector<SlipExamples> slip_run_examples();

}  // namespace kestrova::ocr
