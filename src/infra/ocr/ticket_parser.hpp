// The text of a recognised bet slip, line by line: the coordinate prefix some engines put in
// front of a line removed, numbers that the slip broke over several lines merged back into one
// bet line ("01 02 03" / "04 05" / "06各10"), and every merged line read into number bets, with
// zodiac bets expanded through the session's mapping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/ocr/parser.hpp"

namespace kestrova::ocr {

// An example of a slip reader's rule and what the reading of it gives: "1 2@10.00" is 1 and 2 at
// 10.00, a sign stands for its numbers ("鼠@10.00"), "?" after an amount marks its items, several
// groups are parted by blanks, and empty is no bet.
struct SlipExample {
  std::string_view text;
  std::string_view gives;
};

// A row of one of the slip reader's tables (its words, its line forms, its runs over lines and
// the joins of the OCR, its changes, the lines of a copy) with its examples.
struct SlipExamples {
  std::string_view stage;
  std::string_view name;
  std::span<const SlipExample> examples;
};
// Every row of every table, stage by stage, each table's rows in their order.
[[nodiscard]] std::vector<SlipExamples> slip_examples();

// The lines of a text: cut at every line feed, a carriage return right before one dropped with
// it, no line after a final line feed.
[[nodiscard]] std::vector<std::string_view> recognized_lines(std::string_view text);

// Every line that begins with five comma-terminated digit fields, one of them above 49 (screen
// coordinates, as in "12,30,220,18,0,"), loses them; lines are joined by single line feeds. A
// bet line such as "1,2,3,4,5,6各10" keeps its numbers.
[[nodiscard]] std::string normalize_recognized_text(std::string_view text);

// Lines trimmed; empty lines and lone times of day ("12:30") dropped; a line of numbers 1 to 49
// only is carried on into the following number lines up to the one that closes the run with
// its each-word ("各", "每", …) and amount; words may follow the amount. A carry that no line
// closes is handed over with its lines parted, each read on its own.
[[nodiscard]] std::vector<std::string> merge_ticket_lines(std::string_view normalized_text);

// The bets of a text as the reader keeps them: a bet is a number, a confidence and its group
// (the numbers of one run, of one sign, or one single bet), and the group holds the amount and
// the text once. A sign run of a 4 MiB answer gives millions of bets; each holding its own
// amount, text and confidence would cost more than the reading itself.
struct TicketReading {
  struct Group {
    money::Amount amount;
    std::string_view raw;  // the group's text, cut to 512 bytes, in `texts`
  };
  // The groups' texts one after the other, in blocks that never move (so the groups' views
  // stay valid however the reading is moved or copied); a group's text of a few bytes costs a
  // few bytes, not a string of its own. Blocks of 4 KiB: larger ones, freed at the top of the
  // heap, make the allocator give the memory back and the next reading touch it anew.
  class Texts {
   public:
    Texts() = default;
    // A copy shares the blocks and keeps what it is given next in blocks of its own.
    Texts(const Texts& other) : m_blocks(other.m_blocks) {}
    Texts& operator=(const Texts& other) {
      m_blocks = other.m_blocks;
      m_next = nullptr;
      m_left = 0;
      return *this;
    }
    Texts(Texts&&) noexcept = default;
    Texts& operator=(Texts&&) noexcept = default;
    ~Texts() = default;

    // `text`, and "…" after it when `cut`, kept; the view of what is kept.
    std::string_view keep(std::string_view text, bool cut);

   private:
    static constexpr std::size_t BLOCK_BYTES = std::size_t{4} << 10;
    std::vector<std::shared_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
  };
  struct Bet {
    std::uint32_t group = 0;
    std::uint16_t confidence = 0;  // in `confidences`
    std::uint8_t number = 0;
    bool first = false;  // the first bet of its group carries the whole raw, the others a short cut
  };
  std::vector<Group> groups;
  Texts texts;
  std::vector<Bet> bets;  // in the order of the text
  // Every confidence a bet takes, once: the reader's steps give a few hundred at the most.
  std::vector<float> confidences;
  // The lines (numbered from 1, as the answer parts them) that look like a bet and gave none:
  // the operator types them by hand.
  std::vector<std::uint32_t> unread;

  // Calls `each(bet, group, confidence, raw)` for every bet in order. The raw is the group's
  // text, or for the bets after the first its first 32 bytes and "…" when it is longer, cut once
  // per group.
  template <class Each>
  void for_each_bet(Each&& each) const {
    std::optional<std::uint32_t> cut_group;
    std::string cut;
    for (const Bet& bet : bets) {
      const Group& group = groups[bet.group];
      const float confidence = confidences[bet.confidence];
      if (bet.first) {
        each(bet, group, confidence, std::string_view(group.raw));
        continue;
      }
      if (cut_group != bet.group) {
        cut_group = bet.group;
        cut = follow_up_raw(group.raw);
      }
      each(bet, group, confidence, std::string_view(cut));
    }
  }

  // A group's text as the bets after its first carry it.
  [[nodiscard]] static std::string follow_up_raw(std::string_view group_raw);
};

// The whole way from the engine's text to number bets, in the order of the text; a line with
// "改成" or "改为" replaces the bets on the same numbers of the line before.
[[nodiscard]] TicketReading read_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping);

// read_ticket_text with every bet as an item of its own.
[[nodiscard]] std::vector<ParsedBetItem> parse_ticket_text(std::string_view text, const zodiac::ZodiacMap& mapping);

}  // namespace kestrova::ocr
