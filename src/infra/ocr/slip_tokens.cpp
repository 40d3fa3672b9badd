#include "infra/ocr/slip_tokens.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/text.hpp"
#include "core/zodiac.hpp"
#include "infra/ocr/parser.hpp"
#include "infra/ocr/slip_words.hpp"

namespace kestrova::ocr {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_lookalike(char c) { return lookalike_digit(c) != 0; }
bool is_digit_like(char c) { return is_digit(c) || is_lookalike(c); }

// Every sign's character is three bytes long.
bool is_sign_at(std::string_view text, std::size_t pos) {
  return pos + 3 <= text.size() && zodiac::zodiac_from_char(text.substr(pos, 3)).has_value();
}

// Circled and parenthesised numbers ("①", "⑴", "❶") number the lines of a slip; they are never
// bet numbers, though NFKC makes digits of them.
bool is_enclosed_number(char32_t c) {
  return (c >= 0x2460 && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793) || (c >= 0x3251 && c <= 0x325F) ||
         (c >= 0x3280 && c <= 0x3289) || (c >= 0x32B1 && c <= 0x32BF);
}

// A digit run's groups: "1,000" and "12,345.50" are one amount; "1,2,3" and "10,03" are not.
bool is_thousands(std::string_view run) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t comma = run.find(',', start);
    std::string_view group = run.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) {
      const std::size_t point = group.find('.');
      if (point != std::string_view::npos) group = group.substr(0, point);
    }
    for (const char c : group) {
      if (!is_digit(c)) return false;
    }
    if (first ? (group.empty() || group.size() > 3) : group.size() != 3) return false;
    if (comma == std::string_view::npos) return !first;
    first = false;
    start = comma + 1;
  }
}

