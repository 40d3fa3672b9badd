#include "infra/ocr/slip_copy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "infra/ocr/parser.hpp"
#include "infra/ocr/slip_changes.hpp"
#include "infra/ocr/slip_forms.hpp"
#include "infra/ocr/slip_reading.hpp"
#include "infra/ocr/slip_runs.hpp"
#include "infra/ocr/slip_tokens.hpp"
#include "infra/ocr/slip_words.hpp"

namespace kestrova::ocr {
namespace {

// How far back a later line looks for the bet it names, and a quote for the line it quotes.
constexpr std::size_t LOOK_BACK = 64;
constexpr std::size_t QUOTE_LOOK_BACK = 256;
// The most messages two screenshots' overlap under names without a time is looked for in: a
// screenful.
constexpr std::size_t OVERLAP_MESSAGES = 16;
// How much of a line a quote is compared with.
constexpr std::size_t QUOTED_BYTES = 512;
// The most bets a total is checked against: the last of them.
constexpr std::uint32_t TOTAL_BETS = 1024;

// A digit in either width ("2", "２", U+FF10 to U+FF19) first.
bool starts_with_digit(std::string_view text) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') return true;
  return text.size() >= 3 && text.starts_with("\xEF\xBC") && static_cast<unsigned char>(text[2]) >= 0x90 &&
         static_cast<unsigned char>(text[2]) <= 0x99;
}

// A time of day as a chat shows it: "18:20", "8:20", "下午6:20", "18：20", "１８：２０".
bool is_clock(std::string_view shown) {
  // Full-width forms (their first byte EF) read as the ASCII they stand for.
  const bool wide = shown.find('\xEF') != std::string_view::npos;
  const std::string plain = wide ? normalize_for_search(shown).text : std::string{};
  std::string_view text = wide ? std::string_view{plain} : shown;
  text.remove_prefix(word_prefix(text, WordUse::ClockWord));
  std::size_t colon = text.find(':');
  std::size_t colon_size = 1;
  if (colon == std::string_view::npos) {
    colon = text.find("：");
    colon_size = 3;
  }
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return false;
  const std::string_view hours = text.substr(0, colon);
  const std::string_view minutes = text.substr(colon + colon_size);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(hours) || minutes.size() != 2 || !digits(minutes)) return false;
  return (hours.size() == 1 ? hours[0] - '0' : (hours[0] - '0') * 10 + (hours[1] - '0')) <= 23 && minutes[0] <= '5';
}

// Whether a text is signs only, in any writing ("马", "鷄", "雞狗"), but not one sign said twice
// ("兔兔", a nickname).
bool is_signs(std::string_view text) {
  std::optional<zodiac::Zodiac> first;
  bool other = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::decode_utf8_at(text, pos);
    const auto sign = decoded ? zodiac::zodiac_from_code_point(simplified(decoded->code_point)) : std::nullopt;
    if (!sign) return false;
    if (!first) first = sign;
    other = other || sign != first;
    pos += decoded->length;
  }
  return first && (other || text.size() == 3);
}

// The length of a sign said twice that begins a line before words ("牛牛 共49900",
// "兔兔撤回了一条消息"): a nickname, not two bets; 0 where the line does not begin so, or where
// an amount or a sign follows it.
std::size_t nickname_before_words(std::string_view line) {
  std::optional<zodiac::Zodiac> first;
  std::size_t pos = 0;
  for (int k = 0; k < 2; ++k) {
    const auto decoded = text::decode_utf8_at(line, pos);
    const auto sign = decoded ? zodiac::zodiac_from_code_point(simplified(decoded->code_point)) : std::nullopt;
    if (!sign || (first && sign != first)) return 0;
    first = sign;
    pos += decoded->length;
  }
  const SlipTokens rest = tokenize_slip_line(text::trim(line.substr(pos)), false);
  if (rest.tokens.empty()) return 0;
  const TokenKind next = rest.tokens.front().kind;
  return next == TokenKind::Word || next == TokenKind::Total ? pos : 0;
}

// Whether a text can be a writer's name: short, no blank, no digit first, nothing of a bet in
// it, and not signs alone ("马:10", "鷄：20" and "雞狗：各20" are bets).
bool is_name(std::string_view text) {
  if (text.empty() || text.size() > 24 || starts_with_digit(text)) return false;
  if (text.find_first_of(" \t:=$,.~") != std::string_view::npos) return false;
  for (const std::string_view part : {"号", "號", "各", "每", "元", "块", "¥", "：", "，", "、", "特", "取消", "改", "回复", "引用", "「",
                                      "『", "【", "[", "@", "＠"}) {
    if (text.find(part) != std::string_view::npos) return false;
  }
  if (is_signs(text)) return false;
  // Words of a chat are no name ("已收", "好的" after a time), but its people are ("老板").
  if (known_words(text) && !is_word(text, WordUse::Person)) return false;
  return !is_word(text, WordUse::Label) && word_prefix(text, WordUse::Confirm) == 0;
}

// A sign said twice ("兔兔", "牛牛"), a nickname, where a list of signs names each once.
bool is_nickname(const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  return t.size() == 2 && t[0].kind == TokenKind::Sign && t[1].kind == TokenKind::Sign && !t[1].blank_before &&
         tokens.text_of(t[0]) == tokens.text_of(t[1]);
}

// A line of nothing but the blocks an OCR writes for what it could not read ("▒", "■ ■").
bool unreadable_alone(const SlipTokens& tokens) {
  if (tokens.tokens.empty()) return false;
  return std::all_of(tokens.tokens.begin(), tokens.tokens.end(), [&](const Token& token) {
    const std::string_view text = tokens.text_of(token);
    return token.kind == TokenKind::Punct &&
           (text == "▒" || text == "░" || text == "▓" || text == "█" || text == "■" || text == "□" || text == "\uFFFD");
  });
}

// An amount for each number ("各20", "每个10块"): a bet's, whatever talk stands around it.
bool has_each_amount(const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  for (std::size_t k = 0; k + 1 < t.size(); ++k) {
    if (t[k].kind == TokenKind::Each && t[k].mark != ALL_ABOVE && t[k + 1].kind == TokenKind::Number) return true;
  }
  return false;
}

// A name as its tokens show it: words, and digits at its end ("阿杰88"), nothing of a bet; or a
// nickname.
bool is_plain_name(const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  if (is_nickname(tokens)) return true;
  std::size_t first = 0;
  while (first < t.size() && t[first].kind == TokenKind::Punct && t[first].mark == '?') ++first;  // "🍀好运来"
  if (first == t.size() || t[first].kind != TokenKind::Word) return false;
  for (std::size_t k = first + 1; k < t.size(); ++k) {
    const bool last_digits = k + 1 == t.size() && t[k].kind == TokenKind::Number && !t[k].blank_before;
    if (t[k].kind != TokenKind::Word && !last_digits) return false;
  }
  return true;
}

// A line's text before a colon that names its writer, and what follows it; none when there is
// no such name.
std::optional<std::pair<std::string_view, std::string_view>> split_name(std::string_view line) {
  std::size_t colon = std::string_view::npos;
  std::size_t colon_size = 0;
  for (const auto& [mark, size] : {std::pair<std::string_view, std::size_t>{"：", 3}, {":", 1}}) {
    const std::size_t at = line.find(mark);
    if (at != std::string_view::npos && at < colon) {
      colon = at;
      colon_size = size;
    }
  }
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = text::trim(line.substr(0, colon));
  const std::string_view rest = text::trim(line.substr(colon + colon_size));
  if (!is_name(name)) return std::nullopt;
  return std::pair{name, rest};
}

struct Header {
  std::string_view name;  // empty: the time alone
  std::string_view clock;
};

// A line that begins a message: its writer's name and the time ("小王 18:20"), or the time alone
// (the name, if any, comes on a line of its own).
std::optional<Header> header_of(std::string_view line) {
  if (is_clock(line)) return Header{{}, line};
  // The blank before the time: a space, or the ideographic one of a phone that writes in full width.
  constexpr std::string_view WIDE_BLANK = "\u3000";
  const std::size_t space = line.rfind(' ');
  const std::size_t wide = line.rfind(WIDE_BLANK);
  const bool wide_last = wide != std::string_view::npos && (space == std::string_view::npos || wide > space);
  const std::size_t blank = wide_last ? wide : space;
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view clock = line.substr(blank + (wide_last ? WIDE_BLANK.size() : 1));
  if (!is_clock(clock)) return std::nullopt;
  const std::string_view name = text::trim(line.substr(0, blank));
  if (!is_name(name)) return std::nullopt;
  return Header{name, clock};
}

struct Quote {
  std::string_view name;  // whom it quotes, when it says
  std::string_view text;
};

