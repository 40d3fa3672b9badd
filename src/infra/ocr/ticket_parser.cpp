#include "infra/ocr/ticket_parser.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "infra/ocr/slip_changes.hpp"
#include "infra/ocr/slip_copy.hpp"
#include "infra/ocr/slip_forms.hpp"
#include "infra/ocr/slip_reading.hpp"
#include "infra/ocr/slip_runs.hpp"
#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/slip_words.hpp"

namespace kestrova::ocr {
namespace {

// The whole text a bet was read from, up to 512 bytes; beyond, its start and "…".
constexpr std::size_t MAX_RAW_BYTES = 512;
// The items after the first of one group (the numbers of one run, of one sign) carry its text
// when it is this short, else its first bytes and "…": a run of a million numbers must not
// carry a million copies of its text.
constexpr std::size_t FOLLOW_UP_RAW_BYTES = 32;

// The bytes of `text` kept when it is cut to `max` bytes: whole characters only; "…" follows
// them when they are not all of it.
std::string_view kept_of(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  return text.substr(0, cut);
}

std::string cut_text(std::string_view text, std::size_t max) {
  const std::string_view kept = kept_of(text, max);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

}  // namespace

std::string_view keep_raw(TicketReading& out, std::string_view raw) {
  const std::string_view kept = kept_of(raw, MAX_RAW_BYTES);
  return out.texts.keep(kept, kept.size() != raw.size());
}

void give_raw(TicketReading& out, std::size_t first, std::string_view raw) {
  if (first >= out.bets.size()) return;
  out.groups[out.bets[first].group].raw = keep_raw(out, raw);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a leading "d,d,d,d,d," (five fields of ASCII digits, each with its comma) when
// one of the fields is above 49; zero otherwise. Bet numbers never exceed 49, so such a prefix
// cannot be the start of a bet line.
std::size_t coordinate_prefix_length(std::string_view line) {
  std::size_t pos = 0;
  bool above_bet_range = false;
  for (int field = 0; field < 5; ++field) {
    const std::size_t start = pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    if (pos == start || pos >= line.size() || line[pos] != ',') return 0;
    std::string_view digits = line.substr(start, pos - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 2 || (digits.size() == 2 && digits > "49")) above_bet_range = true;
    ++pos;  // the comma
  }
  return above_bet_range ? pos : 0;
}

}  // namespace

std::vector<std::string_view> recognized_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string normalize_recognized_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    line.remove_prefix(coordinate_prefix_length(line));
    out.append(line);
  });
  return out;
}

std::vector<std::string> merge_ticket_lines(std::string_view normalized_text) {
  std::vector<std::string> merged;
  auto each = [&](std::string_view line, const SlipTokens&, bool, std::uint32_t, std::uint32_t) { merged.emplace_back(line); };
  Merger<decltype(each)> merger(each, normalized_text);
  for_each_line(normalized_text, [&](std::string_view line) { merger.push(line); });
  merger.flush();
  return merged;
}

std::vector<SlipExamples> slip_examples() {
  std::vector<SlipExamples> rows;
  for (auto stage : {slip_word_examples, slip_form_examples, slip_run_examples, slip_change_examples, slip_copy_examples}) {
    for (const SlipExamples& row : stage()) rows.push_back(row);
  }
  return rows;
}

std::string TicketReading::follow_up_raw(std::string_view group_raw) { return cut_text(group_raw, FOLLOW_UP_RAW_BYTES); }

std::string_view TicketReading::Texts::keep(std::string_view text, bool cut) {
  constexpr std::string_view ELLIPSIS = "…";
  const std::size_t size = text.size() + (cut ? ELLIPSIS.size() : 0);
  if (size == 0) return {};
  if (size > m_left) {
    const std::size_t block = std::max(size, BLOCK_BYTES);
    m_blocks.push_back(std::make_shared_for_overwrite<char[]>(block));
    m_next = m_blocks.back().get();
    m_left = block;
  }
  char* const begin = m_next;
  char* end = std::copy(text.begin(), text.end(), begin);
  if (cut) end = std::copy(ELLIPSIS.begin(), ELLIPSIS.end(), end);
  m_next = end;
  m_left -= size;
  return {begin, size};
}

namespace {

std::vector<ParsedBetItem> items_of(const TicketReading& reading) {
  std::vector<ParsedBetItem> items;
  items.reserve(reading.bets.size());
  reading.for_each_bet(
      [&](const TicketReading::Bet& bet, const TicketReading::Group& group, float confidence, std::string_view raw) {
        items.push_back(ParsedBetItem{bet.number, group.amount, std::string(raw), confidence});
      });
  return items;
}

}  // namespace

TicketReading read_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  TicketReading reading;
  const std::string normalized = normalize_recognized_text(text);
  read_copy(normalized, mapping, reading);
  return reading;
}

std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping) {
  return items_of(read_ticket_text(text, mapping));
}

}  // namespace kestrova::ocr