// A fraction inside a run of ASCII digits and points must be one or two digits after the first
// point: "10.555" and "1.2.3" are no amounts. Look-alike letters are judged once repaired.
bool has_broken_fraction(std::string_view run) {
  std::size_t pos = 0;
  while (pos < run.size()) {
    if (!is_digit(run[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < run.size() && (is_digit(run[end]) || run[end] == '.')) ++end;
    const std::string_view digits = run.substr(pos, end - pos);
    const std::size_t point = digits.find('.');
    if (point != std::string_view::npos) {
      const std::string_view fraction = digits.substr(point + 1);
      if (fraction.empty() || fraction.size() > 2 || fraction.find('.') != std::string_view::npos) return true;
    }
    pos = end;
  }
  return false;
}

// Numbers of one or two digits parted by two or more points: "1.2.3" is a run, not an amount.
// Between the first and the last, one of three or four digits is two the OCR ran together
// ("06.25.2833.37"): a piece of the run that no bet number is.
bool is_point_list(std::string_view run) {
  if (std::count(run.begin(), run.end(), '.') < 2) return false;
  std::size_t digits = 0;
  bool first = true;
  for (const char c : run) {
    if (c == '.') {
      if (digits == 0 || digits > 4 || (digits > 2 && first)) return false;
      digits = 0;
      first = false;
    } else if (!is_digit(c) || ++digits > 4) {
      return false;
    }
  }
  return digits > 0 && digits <= 2;
}

// Digits with at most one point and one or two digits after it.
bool is_plain_amount(std::string_view digits) {
  const std::size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  if (whole.empty()) return false;
  for (const char c : whole) {
    if (!is_digit(c)) return false;
  }
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = digits.substr(point + 1);
  if (fraction.empty() || fraction.size() > 2) return false;
  for (const char c : fraction) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<zodiac::Zodiac> sign_of_emoji(char32_t c) {
  using enum zodiac::Zodiac;
  switch (c) {
    case 0x1F400: case 0x1F401: case 0x1F42D: return Rat;
    case 0x1F402: case 0x1F403: case 0x1F404: case 0x1F42E: return Ox;
    case 0x1F405: case 0x1F42F: return Tiger;
    case 0x1F407: case 0x1F430: return Rabbit;
    case 0x1F409: case 0x1F432: return Dragon;
    case 0x1F40D: return Snake;
    case 0x1F40E: case 0x1F434: return Horse;
    case 0x1F40F: case 0x1F410: case 0x1F411: return Goat;
    case 0x1F412: case 0x1F435: case 0x1F648: case 0x1F649: case 0x1F64A: return Monkey;  // … and 🙈 🙉 🙊
    case 0x1F413: case 0x1F414: case 0x1F423: case 0x1F424: case 0x1F425: return Rooster;
    case 0x1F415: case 0x1F436: case 0x1F429: return Dog;
    case 0x1F416: case 0x1F417: case 0x1F437: case 0x1F43D: return Pig;
    default: return std::nullopt;
  }
}

namespace {

void put_utf8(char32_t c, char* out) {  // three bytes
  out[0] = static_cast<char>(0xE0 | (c >> 12));
  out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (c & 0x3F));
}

// Whether a run of numerals beside `c` writes a bet's number or amount: after a word of a bet
// ("12号 两百", "号八十块") and before one ("二十五号", "五十元"), or with marks or blanks around it.
// A numeral that is a letter of a word ("三哥", "周一", "一共", "二中二") stays the word's.
bool numeral_may_follow(char32_t c) {
  switch (c) {
    case U'号': case U'各': case U'每': case U'注': case U'个': case U'共': case U'成': case U'为': case U'加':
    case U'减': case U'少': case U'改': case U'特': case U'买': case U'押': case U'下': case U'是':
      return true;
    default:
      return zodiac::zodiac_from_code_point(c).has_value();
  }
}
bool numeral_may_precede(char32_t c, bool one_numeral) {
  switch (c) {
    case U'号': case U'元': case U'块': case U'米': case U'蚊': case U'点': case U'月': case U'日':
      return true;
    case U'个': case U'各': case U'每': case U'年': case U'时': case U'分':
      return !one_numeral;
    default:
      // The next sign after a sign's amount ("狗三十猪三十").
      return !one_numeral && zodiac::zodiac_from_code_point(c).has_value();
  }
}

// Whether a numeral stands across the blanks and commas that part runs of numbers, after `at`
// (`forward`) or before it: a lone numeral beside one is a number of the run ("五 十五 廿五 各二十").
bool numeral_across(std::string_view s, std::size_t at, bool forward) {
  constexpr std::string_view DUN = "、";
  while (true) {
    if (forward) {
      if (at < s.size() && (s[at] == ' ' || s[at] == ',')) {
        ++at;
      } else if (s.substr(at).starts_with(DUN)) {
        at += DUN.size();
      } else {
        break;
      }
    } else {
      if (at > 0 && (s[at - 1] == ' ' || s[at - 1] == ',')) {
        --at;
      } else if (s.substr(0, at).ends_with(DUN)) {
        at -= DUN.size();
      } else {
        break;
      }
    }
  }
  const bool parted = forward ? at < s.size() : at > 0;
  if (!parted) return false;
  std::size_t letter = at;
  if (!forward) {
    do --letter;
    while (letter > 0 && (static_cast<unsigned char>(s[letter]) & 0xC0) == 0x80);
  }
  const auto decoded = text::decode_utf8_at(s, letter);
  return decoded && is_numeral(simplified(decoded->code_point));
}

// The line as the tokens read it: traditional characters made simplified in place (both three
// bytes long: the offsets stay), and every run of Chinese numerals that writes a bet's number or
// amount made its digits ("二十五号八十块" reads as "25号80块"), a change of the text as
// normalising makes them. A lone numeral stands for a digit only before 号 or a unit ("五元").
void read_as_digits(SearchText& search) {
  std::string& s = search.text;
  struct Run {
    std::size_t begin, end;
    std::string digits;
  };
  std::vector<Run> runs;
  std::size_t change = 0;
  // A digit's keycap ("7⃣", with or without the emoji's selector after it).
  constexpr std::string_view KEYCAP = "\xE2\x83\xA3";
  constexpr std::string_view SELECTOR = "\xEF\xB8\x8F";
  const auto keycap_at = [&](std::size_t at) { return is_digit(s[at]) && std::string_view(s).substr(at + 1).starts_with(KEYCAP); };
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      // Keycap digits before 号 or a unit ("1⃣7⃣号") are that number, as a circled one is.
      if (keycap_at(pos) && (pos == 0 || !is_digit(s[pos - 1]))) {
        std::string digits;
        std::size_t end = pos;
        while (end < s.size() && keycap_at(end)) {
          digits += s[end];
          end += 1 + KEYCAP.size();
          if (std::string_view(s).substr(end).starts_with(SELECTOR)) end += SELECTOR.size();
        }
        const auto next = text::decode_utf8_at(s, end);
        while (change < search.changes.size() && search.changes[change].end <= pos) ++change;
        const bool changed = change < search.changes.size() && search.changes[change].begin < end;
        if (next && numeral_may_precede(simplified(next->code_point), true) && !changed) {
          runs.push_back(Run{pos, end, std::move(digits)});
        }
        pos = end;
        continue;
      }
      ++pos;
      continue;
    }
    const auto decoded = text::decode_utf8_at(s, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    if (const char32_t simple = simplified(decoded->code_point); simple != decoded->code_point) {
      put_utf8(simple, &s[pos]);
    }
    if (!is_numeral(simplified(decoded->code_point))) {
      pos += decoded->length;
      continue;
    }
    const std::size_t begin = pos;
    std::size_t end = pos;
    std::size_t chars = 0;
    char32_t next = 0;
    while (end < s.size()) {
      const auto d = text::decode_utf8_at(s, end);
      if (!d) break;
      const char32_t c = simplified(d->code_point);
      if (!is_numeral(c)) {
        next = c;
        break;
      }
      if (c != d->code_point) put_utf8(c, &s[end]);
      end += d->length;
      ++chars;
    }
    pos = end;
    while (change < search.changes.size() && search.changes[change].end <= begin) ++change;
    if (change < search.changes.size() && search.changes[change].begin < end) continue;  // a character NFKC made
    const auto value = numeral_value(std::string_view(s).substr(begin, end - begin));
    if (!value) continue;
    const bool one = chars == 1;
    bool after = begin == 0;
    if (!after) {
      std::size_t back = begin - 1;
      while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
      const auto p = text::decode_utf8_at(s, back);
      const char32_t prev = p ? p->code_point : 0;
      after = prev < 0x80 ? !(is_digit(static_cast<char>(prev)) || is_ascii_letter(static_cast<char>(prev)))
                          : !is_letter(prev) || numeral_may_follow(prev);
    }
    bool before = end == s.size() || next == 0;
    if (!before) {
      before = next < 0x80 ? !(is_digit(static_cast<char>(next)) || is_ascii_letter(static_cast<char>(next)))
                           : !is_letter(next) || numeral_may_precede(next, one);
    }
    if (one && !(next != 0 && next >= 0x80 && numeral_may_precede(next, true)) &&
        !(numeral_across(s, begin, false) || numeral_across(s, end, true))) {
      continue;
    }
    if (after && before) runs.push_back(Run{begin, end, std::to_string(*value)});
  }
  if (runs.empty()) return;
  // The text anew with the digits in, and the changes of the normalising moved to match.
  std::string text;
  text.reserve(s.size());
  std::vector<SearchText::Change> changes;
  changes.reserve(search.changes.size() + runs.size());
  std::size_t copied = 0;
  std::ptrdiff_t shift = 0;
  std::size_t old = 0;
  const auto move_changes_before = [&](std::size_t offset) {
    for (; old < search.changes.size() && search.changes[old].begin < offset; ++old) {
      SearchText::Change moved = search.changes[old];
      moved.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(moved.begin) + shift);
      moved.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(moved.end) + shift);
      changes.push_back(moved);
    }
  };
  for (const Run& run : runs) {
    move_changes_before(run.begin);
    text.append(s, copied, run.begin - copied);
    const std::size_t source_begin = search.source_offset(run.begin, false);
    const std::size_t source_end = search.source_offset(run.end, true);
    changes.push_back(SearchText::Change{text.size(), text.size() + run.digits.size(), source_begin, source_end});
    text += run.digits;
    copied = run.end;
    shift += static_cast<std::ptrdiff_t>(run.digits.size()) - static_cast<std::ptrdiff_t>(run.end - run.begin);
  }
  move_changes_before(s.size() + 1);
  text.append(s, copied);
  search.text = std::move(text);
  search.changes = std::move(changes);
}