// A reply's quote of an earlier message: "回复 小王：25号 80元", "引用 老周：鸡20", "「…」", "『…』",
// "> 25号 80元".
std::optional<Quote> quote_of(std::string_view line) {
  // "[引用] 小红：…", "【引用】小红：…": the word between brackets.
  std::string_view bracketed = line;
  std::string_view close;
  for (const auto& [open, shut] : {std::pair<std::string_view, std::string_view>{"[", "]"}, {"【", "】"}}) {
    if (bracketed.starts_with(open)) {
      bracketed = text::trim(bracketed.substr(open.size()));
      close = shut;
      break;
    }
  }
  if (const std::size_t word = word_prefix(bracketed, WordUse::QuoteWord)) {
    std::string_view rest = text::trim(bracketed.substr(word));
    if (!close.empty()) {
      if (!rest.starts_with(close)) return std::nullopt;
      rest = text::trim(rest.substr(close.size()));
    }
    const auto named = split_name(rest);
    if (!named) return std::nullopt;
    return Quote{named->first, named->second};
  }
  if (line.starts_with(">") || line.starts_with("＞")) return Quote{{}, text::trim(line.substr(line[0] == '>' ? 1 : 3))};
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"「", "」"}, {"『", "』"}}) {
    if (!line.starts_with(open)) continue;
    std::string_view inner = line.substr(open.size());
    const std::size_t end = inner.rfind(close);
    // Words after it are the line's own ("「阿坤：12号 50」取消"): an inline quote.
    if (end != std::string_view::npos && !text::trim(inner.substr(end + close.size())).empty()) return std::nullopt;
    if (end != std::string_view::npos) inner = inner.substr(0, end);
    inner = text::trim(inner);
    if (const auto named = split_name(inner)) return Quote{named->first, named->second};
    return Quote{{}, inner};
  }
  return std::nullopt;
}

// The normalised text without blanks and line feeds, as a quote is compared with what it quotes;
// with whether it was shown cut ("…").
std::pair<std::string, bool> squashed(std::string_view normalized) {
  std::string out;
  out.reserve(std::min(normalized.size(), QUOTED_BYTES));
  for (const char c : normalized) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    if (out.size() == QUOTED_BYTES) break;
    out += c;
  }
  bool cut = false;
  while (out.ends_with("...") || out.ends_with("…")) {
    out.resize(out.size() - 3);
    cut = true;
  }
  return {std::move(out), cut};
}

// Whether a line holds what may say what becomes of bets above it: an each-word, a change or a
// cancel, or words that point back at them ("也一样", "同上", "以上", "上面的", "翻倍").
bool says_what_becomes_of_bets(const SlipTokens& tokens) {
  for (const Token& token : tokens.tokens) {
    switch (token.kind) {
      case TokenKind::Each:
      case TokenKind::Amend:
      case TokenKind::Adjust:
      case TokenKind::Cancel:
        return true;
      default:
        break;
    }
  }
  return holds_word(tokens.normalized, WordUse::PointsBack) || holds_word(tokens.normalized, WordUse::Above);
}

// A line's text as a repeat or an overlap compares it: its bytes without blanks, a look-alike
// letter beside a digit as that digit ("l9号 5O" is "19号 50" read again by the OCR).
std::uint64_t line_key(std::string_view line) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  const auto digit_at = [&](std::size_t k) { return k < line.size() && line[k] >= '0' && line[k] <= '9'; };
  for (std::size_t k = 0; k < line.size(); ++k) {
    char c = line[k];
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    if (c >= 'A' && c <= 'z') {
      if (const char digit = lookalike_digit(c); digit != 0 && ((k > 0 && digit_at(k - 1)) || digit_at(k + 1))) c = digit;
    }
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hash;
}

// The inline quote of a line ("13 10「Kevin：13 10」 收到"): where its brackets open and close.
std::optional<std::pair<std::size_t, std::size_t>> inline_quote(std::string_view line) {
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"「", "」"}, {"『", "』"}}) {
    const std::size_t begin = line.find(open);
    if (begin == std::string_view::npos) continue;
    const std::size_t end = line.find(close, begin);
    if (end == std::string_view::npos || (begin == 0 && text::trim(line.substr(end + close.size())).empty())) continue;
    return std::pair{begin, end + close.size()};
  }
  return std::nullopt;
}

class CopyReader {
 public:
  CopyReader(const zodiac::ZodiacMap& mapping, TicketReading& out, std::string_view normalized_text)
      : m_mapping(mapping), m_out(out), m_text(normalized_text) {
    m_messages.push_back(Message{});
    m_sent.push_back(Sent{});
  }

  void read();

 private:
  struct Message {
    std::uint32_t writer = 0;  // 0: not known
    std::uint32_t begin = 0;   // its bets
    std::uint32_t end = 0;
    bool marked = false;
    bool headed = false;  // begun by its writer's name and time: a line "name: …" in it quotes that writer
    std::uint32_t struck_to = 0;  // every bet below this was struck by a cancel of them all
  };
  // A message as the chat showed it, for the overlap of two screenshots in one answer: its
  // writer and time (0 when it shows no time) and its lines.
  struct Sent {
    std::uint64_t key = 0;
    std::uint32_t writer = 0;
    std::uint64_t clock = 0;  // its time as line_key gives it, 0 when it shows none
    std::vector<std::uint64_t> lines;
    std::vector<std::string_view> texts;  // … and their texts, in the copy
  };
  // The messages from a writer's last one up to a message of theirs under their name alone, which
  // that message may begin to say again as two screenshots overlap: taken line by line, the
  // overlap once every line of them came again in order; else the lines taken are read anew.
  struct Overlap {
    std::size_t message = 0;  // in m_sent: the message whose lines come now
    std::size_t line = 0;     // the next of them
    std::size_t end = 0;      // the message that began it: the overlap ends before it
    std::vector<std::pair<std::uint32_t, std::string_view>> taken;  // the lines taken, with their numbers
  };
  struct LineRecord {
    std::string squashed;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t writer = 0;
  };
  struct Stretch {
    SignStretch stretch;
    std::uint32_t writer = 0;
  };
  struct Merged {
    CopyReader* copy;
    void operator()(std::string_view line, const SlipTokens& tokens, bool doubtful, std::uint32_t first,
                    std::uint32_t last) const {
      copy->read_merged(line, tokens, doubtful, first, last);
    }
  };
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::size_t message = 0;  // the message the bets are of
  };

  void line(std::string_view untrimmed);
  void begin_overlap();
  bool overlap_takes(std::string_view untrimmed);
  void end_overlap(bool overlap);
  void body(std::string_view body);
  bool overlaps(std::string_view line);
  void release_held();
  std::optional<std::pair<std::uint32_t, std::string_view>> addressed(std::string_view body) const;
  void read_merged(std::string_view line, const SlipTokens& tokens, bool doubtful, std::uint32_t first, std::uint32_t last);
  void begin_message(std::uint32_t writer, std::string_view clock);
  void end_message();
  // What a quote does with the bets it holds that do not stand.
  enum class Unfound : std::uint8_t {
    Booked,        // booked, marked, with the bets on their numbers that stand
    Left,          // left to the caller
    BookedBeside,  // booked as Booked where a bet stands on a number of the quote, else left
  };
  // Whether the quote is taken: its bets stand in the copy, or those that do not are booked; false
  // where `unfound` leaves them.
  bool quote(std::uint32_t writer, std::string_view text, Unfound unfound = Unfound::Booked);
  bool asked_back(std::string_view text, const SlipTokens& tokens);
  void apply(const Change& change, std::string_view text);
  void change_bets(const std::vector<std::uint32_t>& bets, const Change& change, std::string_view text);
  void cancel_all();
  void change_by_amount(const Change& change, std::string_view text);
  void mark_above();
  void mark_writers_bets_above(std::size_t before);
  bool mark_named(const Named& named, bool by_amount);
  void move_bet(std::uint32_t bet, std::uint8_t to, std::string_view text);
  void check_total(const SlipTotal& total, Range range, const std::vector<SignStretch>& line_signs);
  Range message_above(bool same_writer_only) const;
  const LineRecord* repeated(std::string_view squashed_line, std::uint32_t writer) const;

  std::uint32_t writer_id(std::string_view name);
  std::optional<std::uint32_t> known_writer(std::string_view name) const {
    const auto it = m_writers.find(std::string(name));
    return it == m_writers.end() ? std::nullopt : std::optional(it->second);
  }
  std::uint32_t writer_of(std::uint32_t bet) const { return bet < m_out.bets.size() ? m_group_writer[m_out.bets[bet].group] : 0; }
  bool same_writer(std::uint32_t a, std::uint32_t b) const { return a == 0 || b == 0 || a == b; }
  std::optional<std::uint32_t> find_bet(std::uint8_t number, std::optional<money::Amount> amount, std::uint32_t writer) const;
  std::optional<std::size_t> find_sign(zodiac::Zodiac sign, std::uint32_t writer) const;
  void mark(std::size_t begin, std::size_t end);
  void strike(std::uint32_t bet) { m_out.bets[bet].number = 0; }
  void regroup(const std::vector<std::uint32_t>& bets, const money::Amount& amount, std::string_view raw);
  money::Amount written_amount(std::uint32_t group) const {
    const auto it = m_written_amount.find(group);
    return it == m_written_amount.end() ? m_out.groups[group].amount : it->second;
  }
  void index_new_bets(std::size_t from);
  void add_stretch(const SignStretch& stretch, std::uint32_t writer);
  void record_line(std::string squashed_line, std::size_t begin, std::uint32_t writer);
  void finish();

  const zodiac::ZodiacMap& m_mapping;
  TicketReading& m_out;
  std::string_view m_text;
  Merged m_merged{this};
  Merger<const Merged> m_merger{m_merged, m_text};
  std::vector<std::uint32_t> m_group_writer;  // per group of the reading
  std::vector<bool> m_group_sign;             // … whether it is a sign's
  // The amount a changed amount's group was written at, by the group that holds the change.
  std::unordered_map<std::uint32_t, money::Amount> m_written_amount;
  std::array<std::vector<std::uint32_t>, 50> m_by_number;  // every bet on a number, in order
  std::vector<Stretch> m_signs;
  std::vector<Message> m_messages;
  std::vector<Sent> m_sent;  // the last messages
  // The lines of an earlier message with the writer and time of the current one, and how many
  // of them the current one has repeated so far.
  std::optional<std::vector<std::uint64_t>> m_overlap;
  std::vector<std::string_view> m_overlap_texts;
  std::size_t m_overlap_at = 0;
  std::size_t m_overlap_into = 0;  // the bytes of its next line, blanks aside, said so far
  // The lines that said only the first part of that line so far, by their numbers: the overlap
  // once the lines after them say the rest, else read anew.
  std::vector<std::pair<std::uint32_t, std::string_view>> m_overlap_held;
  std::optional<Overlap> m_named_overlap;
  bool m_reading_again = false;  // the lines of an overlap that was none are read anew
  bool m_releasing = false;      // … and the lines held as part of one
  std::vector<LineRecord> m_lines;  // the last lines read, as a ring
  std::size_t m_lines_next = 0;
  std::unordered_map<std::string, std::uint32_t> m_writers;
  std::vector<std::string> m_line_names;  // names on lines of their own, after a time alone
  std::string_view m_clock;               // a time alone on the line above
  std::uint32_t m_line = 0;               // the number of the line read, from 1
  std::vector<std::int32_t> m_marked_of;  // per confidence: the index of its marked form
  // The bets of the current message that a quote names, and the change a line of it makes
  // without naming a bet.
  std::vector<std::uint32_t> m_quoted;
  bool m_quote_seen = false;
  Change m_unnamed;
  std::string m_unnamed_text;
  bool m_unnamed_has_bets_above = false;
  std::size_t m_previous_line_begin = 0;
  // The last line read ended in an amount without a unit: where its last bets begin.
  std::optional<std::size_t> m_cut_tail;
};

std::uint32_t CopyReader::writer_id(std::string_view name) {
  if (name.empty()) return 0;
  const auto [it, added] = m_writers.try_emplace(std::string(name), static_cast<std::uint32_t>(m_writers.size() + 1));
  return it->second;
}

void CopyReader::mark(std::size_t begin, std::size_t end) {
  std::vector<float>& table = m_out.confidences;
  for (std::size_t k = begin; k < std::min(end, m_out.bets.size()); ++k) {
    TicketReading::Bet& bet = m_out.bets[k];
    if (m_marked_of.size() < table.size()) m_marked_of.resize(table.size(), -1);
    std::int32_t& marked = m_marked_of[bet.confidence];
    if (marked < 0) {
      const float confidence = std::min(table[bet.confidence], MARKED_CONFIDENCE);
      std::size_t i = 0;
      while (i < table.size() && std::bit_cast<std::uint32_t>(table[i]) != std::bit_cast<std::uint32_t>(confidence)) ++i;
      if (i == table.size()) table.push_back(confidence);
      marked = static_cast<std::int32_t>(i);
    }
    bet.confidence = static_cast<std::uint16_t>(marked);
  }
}

std::optional<std::uint32_t> CopyReader::find_bet(std::uint8_t number, std::optional<money::Amount> amount,
                                                  std::uint32_t writer) const {
  // "39号不要了" names the bet on 39 itself before the 39 of a sign bet.
  const std::vector<std::uint32_t>& bets = m_by_number[number];
  std::optional<std::uint32_t> of_a_sign;
  std::size_t looked = 0;
  for (auto it = bets.rbegin(); it != bets.rend() && looked < LOOK_BACK; ++it, ++looked) {
    const TicketReading::Bet& bet = m_out.bets[*it];
    if (bet.number != number || !same_writer(writer, writer_of(*it))) continue;
    if (amount && m_out.groups[bet.group].amount != *amount) continue;
    if (!m_group_sign[bet.group]) return *it;
    if (!of_a_sign) of_a_sign = *it;
  }
  return of_a_sign;
}

std::optional<std::size_t> CopyReader::find_sign(zodiac::Zodiac sign, std::uint32_t writer) const {
  std::size_t looked = 0;
  for (std::size_t k = m_signs.size(); k-- > 0 && looked < LOOK_BACK; ++looked) {
    const Stretch& s = m_signs[k];
    if (s.stretch.sign != sign || !same_writer(writer, s.writer) || s.stretch.count == 0) continue;
    if (m_out.bets[s.stretch.first_bet].number == 0) continue;  // struck out already
    return k;
  }
  return std::nullopt;
}

// The bets move to a group of their own at the amount, keeping their confidences.
void CopyReader::regroup(const std::vector<std::uint32_t>& bets, const money::Amount& amount, std::string_view raw) {
  if (bets.empty()) return;
  const std::uint32_t writer = writer_of(bets.front());
  const money::Amount written = written_amount(m_out.bets[bets.front()].group);
  m_out.groups.push_back(TicketReading::Group{amount, keep_raw(m_out, raw)});
  m_group_writer.push_back(writer);
  m_group_sign.push_back(m_group_sign[m_out.bets[bets.front()].group]);
  const auto group = static_cast<std::uint32_t>(m_out.groups.size() - 1);
  for (const std::uint32_t bet : bets) m_out.bets[bet].group = group;
  m_written_amount.emplace(group, written);
}

// A later line looks back LOOK_BACK entries at the most: no list keeps more than twice that.
template <class List>
void keep_last(List& list) {
  if (list.size() >= 2 * LOOK_BACK) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(LOOK_BACK));
}

void CopyReader::index_new_bets(std::size_t from) {
  for (std::size_t k = from; k < m_out.bets.size(); ++k) {
    const std::uint8_t number = m_out.bets[k].number;
    if (number == 0) continue;
    m_by_number[number].push_back(static_cast<std::uint32_t>(k));
    keep_last(m_by_number[number]);
  }
}

void CopyReader::add_stretch(const SignStretch& stretch, std::uint32_t writer) {
  m_signs.push_back(Stretch{stretch, writer});
  keep_last(m_signs);
}

// A message begins; one with the writer and time of an earlier one is the same message again
// when its lines are: two screenshots that overlap.
void CopyReader::begin_message(std::uint32_t writer, std::string_view clock) {
  release_held();
  m_merger.flush();
  end_message();
  const auto at = static_cast<std::uint32_t>(m_out.bets.size());
  m_messages.push_back(Message{writer, at, at, false, !clock.empty()});
  m_cut_tail.reset();
  const std::uint64_t key = clock.empty() ? 0 : line_key(clock) * 31 + writer + 1;
  m_overlap.reset();
  m_overlap_at = 0;
  m_overlap_into = 0;
  if (key != 0) {
    for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it) {
      if (it->key != key || it->lines.empty()) continue;
      m_overlap = it->lines;
      m_overlap_texts = it->texts;
      break;
    }
  }
  m_sent.push_back(Sent{key, writer, clock.empty() ? 0 : line_key(clock), {}, {}});
  keep_last(m_sent);
}

// Whether the line repeats the line of the earlier message this one repeats so far; or, where
// the OCR joined or parted the lines of one of the two screenshots ("31号200牛、羊、狗各300" once,
// "31号200" and "牛、羊、狗各300" the other time), the lines' text that comes next, blanks aside.
bool CopyReader::overlaps(std::string_view line) {
  constexpr std::size_t KEPT_LINES = 256;
  const std::uint64_t key = line_key(line);
  Sent& sent = m_sent.back();
  if (!m_releasing && sent.lines.size() < KEPT_LINES) {  // a line held is kept once, as it came
    sent.lines.push_back(key);
    sent.texts.push_back(line);
  }
  if (!m_overlap) return false;
  if (m_overlap_at < m_overlap->size() && m_overlap_into == 0 && (*m_overlap)[m_overlap_at] == key) {
    ++m_overlap_at;
    return true;
  }
  const auto unblanked = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (static_cast<unsigned char>(c) > 0x20) out.push_back(c);
    }
    return out;
  };
  const std::string said = unblanked(line);
  std::string_view rest = said;
  while (!rest.empty() && m_overlap_at < m_overlap_texts.size()) {
    const std::string expected = unblanked(m_overlap_texts[m_overlap_at]);
    const std::string_view to_come = std::string_view(expected).substr(std::min(m_overlap_into, expected.size()));
    if (to_come.empty()) break;
    if (rest.starts_with(to_come)) {  // the earlier line ends in this one
      rest.remove_prefix(to_come.size());
      ++m_overlap_at;
      m_overlap_into = 0;
    } else if (to_come.starts_with(rest)) {  // this line ends inside the earlier one
      m_overlap_into += rest.size();
      m_overlap_held.emplace_back(m_line, line);
      return true;
    } else {
      break;
    }
  }
  if (rest.empty()) {
    if (m_overlap_into == 0) m_overlap_held.clear();
    return true;
  }
  release_held();
  return false;
}