SearchText searched(std::string_view source) {
  SearchText search = normalize_for_search(source);
  read_as_digits(search);
  return search;
}

class Lexer {
 public:
  Lexer(std::string_view source, bool lines_join) : m_source(source), m_search(searched(source)), m_join(lines_join) {
    m_out.tokens.reserve(m_search.text.size() / 3 + 1);
  }

  SlipTokens run() {
    const std::string_view s = m_search.text;
    std::size_t change = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
      while (change < m_search.changes.size() && m_search.changes[change].end <= pos) ++change;
      // A circled number before 号 ("⑦号") is that number; elsewhere it numbers a line.
      if (change < m_search.changes.size() && m_search.changes[change].begin == pos && enclosed_at(change) &&
          !std::string_view(m_search.text).substr(m_search.changes[change].end).starts_with("号")) {
        push(TokenKind::LineNo, pos, m_search.changes[change].end);
        pos = m_search.changes[change].end;
        continue;
      }
      const char c = s[pos];
      if (c == '\n') {
        push(m_join ? TokenKind::Join : TokenKind::Separator, pos, pos + 1, c);
        m_blank = m_join;
        ++pos;
      } else if (c == '\r' || c == ';' || c == '|') {
        push(TokenKind::Separator, pos, pos + 1, c);
        ++pos;
      } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
        m_blank = true;
        ++pos;
      } else if (is_digit_like(c)) {
        pos = number_or_word(pos, false);
      } else if (is_ascii_letter(c)) {
        pos = ascii_word(pos);
      } else if ((c == '+' || c == '-') && (m_blank || m_out.tokens.empty() || last_is_separator()) &&
                 pos + 1 < s.size() && is_digit(s[pos + 1])) {
        pos = number_or_word(pos + 1, true);
      } else if (c == '$') {
        push(TokenKind::Currency, pos, pos + 1);
        ++pos;
      } else if (static_cast<unsigned char>(c) < 0x80) {
        push(TokenKind::Punct, pos, pos + 1, c);
        ++pos;
      } else {
        pos = wide(pos);
      }
    }
    blur_numbers_beside_blanks();
    finish_offsets();
    m_out.normalized = std::move(m_search.text);
    return std::move(m_out);
  }

 private:
  bool enclosed_at(std::size_t change) const {
    const auto decoded = text::decode_utf8_at(m_source, m_search.changes[change].source_begin);
    return decoded && is_enclosed_number(decoded->code_point);
  }

  // A glyph the OCR puts where it could not read a character ("1▯号", "2?号 ?0", "狗 5▢", "▒8号"):
  // the digits it touches are not the number written, so no form takes them as one.
  void blur_numbers_beside_blanks() {
    static constexpr std::string_view lost_glyphs[] = {"▯", "▢", "□", "■", "◻", "⬜", "◯", "○",
                                                       "▒", "░", "▓", "\uFFFD"};
    std::vector<Token>& t = m_out.tokens;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind != TokenKind::Punct || t[i].mark != '?') continue;
      const std::string_view glyph = std::string_view(m_search.text).substr(t[i].begin, t[i].end - t[i].begin);
      const bool touches_next = i + 1 < t.size() && t[i + 1].begin == t[i].end &&
                                (t[i + 1].kind == TokenKind::Number || t[i + 1].kind == TokenKind::Hao);
      const bool touches_previous = i > 0 && t[i - 1].kind == TokenKind::Number && t[i - 1].end == t[i].begin;
      // Before digits or 号 a question mark stands for one. After an amount a writer asks with the
      // full-width "？" ("14号50？"); the half-width one there is the OCR's ("2号3?").
      const bool half_width = m_source[m_search.source_offset(t[i].begin, false)] == '?';
      const bool lost = glyph == "?" ? touches_next || (touches_previous && half_width)
                                     : std::ranges::find(lost_glyphs, glyph) != std::end(lost_glyphs);
      if (!lost) continue;
      if (touches_previous) t[i - 1].malformed = true;
      if (i + 1 < t.size() && t[i + 1].kind == TokenKind::Number && t[i + 1].begin == t[i].end) t[i + 1].malformed = true;
    }
  }

  bool last_is_separator() const {
    const TokenKind kind = m_out.tokens.back().kind;
    return kind == TokenKind::Separator || kind == TokenKind::Join;
  }

  Token& push(TokenKind kind, std::size_t begin, std::size_t end, char mark = 0) {
    Token token;
    token.kind = kind;
    token.blank_before = m_blank;
    token.mark = mark;
    token.begin = static_cast<std::uint32_t>(begin);
    token.end = static_cast<std::uint32_t>(end);
    m_blank = false;
    // A token takes a byte of the text at least, so a line that outgrows the first room takes
    // room for that many at once: a long line would otherwise copy its tokens into a list twice
    // as long, and again, each time into memory never touched before. Room never used is never
    // touched.
    if (m_out.tokens.size() == m_out.tokens.capacity()) m_out.tokens.reserve(m_search.text.size() + 1);
    m_out.tokens.push_back(token);
    return m_out.tokens.back();
  }

  // A word goes on over letters of any script with nothing between.
  void word(std::size_t begin, std::size_t end) {
    if (!m_blank && !m_out.tokens.empty() && m_out.tokens.back().kind == TokenKind::Word &&
        m_out.tokens.back().end == begin) {
      m_out.tokens.back().end = static_cast<std::uint32_t>(end);
      return;
    }
    push(TokenKind::Word, begin, end);
  }

  std::size_t ascii_word(std::size_t pos) {
    const std::string_view s = m_search.text;
    std::size_t end = pos;
    while (end < s.size() && is_ascii_letter(s[end])) ++end;
    word(pos, end);
    return end;
  }

  // Digits and look-alike letters with the points and commas between them; a run without a
  // digit is a word ("SO", "Boss").
  std::size_t number_or_word(std::size_t pos, bool signed_number) {
    const std::string_view s = m_search.text;
    std::size_t end = pos;
    bool digit = false;
    while (end < s.size()) {
      const char c = s[end];
      if (is_digit(c)) {
        digit = true;
      } else if (!is_lookalike(c) &&
                 !((c == '.' || c == ',') && end > pos && end + 1 < s.size() && is_digit_like(s[end + 1]))) {
        break;
      }
      ++end;
    }
    if (!digit) return ascii_word(pos);
    // Letters right after the run that are no look-alikes make one word with their own: "10x2"
    // is 10, a word, then 2, as the digits stand; an exponent ("1e3") makes it no amount.
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E') && is_digit(s[end - 1])) {
      std::size_t exponent = end + 1;
      if (exponent < s.size() && (s[exponent] == '+' || s[exponent] == '-')) ++exponent;
      if (exponent < s.size() && is_digit(s[exponent])) {
        while (exponent < s.size() && is_digit(s[exponent])) ++exponent;
        Token& token = push(TokenKind::Number, pos, exponent);
        token.malformed = true;
        token.signed_number = signed_number;
        if (signed_number) m_sign_begin.push_back(m_out.tokens.size() - 1);
        return exponent;
      }
    }
    const std::string_view run = s.substr(pos, end - pos);
    const char list_mark = run.find(',') != std::string_view::npos   ? (is_thousands(run) ? 0 : ',')
                           : is_point_list(run) || is_point_pair(run, end) ? '.'
                                                                          : 0;
    if (list_mark != 0) {
      // A list ("1,2,3", "10,03", "1.2.3"): each piece is a number of its own, parted by tight
      // marks; an amount with its thousands groups may lead it ("3,000，45号" once a full-width
      // comma reads as ","): that is one number.
      std::size_t start = pos;
      bool first = true;
      if (list_mark == ',') {
        for (std::size_t comma = run.rfind(','); comma != std::string_view::npos && comma > 0; comma = run.rfind(',', comma - 1)) {
          if (!is_thousands(run.substr(0, comma))) continue;
          piece(pos, pos + comma, signed_number);
          start = pos + comma + 1;
          first = false;
          break;
        }
      }
      while (start <= end) {
        std::size_t comma = s.find(list_mark, start);
        if (comma == std::string_view::npos || comma > end) comma = end;
        if (!first) push(TokenKind::Punct, start - 1, start, list_mark);
        piece(start, comma, signed_number && first);
        first = false;
        start = comma + 1;
      }
    } else {
      piece(pos, end, signed_number);
    }
    if (end < s.size() && (end + 1 == s.size() || !is_ascii_letter(s[end + 1]))) {
      const char letter = static_cast<char>(s[end] | 0x20);
      if (letter == 'w' || letter == 'k') {
        push(TokenKind::Multiplier, end, end + 1, letter);
        return end + 1;
      }
    }
    return end;
  }

  // Two numbers parted by one point before an each-word ("05.17各20") are two numbers, as
  // "05.17.33各20" is three; "5.17" anywhere else is an amount.
  bool is_point_pair(std::string_view run, std::size_t end) const {
    const std::size_t point = run.find('.');
    if (point == std::string_view::npos || point == 0 || point > 2 || run.size() - point - 1 == 0 ||
        run.size() - point - 1 > 2 || run.find_first_not_of("0123456789.") != std::string_view::npos) {
      return false;
    }
    const std::string_view s = m_search.text;
    std::size_t next = end;
    while (next < s.size() && s[next] == ' ') ++next;
    const std::string_view rest = s.substr(next);
    return rest.starts_with("各") || rest.starts_with("每");
  }

  void piece(std::size_t begin, std::size_t end, bool signed_number) {
    const std::string_view text = std::string_view(m_search.text).substr(begin, end - begin);
    unsigned lookalikes = 0;
    bool digit = false;
    for (const char c : text) {
      if (is_lookalike(c)) ++lookalikes;
      if (is_digit(c)) digit = true;
    }
    if (!digit) {
      word(begin, end);
      return;
    }
    const bool grouped = text.find(',') != std::string_view::npos;
    bool malformed = has_broken_fraction(text);
    if (!malformed && lookalikes > 0) {
      const std::string repaired = number_digits(text);
      // A repair stands only when it gives an amount; else the letters are a word's.
      if (!(grouped ? is_thousands(repaired) : is_plain_amount(repaired))) {
        word(begin, end);
        return;
      }
    } else if (!malformed && !grouped && !is_plain_amount(text)) {
      malformed = true;
    }
    Token& token = push(TokenKind::Number, begin, end);
    token.signed_number = signed_number;
    token.lookalikes = static_cast<std::uint8_t>(std::min(lookalikes, 255U));
    token.grouped = grouped;
    token.fraction = text.find('.') != std::string_view::npos;
    token.malformed = malformed;
    if (signed_number) m_sign_begin.push_back(m_out.tokens.size() - 1);
  }

  std::size_t wide(std::size_t pos) {
    const std::string_view s = m_search.text;
    const auto decoded = text::decode_utf8_at(s, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    const char32_t c = decoded ? decoded->code_point : 0xFFFD;
    if (text::is_white_space(c)) {
      m_blank = true;
      return pos + length;
    }
    // Bytes that are no UTF-8 part the bets around them, as a line break does: no raw holds them.
    if (c == 0xFFFD && !text::decode_utf8_at(m_source, m_search.source_offset(pos, false))) {
      push(TokenKind::Separator, pos, pos + length, '?');
      return pos + length;
    }
    if (c == 0xA5) {
      push(TokenKind::Currency, pos, pos + length);
      return pos + length;
    }
    if (c == 0x3001) {
      push(TokenKind::Punct, pos, pos + length, DUN_MARK);
      return pos + length;
    }
    if (sign_of_emoji(c)) {
      push(TokenKind::Punct, pos, pos + length, EMOJI_SIGN_MARK);
      return pos + length;
    }
    if (c == 0xFF5E || c == 0x301C) {  // full-width and wave tildes, as "~"
      push(TokenKind::Punct, pos, pos + length, '~');
      return pos + length;
    }
    if (const auto sign = common_sign_name_at(pos)) {
      push(TokenKind::Sign, *sign, *sign + 3);
      return pos + 6;
    }
    if (length == 3 && zodiac::zodiac_from_code_point(c)) {
      if (inside_word(pos) || letter_follows_sign(pos + length)) {
        word(pos, pos + length);
      } else {
        push(TokenKind::Sign, pos, pos + length);
      }
      return pos + length;
    }
    // Right after digits, or after numerals that write no number the reader knows ("幺八码").
    const bool after_digits = !m_blank && !m_out.tokens.empty() && m_out.tokens.back().end == pos &&
                              (m_out.tokens.back().kind == TokenKind::Number || ends_in_digit_numeral(m_out.tokens.back()));
    if (const SlipWord* found = token_word_at(s, pos, after_digits)) {
      // A word that holds another's letters ("收到", not the range word 到) goes on as words do.
      if (found->kind == TokenKind::Word) {
        word(pos, pos + found->text.size());
      } else {
        push(found->kind, pos, pos + found->text.size(), found->mark);
      }
      return pos + found->text.size();
    }
    if (is_letter(c)) {
      word(pos, pos + length);
    } else {
      push(TokenKind::Punct, pos, pos + length, '?');
    }
    return pos + length;
  }

  // A sign's common name of two characters ("兔子", "老鼠") is a bet on the sign, its other
  // character saying nothing, where an amount, an each-word or another sign of a run follows it.
  // Elsewhere it is a writer's nickname ("猴子 11:22", "猴子：龙100", a name on its own line), as
  // is a longer name that begins with it ("兔子哥"). Where the sign's character starts, if one
  // begins at pos.
  std::optional<std::size_t> common_sign_name_at(std::size_t pos) const {
    struct Name {
      std::string_view text;
      std::size_t sign;  // the offset of the sign's character in it
    };
    static constexpr Name NAMES[] = {{"老鼠", 3}, {"老虎", 3}, {"兔子", 0}, {"猴子", 0}};
    const std::string_view s = m_search.text;
    for (const Name& name : NAMES) {
      if (s.substr(pos, name.text.size()) != name.text) continue;
      std::size_t next = pos + name.text.size();
      while (next < s.size() && s[next] == ' ') ++next;
      const std::string_view after = s.substr(next);
      const bool bet_follows = (!after.empty() && after[0] >= '0' && after[0] <= '9') || after.starts_with("各") ||
                               after.starts_with("、");
      if (inside_word(pos) || !bet_follows) return std::nullopt;
      return pos + name.sign;
    }
    return std::nullopt;
  }

  // Whether a letter at pos goes on the word right before it, with no blank between.
  bool inside_word(std::size_t pos) const {
    return !m_blank && !m_out.tokens.empty() && m_out.tokens.back().kind == TokenKind::Word && m_out.tokens.back().end == pos;
  }

  bool ends_in_digit_numeral(const Token& token) const {
    if (token.kind != TokenKind::Word || token.end - token.begin < 3) return false;
    const auto last = text::decode_utf8_at(m_search.text, token.end - 3);
    return last && is_digit_numeral(simplified(last->code_point));
  }

  // A sign followed by a letter that is neither a sign nor a word of the slip is the start of a
  // name ("牛哥", "马云"), not a bet on the sign.
  bool letter_follows_sign(std::size_t next) const {
    const std::string_view s = m_search.text;
    if (next >= s.size() || static_cast<unsigned char>(s[next]) < 0x80) return false;
    if (is_sign_at(s, next) || token_word_at(s, next, false) != nullptr) return false;
    const auto decoded = text::decode_utf8_at(s, next);
    return decoded && is_letter(decoded->code_point);
  }

  // The tokens' offsets come in the order of the text, so the changes are walked once beside
  // them rather than searched for each offset: a search over the changes of a long line costs
  // more the longer the line, and misses the cache at every step.
  void finish_offsets() {
    SourceOffsets offsets(m_search);
    for (Token& token : m_out.tokens) {
      token.source_begin = static_cast<std::uint32_t>(offsets.of(token.begin, false));
      token.source_end = static_cast<std::uint32_t>(offsets.of(token.end, true));
    }
    // A signed number's raw starts at its sign.
    SourceOffsets sign_offsets(m_search);
    for (const std::size_t index : m_sign_begin) {
      Token& token = m_out.tokens[index];
      token.source_begin = static_cast<std::uint32_t>(sign_offsets.of(token.begin - 1, false));
    }
  }

  // SearchText::source_offset for offsets asked in ascending order, walking the changes once.
  class SourceOffsets {
   public:
    explicit SourceOffsets(const SearchText& search) : m_search(search) {}

    std::size_t of(std::size_t offset, bool is_end) {
      const std::vector<SearchText::Change>& changes = m_search.changes;
      if (offset < m_last) return m_search.source_offset(offset, is_end);  // never so, but exact if it were
      m_last = offset;
      while (m_after < changes.size() && changes[m_after].begin <= offset) ++m_after;
      if (m_after == 0) return offset;
      const SearchText::Change& change = changes[m_after - 1];
      if (offset >= change.end) return change.source_end + (offset - change.end);
      if (offset == change.begin) return change.source_begin;
      return is_end ? change.source_end : change.source_begin;
    }

   private:
    const SearchText& m_search;
    std::size_t m_after = 0;  // the first change that begins after the offset asked last
    std::size_t m_last = 0;
  };

  std::string_view m_source;
  SearchText m_search;
  bool m_join;
  bool m_blank = false;
  SlipTokens m_out;
  std::vector<std::size_t> m_sign_begin;
};

}  // namespace