// The overlap was none: the lines held as the first part of one of its lines are read anew, in
// their places before the line being read.
void CopyReader::release_held() {
  m_overlap.reset();
  m_overlap_into = 0;
  if (m_overlap_held.empty()) return;
  const auto held = std::move(m_overlap_held);
  m_overlap_held.clear();
  const std::uint32_t number = m_line;
  m_releasing = true;
  for (const auto& [held_number, text] : held) {
    m_line = held_number - 1;
    line(text);
  }
  m_releasing = false;
  m_line = number;
}

// A change that named no bet takes the bets the message quotes, or else leaves the writer's
// message above it in doubt.
void CopyReader::end_message() {
  if (m_unnamed.kind != Change::Kind::None) {
    if (m_quote_seen && !m_quoted.empty()) {
      change_bets(m_quoted, m_unnamed, m_unnamed_text);
    } else {
      mark_above();
    }
  }
  m_quoted.clear();
  m_quote_seen = false;
  m_unnamed = {};
  m_unnamed_text.clear();
  m_unnamed_has_bets_above = false;
}

// The bets of the current message so far, or else of the latest message above with bets (the
// same writer's, when `same_writer_only`).
CopyReader::Range CopyReader::message_above(bool same_writer_only) const {
  const Message& current = m_messages.back();
  if (m_out.bets.size() > current.begin) {
    return Range{current.begin, static_cast<std::uint32_t>(m_out.bets.size()), m_messages.size() - 1};
  }
  std::size_t looked = 0;
  for (std::size_t k = m_messages.size() - 1; k-- > 0 && looked < LOOK_BACK; ++looked) {
    const Message& message = m_messages[k];
    if (message.end == message.begin || (same_writer_only && !same_writer(current.writer, message.writer))) continue;
    return Range{message.begin, message.end, k};
  }
  return {};
}

void CopyReader::mark_above() { mark_writers_bets_above(m_unnamed_has_bets_above ? m_messages.back().end : 0); }

// The writer's bets of the current message before `before`, or else of their latest message above
// with bets, are marked.
void CopyReader::mark_writers_bets_above(std::size_t before) {
  Message& current = m_messages.back();
  if (before > current.begin) {
    mark(current.begin, before);
    return;
  }
  std::size_t looked = 0;
  for (std::size_t k = m_messages.size() - 1; k-- > 0 && looked < LOOK_BACK; ++looked) {
    Message& message = m_messages[k];
    if (message.end == message.begin || !same_writer(current.writer, message.writer)) continue;
    if (!message.marked) mark(message.begin, message.end);
    message.marked = true;
    return;
  }
}

// A line that gave no bet, with a word the reader does not know ("15号删掉", "猴换鼠", "不是20是50"),
// or listed unread ("05号 15号"): the writer's bets above that it names, by number or sign, and
// `by_amount` by amount, are marked, as far back as a change looks for the bet it names. Whether
// it named any.
bool CopyReader::mark_named(const Named& named, bool by_amount) {
  if (named.values.empty() && named.signs.empty()) return false;
  bool any = false;
  const std::uint32_t writer = m_messages.back().writer;
  const std::size_t size = m_out.bets.size();
  // The last bets by number or amount, the earlier ones by number as a change finds them.
  const Range range{static_cast<std::uint32_t>(size > LOOK_BACK * 4 ? size - LOOK_BACK * 4 : 0), static_cast<std::uint32_t>(size)};
  for (std::uint32_t k = range.begin; k < range.end; ++k) {
    const TicketReading::Bet& bet = m_out.bets[k];
    if (bet.number == 0 || !same_writer(writer, writer_of(k))) continue;
    const std::int64_t cents = m_out.groups[bet.group].amount.cents();
    const bool named_bet = std::any_of(named.values.begin(), named.values.end(), [&](unsigned value) {
      return value == bet.number || (by_amount && static_cast<std::int64_t>(value) * 100 == cents);
    });
    if (named_bet) mark(k, k + 1);
    any = any || named_bet;
  }
  for (const unsigned value : named.values) {
    if (value == 0 || value > 49) continue;
    for (const std::uint32_t k : m_by_number[value]) {
      if (k < range.begin && m_out.bets[k].number == value && same_writer(writer, writer_of(k))) {
        mark(k, k + 1);
        any = true;
      }
    }
  }
  for (std::size_t k = m_signs.size(); k-- > 0;) {
    const SignStretch& stretch = m_signs[k].stretch;
    if (stretch.first_bet < range.begin) break;
    if (stretch.first_bet >= range.end || !same_writer(writer, m_signs[k].writer)) continue;
    if (std::find(named.signs.begin(), named.signs.end(), stretch.sign) != named.signs.end()) {
      mark(stretch.first_bet, stretch.first_bet + stretch.count);
      any = true;
    }
  }
  return any;
}

// A total or count of the bets in `range`: by the items (a sign's numbers each) or by the bets
// as written (a sign once); of the whole range or of its last lines, as an agent sums up the
// last message where the copy did not show its writer, or of the last messages above it ("收到
// 金鸡 共150" after two of 金鸡's); of the bets that stand, or of those as sent, the ones struck or
// changed since at the amounts they were written at ("不要49号了" then "收到，合计970"). One that
// is none of these leaves them in doubt. The sums are taken in one walk down from the range's
// end, over at most the last TOTAL_BETS bets.
void CopyReader::check_total(const SlipTotal& total, Range range, const std::vector<SignStretch>& line_signs) {
  if (range.end <= range.begin) return;
  const std::uint32_t floor = range.end > TOTAL_BETS ? range.end - TOTAL_BETS : 0;
  range.begin = std::max(range.begin, floor);
  std::vector<std::uint32_t> starts{range.begin};
  if (line_signs.empty()) {
    std::uint32_t lowest = range.begin;
    std::size_t back = 0;
    for (std::size_t k = m_messages.size(); k-- > 0 && back < 8;) {
      if (m_messages[k].end <= m_messages[k].begin || m_messages[k].end > range.end) continue;
      lowest = std::min(lowest, m_messages[k].begin);
      ++back;
    }
    lowest = std::max(lowest, floor);
    for (const LineRecord& line : m_lines) {
      if (line.begin >= lowest && line.begin < range.end) starts.push_back(line.begin);
    }
  }
  std::sort(starts.begin(), starts.end(), std::greater<>());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // The sign stretches among them, highest first: a sign counted once where its bets are written once.
  std::vector<const SignStretch*> stretches;
  if (!line_signs.empty()) {
    for (const SignStretch& stretch : line_signs) stretches.push_back(&stretch);
  } else {
    for (const Stretch& stretch : m_signs) stretches.push_back(&stretch.stretch);
  }
  std::erase_if(stretches, [&](const SignStretch* stretch) {
    return stretch->count == 0 || stretch->first_bet < starts.back() || stretch->first_bet >= range.end;
  });
  std::sort(stretches.begin(), stretches.end(), [](const SignStretch* a, const SignStretch* b) { return a->first_bet > b->first_bet; });

  struct Sums {
    std::int64_t items = 0, money = 0;      // the items
    std::int64_t written = 0, written_money = 0;  // … with a sign's numbers once
    [[nodiscard]] bool hold(const SlipTotal& total) const {
      if (items == 0) return true;
      const auto is_money = [&](std::int64_t cents) { return cents == money || cents == written_money; };
      const auto is_count = [&](std::int64_t count) { return count == items || count == written; };
      bool holds = true;
      if (total.money && total.bare) {
        holds = is_money(total.money->cents()) || (total.money->cents() % 100 == 0 && is_count(total.money->cents() / 100));
      } else if (total.money) {
        holds = is_money(total.money->cents());
      }
      return holds && (!total.count || is_count(*total.count));
    }
  };
  Sums standing;
  Sums sent;
  std::size_t next_start = 0;
  std::size_t next_stretch = 0;
  for (std::uint32_t k = range.end; k-- > starts.back();) {
    const TicketReading::Bet& bet = m_out.bets[k];
    const std::int64_t now = m_out.groups[bet.group].amount.cents();
    const std::int64_t then = written_amount(bet.group).cents();
    if (bet.number != 0) {
      ++standing.items, ++standing.written;
      standing.money += now, standing.written_money += now;
    }
    ++sent.items, ++sent.written;
    sent.money += then, sent.written_money += then;
    if (next_stretch < stretches.size() && stretches[next_stretch]->first_bet == k) {
      const auto others = static_cast<std::int64_t>(stretches[next_stretch]->count - 1);
      if (bet.number != 0) standing.written -= others, standing.written_money -= others * now;
      sent.written -= others, sent.written_money -= others * then;
      ++next_stretch;
    }
    if (k == starts[next_start]) {
      if (standing.hold(total) || sent.hold(total)) return;
      ++next_start;
    }
  }
  mark(range.begin, range.end);
}

void CopyReader::change_bets(const std::vector<std::uint32_t>& bets, const Change& change, std::string_view text) {
  std::vector<std::uint32_t> standing;
  for (const std::uint32_t bet : bets) {
    if (m_out.bets[bet].number != 0) standing.push_back(bet);
  }
  if (standing.empty()) return;
  if (change.kind == Change::Kind::Cancel) {
    for (const std::uint32_t bet : standing) strike(bet);
    return;
  }
  if (change.kind == Change::Kind::Amount) {
    regroup(standing, change.amount, text);
    return;
  }
  for (const std::uint32_t bet : standing) mark(bet, bet + 1);
}

// "全部取消", "作废重下": every bet of the writer's message above is struck.
// "16号换成26号": the bet goes over to the other number in its place, at its amount and confidence.
void CopyReader::move_bet(std::uint32_t bet, std::uint8_t to, std::string_view text) {
  regroup({bet}, m_out.groups[m_out.bets[bet].group].amount, text);
  m_out.bets[bet].number = to;
  std::vector<std::uint32_t>& on_to = m_by_number[to];
  on_to.insert(std::upper_bound(on_to.begin(), on_to.end(), bet), bet);
  keep_last(on_to);
}

void CopyReader::cancel_all() {
  const Range range = message_above(true);
  if (range.end <= range.begin) return;
  std::uint32_t& struck_to = m_messages[range.message].struck_to;
  for (std::uint32_t k = std::max(range.begin, struck_to); k < range.end; ++k) {
    if (m_out.bets[k].number != 0) strike(k);
  }
  struck_to = range.end;
}

// "刚才的30改成50": the writer's latest bet at the amount takes the new one. Where the figure is
// also a number the writer bet on, either may be meant: both are marked.
void CopyReader::change_by_amount(const Change& change, std::string_view text) {
  const std::uint32_t writer = m_messages.back().writer;
  std::vector<std::uint32_t> at_amount;
  std::optional<std::uint32_t> group;
  const std::size_t stop = m_out.bets.size() > LOOK_BACK * 16 ? m_out.bets.size() - LOOK_BACK * 16 : 0;
  for (std::size_t k = m_out.bets.size(); k-- > stop;) {
    const TicketReading::Bet& bet = m_out.bets[k];
    if (bet.number == 0 || !same_writer(writer, writer_of(static_cast<std::uint32_t>(k)))) continue;
    if (!group && m_out.groups[bet.group].amount == *change.was) group = bet.group;
    if (group && bet.group == *group) at_amount.push_back(static_cast<std::uint32_t>(k));
  }
  std::vector<std::uint32_t> on_number;
  if (change.number != 0) {
    if (const auto found = find_bet(change.number, std::nullopt, writer)) on_number.push_back(*found);
  }
  if (at_amount.empty()) {
    change_bets(on_number, change, text);
    return;
  }
  std::reverse(at_amount.begin(), at_amount.end());
  change_bets(at_amount, change, text);
  for (const std::uint32_t bet : on_number) {
    if (std::find(at_amount.begin(), at_amount.end(), bet) != at_amount.end()) continue;
    mark(bet, bet + 1);
    for (const std::uint32_t changed : at_amount) mark(changed, changed + 1);
  }
}

void CopyReader::apply(const Change& change, std::string_view text) {
  const std::uint32_t writer = m_messages.back().writer;
  if (change.kind == Change::Kind::Cancel && change.all) {
    cancel_all();
    return;
  }
  if (change.was) {
    change_by_amount(change, text);
    return;
  }
  if (!change.names_a_bet()) {
    m_unnamed = change;
    m_unnamed_text = std::string(text);
    m_unnamed_has_bets_above = m_messages.back().end > m_messages.back().begin;
    return;
  }
  if (!change.numbers.empty()) {
    Change one = change;
    one.numbers.clear();
    for (const std::uint8_t number : change.numbers) {
      one.number = number;
      apply(one, text);
    }
    return;
  }
  // A bet the writer did not make, found under another's name: changed as the line says, but the
  // operator looks at it; a cancel of it leaves it standing, marked.
  if (change.sign) {
    auto found = find_sign(*change.sign, writer);
    const bool other = !found && writer != 0;
    if (other) found = find_sign(*change.sign, 0);
    if (!found) return;
    if (other && change.kind == Change::Kind::Cancel) {
      const SignStretch& stretch = m_signs[*found].stretch;
      mark(stretch.first_bet, stretch.first_bet + stretch.count);
      return;
    }
    const SignStretch stretch = m_signs[*found].stretch;
    const std::uint32_t stretch_writer = m_signs[*found].writer;
    std::vector<std::uint32_t> bets;
    for (std::uint32_t k = 0; k < stretch.count; ++k) bets.push_back(stretch.first_bet + k);
    if (change.kind == Change::Kind::Cancel || change.kind == Change::Kind::Amount) {
      change_bets(bets, change, text);
      if (other) mark(stretch.first_bet, stretch.first_bet + stretch.count);
      return;
    }
    if (change.kind != Change::Kind::Sign) return;
    const auto numbers = m_mapping.find(*change.to);
    if (numbers == m_mapping.end()) return;
    // The bet goes over to the other sign at its amount and confidence.
    const TicketReading::Bet old = m_out.bets[stretch.first_bet];
    for (const std::uint32_t bet : bets) strike(bet);
    const std::size_t first = m_out.bets.size();
    m_out.groups.push_back(TicketReading::Group{m_out.groups[old.group].amount, keep_raw(m_out, text)});
    m_group_writer.push_back(stretch_writer);
    m_group_sign.push_back(true);
    for (const std::uint8_t number : numbers->second) {
      m_out.bets.push_back(TicketReading::Bet{static_cast<std::uint32_t>(m_out.groups.size() - 1), old.confidence, number, false});
    }
    add_stretch(SignStretch{*change.to, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(numbers->second.size())},
                stretch_writer);
    if (other) mark(first, m_out.bets.size());
    index_new_bets(first);
    m_messages.back().end = static_cast<std::uint32_t>(m_out.bets.size());
    return;
  }
  auto found = find_bet(change.number, std::nullopt, writer);
  const bool other = !found && writer != 0;
  if (other) found = find_bet(change.number, std::nullopt, 0);
  if (!found) return;
  if (other) {
    mark(*found, *found + 1);
    if (change.kind == Change::Kind::Cancel) return;
  }
  if (change.kind == Change::Kind::Move) {
    move_bet(*found, change.to_number, text);
    return;
  }
  if (change.kind == Change::Kind::Adjust) {
    const std::int64_t old = m_out.groups[m_out.bets[*found].group].amount.cents();
    const std::int64_t cents = change.minus ? old - change.amount.cents() : old + change.amount.cents();
    const auto amount = money::Amount::from_cents(cents);
    if (cents <= 0 || !amount) {
      mark(*found, *found + 1);
      return;
    }
    Change set = change;
    set.kind = Change::Kind::Amount;
    set.amount = *amount;
    change_bets({*found}, set, text);
    return;
  }
  change_bets({*found}, change, text);
  if (change.either) mark(*found, *found + 1);
}