std::string number_digits(std::string_view token_text) {
  std::string digits(token_text);
  for (char& c : digits) {
    if (const char d = lookalike_digit(c)) c = d;
  }
  return digits;
}

std::size_t each_one_end(const SlipTokens& tokens, const std::vector<Token>& t, std::size_t at) {
  if (is_kind(t, at, TokenKind::Each) && tokens.text_of(t[at]) == "一注") return at + 1;
  const bool one = is_mark(t, at, "/") || (is_kind(t, at, TokenKind::Word) && tokens.text_of(t[at]) == "一" &&
                                           at + 1 < t.size() && !t[at + 1].blank_before);
  const bool each = is_kind(t, at + 1, TokenKind::Zhu) ||
                    (is_kind(t, at + 1, TokenKind::SignUnit) && tokens.text_of(t[at + 1]) == "个");
  return one && each ? at + 2 : 0;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // A radical ("⺶", "⻊") is a symbol to Unicode, but on a slip it is the part of a character the
  // OCR broke: a letter of a word.
  if (c >= 0x2E80 && c <= 0x2FDF) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

SlipTokens tokenize_slip_line(std::string_view line, bool lines_join) {
  if (line.size() >= std::numeric_limits<std::uint32_t>::max()) return {};
  return Lexer(line, lines_join).run();
}

}  // namespace kestrova::ocr