// A quoted bet whose original stands in the copy is not booked again; the message's change lines
// may name it. One whose original is not in the copy, or stands at another amount, is previewed
// marked, and so is the original.
bool CopyReader::quote(std::uint32_t writer, std::string_view quoted_text, Unfound unfound) {
  m_merger.flush();
  const SlipTokens tokens = tokenize_slip_line(quoted_text, false);
  const auto [text, cut] = squashed(tokens.normalized);
  // The quoted text as a line of the copy shows it, the named writer's first; a chat whose names
  // the reader did not see still shows the text once.
  const std::size_t count = std::min(m_lines.size(), QUOTE_LOOK_BACK);
  for (const bool any_writer : {false, true}) {
    if (text.empty() || (any_writer && writer == 0)) break;
    for (std::size_t back = 1; back <= count; ++back) {
      const LineRecord& line = m_lines[(m_lines_next + m_lines.size() - back) % m_lines.size()];
      if ((!any_writer && !same_writer(writer, line.writer)) || line.end == line.begin) continue;
      if (cut ? !line.squashed.starts_with(text) : line.squashed != text) continue;
      for (std::uint32_t k = line.begin; k < line.end; ++k) {
        if (m_out.bets[k].number != 0) m_quoted.push_back(k);
      }
      m_quote_seen = true;
      return true;
    }
  }
  // Not found as written: the quote's bets, each against the bets that stand.
  TicketReading quoted;
  LineReader reader(tokens, quoted_text, m_mapping, quoted, 0);
  reader.read();
  std::vector<std::uint32_t> originals;
  for (TicketReading::Bet& bet : quoted.bets) {
    if (bet.number == 0) continue;
    if (const auto found = find_bet(bet.number, quoted.groups[bet.group].amount, writer)) {
      originals.push_back(*found);
      bet.number = 0;  // it stands: the quote books it not again
    }
  }
  const bool all_found = std::none_of(quoted.bets.begin(), quoted.bets.end(), [](const TicketReading::Bet& bet) { return bet.number != 0; });
  // A bet on the number itself, not one of a sign's numbers: "收到 14号20" beside 兔200 is a new bet.
  const auto beside = [&] {
    return !originals.empty() || std::any_of(quoted.bets.begin(), quoted.bets.end(), [&](const TicketReading::Bet& bet) {
      const auto standing = bet.number != 0 ? find_bet(bet.number, std::nullopt, writer) : std::nullopt;
      return standing && !m_group_sign[m_out.bets[*standing].group];
    });
  };
  if (!all_found && (unfound == Unfound::Left || (unfound == Unfound::BookedBeside && !beside()))) return false;
  m_quoted.insert(m_quoted.end(), originals.begin(), originals.end());
  m_quote_seen = true;
  if (all_found) return true;
  // The bets that differ from what stands are booked as read, marked, with the bets on the same
  // numbers that stand: the operator decides.
  for (const TicketReading::Bet& bet : quoted.bets) {
    if (bet.number == 0) continue;
    if (const auto standing = find_bet(bet.number, std::nullopt, writer)) mark(*standing, *standing + 1);
  }
  const std::size_t first = m_out.bets.size();
  const auto group_base = static_cast<std::uint32_t>(m_out.groups.size());
  for (const TicketReading::Group& group : quoted.groups) {
    m_out.groups.push_back(TicketReading::Group{group.amount, m_out.texts.keep(group.raw, false)});
    m_group_writer.push_back(writer);
    m_group_sign.push_back(false);
  }
  for (const TicketReading::Bet& bet : quoted.bets) {
    if (bet.number == 0) continue;
    const float confidence = quoted.confidences[bet.confidence];
    std::size_t slot = 0;
    std::vector<float>& table = m_out.confidences;
    while (slot < table.size() && std::bit_cast<std::uint32_t>(table[slot]) != std::bit_cast<std::uint32_t>(confidence)) ++slot;
    if (slot == table.size()) table.push_back(confidence);
    m_out.bets.push_back(TicketReading::Bet{group_base + bet.group, static_cast<std::uint16_t>(slot), bet.number, bet.first});
  }
  mark(first, m_out.bets.size());
  index_new_bets(first);
  m_messages.back().end = static_cast<std::uint32_t>(m_out.bets.size());
  return true;
}

// A writer who asks back bets another writer made ("41号8元？" under "41号8元"): a question whether
// they are right, no bets of their own; until it is answered those bets are in doubt.
bool CopyReader::asked_back(std::string_view text, const SlipTokens& tokens) {
  const std::uint32_t writer = m_messages.back().writer;
  if (writer == 0 || !text::trim(text).ends_with("？")) return false;
  // "杰哥你是说 08 09 10各20？" asks what a writer meant by their words, and books it.
  if (std::ranges::any_of(tokens.tokens, [](const Token& token) { return token.kind == TokenKind::Word; })) return false;
  TicketReading asked;
  LineReader reader(tokens, text, m_mapping, asked, 0);
  reader.read();
  std::vector<std::uint32_t> standing;
  for (const TicketReading::Bet& bet : asked.bets) {
    if (bet.number == 0) continue;
    const auto found = find_bet(bet.number, asked.groups[bet.group].amount, 0);
    if (!found || writer_of(*found) == 0 || writer_of(*found) == writer) return false;
    standing.push_back(*found);
  }
  if (standing.empty()) return false;
  m_merger.flush();
  m_cut_tail.reset();
  for (const std::uint32_t k : standing) mark(k, k + 1);
  return true;
}

// The earlier line by the same writer that a line repeats as written, with a bet that stands.
const CopyReader::LineRecord* CopyReader::repeated(std::string_view squashed_line, std::uint32_t writer) const {
  if (squashed_line.empty()) return nullptr;
  for (std::size_t back = 1; back <= m_lines.size(); ++back) {
    const LineRecord& line = m_lines[(m_lines_next + m_lines.size() - back) % m_lines.size()];
    if (line.writer != writer || line.squashed != squashed_line) continue;
    for (std::uint32_t k = line.begin; k < line.end; ++k) {
      if (m_out.bets[k].number != 0) return &line;
    }
  }
  return nullptr;
}

// Kept for the quotes and repeats that may follow.
void CopyReader::record_line(std::string squashed_line, std::size_t begin, std::uint32_t writer) {
  LineRecord record{std::move(squashed_line), static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(m_out.bets.size()),
                    writer};
  if (m_lines.size() < QUOTE_LOOK_BACK) {
    m_lines.push_back(std::move(record));
    m_lines_next = m_lines.size() % QUOTE_LOOK_BACK;
  } else {
    m_lines[m_lines_next] = std::move(record);
    m_lines_next = (m_lines_next + 1) % QUOTE_LOOK_BACK;
  }
}

void CopyReader::read_merged(std::string_view line, const SlipTokens& tokens, bool doubtful, std::uint32_t first_line,
                             std::uint32_t last_line) {
  Message& message = m_messages.back();
  std::string squashed_line = squashed(tokens.normalized).first;
  // The same bets again by their writer, as written: booked once, marked.
  if (const LineRecord* earlier = repeated(squashed_line, message.writer)) {
    mark(earlier->begin, earlier->end);
    m_cut_tail.reset();
    return;
  }
  // A line right after one that ended in an amount without a unit, that begins with digits no bet
  // begins with ("16号3" then "0元"): the OCR cut the amount; the bet above is in doubt and the
  // digits are no bet.
  std::size_t from = 0;
  const std::vector<Token>& t = tokens.tokens;
  // ".5万" and ",000" go on with the digits above them too.
  const std::size_t at = !t.empty() && is_mark(t, 0, ".,") && is_kind(t, 1, TokenKind::Number) && !t[1].blank_before ? 1 : 0;
  if (m_cut_tail && at < t.size() && t[at].kind == TokenKind::Number) {
    const bool unit = at + 1 < t.size() && !t[at + 1].blank_before &&
                      (t[at + 1].kind == TokenKind::Unit || t[at + 1].kind == TokenKind::Currency ||
                       t[at + 1].kind == TokenKind::Multiplier || t[at + 1].kind == TokenKind::SignUnit);
    const std::string_view digits = tokens.text_of(t[at]);
    const bool alone = at + 1 == t.size() || t[at + 1].blank_before || t[at + 1].kind == TokenKind::Punct ||
                       t[at + 1].kind == TokenKind::Separator;
    const bool no_number = at == 1 || (alone && (t[at].grouped || t[at].fraction || digits.size() > 2 ||
                                                 digits.find_first_not_of('0') == std::string_view::npos));
    if (unit || no_number) {
      mark(*m_cut_tail, message.end);
      from = at + (unit ? 2 : 1);
    }
  }
  m_cut_tail.reset();
  const std::size_t begin = m_out.bets.size();
  // Starting again ("重新来 15号30"): the writer's standing bets above may be struck.
  if (holds_word(tokens.normalized, WordUse::Redo)) mark_writers_bets_above(begin);
  // The words after a nickname are the line's own.
  const std::size_t nickname = from == 0 ? nickname_before_words(line) : 0;
  const SlipTokens after_nickname = nickname > 0 ? tokenize_slip_line(text::trim(line.substr(nickname)), false) : SlipTokens{};
  LineReader reader(nickname > 0 ? after_nickname : tokens, nickname > 0 ? text::trim(line.substr(nickname)) : line, m_mapping,
                    m_out, m_previous_line_begin);
  reader.read(from);
  m_previous_line_begin = std::min(reader.line_begin(), m_out.bets.size());
  while (m_group_writer.size() < m_out.groups.size()) m_group_writer.push_back(message.writer);
  m_group_sign.resize(m_out.groups.size(), false);
  for (const SignStretch& stretch : reader.signs()) {
    add_stretch(stretch, message.writer);
    if (stretch.count > 0 && stretch.first_bet < m_out.bets.size()) m_group_sign[m_out.bets[stretch.first_bet].group] = true;
  }
  for (const auto& [mark_begin, mark_end] : reader.marks()) mark(mark_begin, mark_end);
  if (doubtful) mark(begin, m_out.bets.size());
  index_new_bets(begin);
  const bool gave = m_out.bets.size() > begin;
  // A total on the line is of its bets; on a line of its own, of the message above it (the
  // agent's sum of the writer's message, too).
  for (const SlipTotal& total : reader.totals()) {
    if (gave) {
      check_total(total, Range{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(m_out.bets.size())}, reader.signs());
    } else {
      check_total(total, message_above(false), {});
    }
  }
  // "后面看不清", "（截图到这里）", or a line of blocks the OCR could not read ("▒"): the bets of the
  // message above may be cut.
  if (!gave && (holds_word(tokens.normalized, WordUse::Unclear) || unreadable_alone(tokens))) {
    const Range above = message_above(false);
    mark(above.begin, above.end);
  }
  // Talk of a draw that came ("上期开6狗", "昨晚开的21") or money paid ("[转账] ¥130.00") is no bet:
  // nothing of it is named or unread.
  const bool no_bet = !gave && talk_of_no_bet(tokens.normalized) && !has_each_amount(tokens);
  // Words that point back at the bets above on a line that gave none ("上面的都翻倍", "11号 12号
  // 13号也一样"): it says what becomes of them, or that more are meant, in words the reader cannot
  // take; it is listed unread.
  const bool points_back = !gave && !no_bet && reader.totals().empty() && holds_word(tokens.normalized, WordUse::PointsBack);
  // A line that gave no bet with a word the reader does not know, or listed unread, leaves the
  // bets above it names in doubt; by their amounts too where a word may say what became of them.
  // A bet the line struck of its own that stands above by its writer at the same amount ("12号 20",
  // then "12号 20 作废") may be struck by it: it is in doubt.
  for (const auto& [number, amount] : reader.struck()) {
    if (number == 0) continue;
    if (const auto found = find_bet(number, amount, message.writer)) mark(*found, *found + 1);
  }
  if (!gave && !no_bet && (reader.unknown_words() || !reader.unread_parts().empty() || points_back)) {
    const bool named = mark_named(reader.named(), reader.unknown_words());
    // One listed unread that names none of them and says what becomes of bets ("以上每个号20",
    // "11号 12号也一样", "改成牛" under a quote) may mean any: the bets it quotes, or else the
    // writer's above.
    if (!named && (points_back || (!reader.unread_parts().empty() && says_what_becomes_of_bets(tokens)))) {
      if (m_quote_seen && !m_quoted.empty()) {
        for (const std::uint32_t bet : m_quoted) mark(bet, bet + 1);
      } else {
        mark_writers_bets_above(begin);
      }
    }
  }
  message.end = static_cast<std::uint32_t>(m_out.bets.size());
  if (reader.ends_in_bare_amount()) m_cut_tail = reader.last_group_first();
  // The lines that look like a bet and gave none, by their numbers: a merged run is one line to
  // the reader, a carry its lines parted.
  const bool parted = std::any_of(t.begin(), t.end(), [](const Token& token) {
    return token.kind == TokenKind::Separator && token.mark == '\n';
  });
  if (points_back && reader.unread_parts().empty()) {
    for (std::uint32_t n = first_line; n <= last_line; ++n) m_out.unread.push_back(n);
  }
  for (const std::uint32_t part : reader.unread_parts()) {
    if (no_bet) break;
    if (parted) {
      m_out.unread.push_back(first_line + part);
    } else {
      for (std::uint32_t n = first_line; n <= last_line; ++n) m_out.unread.push_back(n);
    }
  }
  if (gave) record_line(std::move(squashed_line), begin, message.writer);
}

// A line that names a known writer it replies to ("@小芳 39号 30", "小芳的 39号 30"): the writer and
// what it quotes.
std::optional<std::pair<std::uint32_t, std::string_view>> CopyReader::addressed(std::string_view body) const {
  for (const std::string_view at : {"@", "＠"}) {
    if (!body.starts_with(at)) continue;
    const std::string_view rest = body.substr(at.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto writer = known_writer(rest.substr(0, blank));
    if (!writer) return std::nullopt;
    return std::pair{*writer, text::trim(rest.substr(blank))};
  }
  const std::size_t of = body.find("的");
  if (of == std::string_view::npos || of == 0 || of > 24) return std::nullopt;
  const auto writer = known_writer(body.substr(0, of));
  if (!writer) return std::nullopt;
  return std::pair{*writer, text::trim(body.substr(of + std::string_view("的").size()))};
}

// The words that say the bets again, then the bets: what follows them.
std::optional<std::string_view> said_again(std::string_view body, const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  std::size_t k = 0;
  while (k < t.size() && t[k].kind == TokenKind::Punct) ++k;
  if (k == t.size() || t[k].kind != TokenKind::Word) return std::nullopt;
  const std::string_view word = tokens.text_of(t[k]);
  const std::size_t length = word_prefix(word, WordUse::Confirm);
  if (length == 0 || !(length == word.size() || known_words(word.substr(length)))) return std::nullopt;
  std::string_view rest = text::trim(body.substr(t[k].source_end));
  for (const std::string_view mark : {":", "：", ",", "，"}) {
    if (rest.starts_with(mark)) rest = text::trim(rest.substr(mark.size()));
  }
  return rest;
}

// A line that says it took the bets on it ("收到", "已记", a tick) and holds bets' numbers or signs, not
// their sum.
bool acknowledges(const SlipTokens& tokens) {
  bool bets = false;
  bool taken = false;
  for (const Token& token : tokens.tokens) {
    if (token.kind == TokenKind::Total && !bets) return false;  // "收到，合计50": the sum of the bets above
    bets = bets || token.kind == TokenKind::Number || token.kind == TokenKind::Sign;
    taken = taken || (token.kind == TokenKind::Word && holds_word(tokens.text_of(token), WordUse::Ack));
    // … or a tick after them ("12号 30 ✅"), as the agent marks what was taken.
    const std::string_view text = tokens.text_of(token);
    taken = taken || (token.kind == TokenKind::Punct && (text == "✅" || text == "✔" || text == "☑"));
  }
  return bets && taken;
}

// "打错了 是19号20", "打错了，19号20": the writer says a bet above was mistyped and writes it again:
// the text after the words, or none where no bet follows them.
std::optional<std::string_view> mistyped_again(std::string_view body, const SlipTokens& tokens) {
  // `body` is the text the tokens were cut from: their source offsets are into it.
  const std::vector<Token>& t = tokens.tokens;
  std::size_t k = 0;
  while (k < t.size() && t[k].kind == TokenKind::Punct) ++k;
  if (k == t.size() || t[k].kind != TokenKind::Cancel || tokens.text_of(t[k]) != "打错") return std::nullopt;
  for (++k; k < t.size() && (t[k].kind == TokenKind::Punct || t[k].kind == TokenKind::Word); ++k) {
    const std::string_view word = tokens.text_of(t[k]);
    if (t[k].kind == TokenKind::Word && word != "是" && !known_words(word)) return std::nullopt;
  }
  if (k == t.size() || (t[k].kind != TokenKind::Number && t[k].kind != TokenKind::Sign)) return std::nullopt;
  return body.substr(t[k].source_begin);
}

// The text of a line after the writer's name, if any: an inline quote parted from the text
// around it, a line that says the bets again, a change, or bets.
void CopyReader::body(std::string_view text) {
  if (text.empty()) return;
  if (const auto quoted = inline_quote(text)) {
    const std::string_view before = text::trim(text.substr(0, quoted->first));
    const std::string_view after = text::trim(text.substr(quoted->second));
    const auto inner = quote_of(text.substr(quoted->first, quoted->second - quoted->first));
    // The quote's bets written before it ("25 20「Kevin：25 20」"): the bets of the quote, booked
    // once: not again where the original stands above.
    if (inner && line_key(before) == line_key(inner->text) && quote(writer_id(inner->name), inner->text, Unfound::Left)) {
      body(after);
      return;
    }
    body(before);
    if (inner) quote(writer_id(inner->name), inner->text);
    body(after);
    return;
  }
  if (const auto reply = addressed(text)) {
    quote(reply->first, reply->second);
    return;
  }
  const SlipTokens tokens = tokenize_slip_line(text, false);
  if (const auto again = said_again(text, tokens)) {
    // Said again by its writer or by the agent: the bets of any writer that stand.
    if (!again->empty()) quote(0, *again);
    return;
  }
  if (asked_back(text, tokens)) return;
  // A writer's answer that says the bets above again ("22号一千五 23号一千 收到"): a quote of them;
  // bets of which none stands are new ones, with a word that changes nothing.
  if (m_messages.back().writer != 0 && acknowledges(tokens) && quote(0, text, Unfound::BookedBeside)) return;
  if (const Change change = change_of(tokens); change.kind != Change::Kind::None) {
    m_merger.flush();
    m_cut_tail.reset();
    apply(change, text);
    return;
  }
  // The bets after the words are new; which bet above was mistyped the reader cannot tell: the
  // writer's bets above are marked, as under "打错了" on a line of its own.
  if (const auto again = mistyped_again(text, tokens)) {
    m_merger.flush();
    m_cut_tail.reset();
    mark_writers_bets_above(m_out.bets.size());
    const std::string_view rest = text::trim(*again);
    m_merger.push(rest, tokenize_slip_line(rest, false), m_line);
    return;
  }
  m_merger.push(text, tokens, m_line);
}

// A message under its writer's name alone: the messages from their last one on may come again.
void CopyReader::begin_overlap() {
  const std::size_t current = m_sent.size() - 1;
  const std::uint32_t writer = m_sent[current].writer;
  if (m_reading_again || writer == 0) return;
  for (std::size_t k = current, looked = 0; k-- > 0 && looked < OVERLAP_MESSAGES; ++looked) {
    if (m_sent[k].writer != writer) continue;
    if (!m_sent[k].lines.empty()) m_named_overlap = Overlap{k, 0, current, {}};
    return;
  }
}

// Whether the line is the next of the overlap's, as they came before: a line of the message, or
// the header of the next one (its writer, and its time where both show one).
bool CopyReader::overlap_takes(std::string_view untrimmed) {
  Overlap& overlap = *m_named_overlap;
  const std::string_view line = text::trim(untrimmed);
  const auto take = [&] {
    overlap.taken.emplace_back(m_line, untrimmed);
    return true;
  };
  if (line.empty()) return take();
  const Sent& at = m_sent[overlap.message];
  if (overlap.line < at.lines.size()) {
    if (line_key(line) == at.lines[overlap.line]) {
      ++overlap.line;
      return take();
    }
    end_overlap(false);
    return false;
  }
  if (overlap.message + 1 == overlap.end) {
    end_overlap(true);
    return false;
  }
  const Sent& next = m_sent[overlap.message + 1];
  const auto same_clock = [&](std::string_view clock) { return clock.empty() || next.clock == 0 || line_key(clock) == next.clock; };
  const auto header = header_of(line);
  if (header && header->name.empty() && same_clock(header->clock)) return take();  // the time above the name
  const bool named = header ? !header->name.empty() && same_clock(header->clock)
                            : std::find(m_line_names.begin(), m_line_names.end(), line) != m_line_names.end();
  if (named && known_writer(header ? header->name : line) == next.writer) {
    ++overlap.message;
    overlap.line = 0;
    return take();
  }
  end_overlap(false);
  return false;
}

// The overlap is over: the lines said again are read once, as two screenshots showed them; or it
// was none, and the lines taken are read as any lines are.
void CopyReader::end_overlap(bool overlap) {
  const Overlap ended = std::move(*m_named_overlap);
  m_named_overlap.reset();
  if (overlap) {
    begin_message(m_sent[ended.message].writer, {});
    return;
  }
  const std::uint32_t number = m_line;
  m_reading_again = true;
  for (const auto& [taken_number, text] : ended.taken) {
    m_line = taken_number - 1;
    line(text);
  }
  m_reading_again = false;
  m_line = number;
}

void CopyReader::line(std::string_view untrimmed) {
  ++m_line;
  if (m_named_overlap && overlap_takes(untrimmed)) return;
  const std::string_view line = text::trim(untrimmed);
  if (line.empty()) {
    m_merger.push(line, m_line);
    m_cut_tail.reset();
    return;
  }
  if (const auto header = header_of(line)) {
    m_clock = header->name.empty() ? header->clock : std::string_view{};
    begin_message(writer_id(header->name), header->clock);
    return;
  }
  if (!m_line_names.empty() && std::find(m_line_names.begin(), m_line_names.end(), line) != m_line_names.end()) {
    const bool timed = !m_clock.empty();
    begin_message(writer_id(line), std::exchange(m_clock, {}));
    if (!timed) begin_overlap();
    return;
  }
  m_clock = {};
  if (overlaps(line)) return;
  if (const auto quoted = quote_of(line)) {
    quote(writer_id(quoted->name), quoted->text);
    return;
  }
  if (const auto named = split_name(line)) {
    // In a message begun by its writer's name and time, another writer's name before a colon
    // quotes that writer's bets.
    const Message& current = m_messages.back();
    const auto known = known_writer(named->first);
    if (current.headed && current.writer != 0 && known && *known != current.writer && !named->second.empty()) {
      quote(*known, named->second);
      return;
    }
    begin_message(writer_id(named->first), {});
    if (const auto quoted = quote_of(named->second)) {
      quote(writer_id(quoted->name), quoted->text);
      return;
    }
    body(named->second);
    return;
  }
  body(line);
}

void CopyReader::read() {
  const std::string_view normalized_text = m_text;
  // Names on lines of their own come right after a time alone: a chat that shows each message's
  // writer above it. A writer's name that a header with a time shows is theirs on a line of its
  // own too, as a screenshot that begins below the time shows it; but not the agent's, whom a
  // line alone most often calls ("老板").
  // A name-like line that comes back is a name too ("阿虎" above each of their messages, with no
  // time above some, or none anywhere); the agent's only once the chat shows names so.
  const auto name_like = [](std::string_view line) { return is_name(line) && is_plain_name(tokenize_slip_line(line, false)); };
  const auto add_name = [&](std::string_view name) {
    if (m_line_names.size() < LOOK_BACK && std::find(m_line_names.begin(), m_line_names.end(), name) == m_line_names.end()) {
      m_line_names.emplace_back(name);
    }
  };
  // A nickname on a line of its own is one wherever it stands.
  bool after_clock = false;
  for_each_line(normalized_text, [&](std::string_view untrimmed) {
    const std::string_view line = text::trim(untrimmed);
    if (line.empty()) return;
    const bool nickname = line.size() == 6 && is_nickname(tokenize_slip_line(line, false));
    if ((after_clock || nickname) && name_like(line)) add_name(line);
    if (const auto header = header_of(line); header && !header->name.empty() && !is_word(header->name, WordUse::Person) &&
                                             name_like(header->name)) {
      add_name(header->name);
    }
    after_clock = is_clock(line);
  });
  {
    const bool names_shown = !m_line_names.empty();
    std::vector<std::pair<std::string_view, unsigned>> lone;  // name-like lines of their own, counted
    for_each_line(normalized_text, [&](std::string_view untrimmed) {
      const std::string_view line = text::trim(untrimmed);
      if (line.empty() || line.size() > 12 || !name_like(line) || (!names_shown && is_word(line, WordUse::Person))) return;
      auto it = std::find_if(lone.begin(), lone.end(), [&](const auto& seen) { return seen.first == line; });
      if (it != lone.end()) {
        ++it->second;
      } else if (lone.size() < LOOK_BACK) {
        lone.emplace_back(line, 1);
      }
    });
    for (const auto& [line, seen] : lone) {
      if (seen >= 2 && std::find(m_line_names.begin(), m_line_names.end(), line) == m_line_names.end()) {
        m_line_names.emplace_back(line);
      }
    }
  }
  for_each_line(normalized_text, [&](std::string_view untrimmed) { line(untrimmed); });
  release_held();
  if (m_named_overlap) {
    const Overlap& overlap = *m_named_overlap;
    end_overlap(overlap.message + 1 == overlap.end && overlap.line == m_sent[overlap.message].lines.size());
  }
  m_merger.flush();
  end_message();
  finish();
}

// The struck-out bets leave the list; each group's first bet that stands carries its text.
void CopyReader::finish() {
  std::vector<TicketReading::Bet>& bets = m_out.bets;
  std::vector<bool> seen(m_out.groups.size(), false);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < bets.size(); ++k) {
    if (bets[k].number == 0) continue;
    TicketReading::Bet bet = bets[k];
    bet.first = !seen[bet.group];
    seen[bet.group] = true;
    bets[kept++] = bet;
  }
  bets.resize(kept);
  std::vector<std::uint32_t>& unread = m_out.unread;
  std::sort(unread.begin(), unread.end());
  unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
}

// What a copy of each kind of line gives ("25@80.00": 25 at 80.00; "?" after an amount: marked).
constexpr SlipExample HEADER_EXAMPLES[] = {{"小王 18:20\n07号 20\n老周 18:21\n07号 30\n小王 18:25\n07号取消", "7@30.00"}};
constexpr SlipExample NAME_LINE_EXAMPLES[] = {{"18:20\n小王\n07号 20\n18:21\n老周\n07号 30\n小王\n07号取消", "7@30.00"}};
constexpr SlipExample COLON_NAME_EXAMPLES[] = {{"小王：25号 80元\n老板：回复 小王：25号 80元", "25@80.00"}};
constexpr SlipExample QUOTE_EXAMPLES[] = {{"小王 18:20\n25号 80元\n老板 18:21\n「小王：25号 80元」", "25@80.00"},
                                          {"老板 18:21\n回复 小王：25号 80元\n收到", "25@80.00?"}};
constexpr SlipExample CUT_EXAMPLES[] = {{"16号3\n0元", "16@3.00?"}, {"12 50\n13 20", "12@50.00 13@20.00"}};
constexpr SlipExample MISTYPED_EXAMPLES[] = {{"9号20\n打错了 是19号20", "9@20.00? 19@20.00"}, {"07号 20\n打错 07号", ""}};

}  // namespace

void read_copy(std::string_view normalized_text, const zodiac::ZodiacMap& mapping, TicketReading& out) {
  CopyReader(mapping, out, normalized_text).read();
}

std::vector<SlipExamples> slip_copy_examples() {
  return {SlipExamples{"copy", "a writer's name and the time", HEADER_EXAMPLES},
          SlipExamples{"copy", "a name on a line of its own", NAME_LINE_EXAMPLES},
          SlipExamples{"copy", "a name before a colon", COLON_NAME_EXAMPLES},
          SlipExamples{"copy", "a quote", QUOTE_EXAMPLES},
          SlipExamples{"copy", "a line cut in its amount", CUT_EXAMPLES},
          SlipExamples{"copy", "a bet mistyped and written again", MISTYPED_EXAMPLES}};
}

}  // namespace kestrova::ocr
