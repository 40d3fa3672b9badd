#include "infra/ocr/parser.hpp"

#include <utf8proc.h>

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdlib>
#include <memory>

namespace kestrova::ocr {
namespace {

// The code point at `pos` and its length in bytes; a malformed sequence reads as U+FFFD with
// length 1 (it is never white space nor one of the characters looked for).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto decoded = text::decode_utf8_at(text, pos);
  length = decoded ? decoded->length : 1;
  return decoded ? decoded->code_point : 0xFFFD;
}

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const noexcept { std::free(p); }
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// NFKC of the text, or none when it is not well-formed UTF-8. ASCII is its own NFKC form, and
// most recognised segments are ASCII: they skip the library's copy.
std::optional<std::string> nfkc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(mapped);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// What replace_special_characters does to one character, appended to `out`.
void append_special_replaced(char32_t c, std::string_view encoded, std::string& out) {
  switch (c) {
    case 0xFEFF: case 0x200B: case 0x2060: break;
    case 0xFF0C: out += ','; break;
    case 0xFF0D: out += '-'; break;
    case 0xFF1A: out += ':'; break;
    case 0xFF1B: out += ';'; break;
    case 0xFF5C: out += '|'; break;
    // The minus sign of typeset text signs a number as "-" does.
    case 0x2212: out += '-'; break;
    default: out.append(encoded);
  }
}

// Zero-width characters that recognition leaves between digits go; full-width punctuation that
// NFKC may have kept becomes its ASCII form.
std::string replace_special_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, pos, length);
    append_special_replaced(c, text.substr(pos, length), out);
    pos += length;
  }
  return out;
}

// Every character replace_special_characters changes is encoded with one of these lead bytes
// (U+2000 to U+2FFF, U+F000 to U+FFFF); a text without them comes out as it went in.
bool may_hold_special_characters(std::string_view text) {
  return text.find_first_of("\xE2\xEF") != std::string_view::npos;
}

void append_code_point(char32_t c, std::string& out) {
  std::array<utf8proc_uint8_t, 4> bytes{};
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes.data());
  const std::string_view encoded(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
  append_special_replaced(c, encoded, out);
}

// One character with the combining marks after it, normalised. A lone character whose
// compatibility decomposition is itself or one other character (a full-width digit or mark, any
// Chinese character) needs no composition and no allocation; anything else goes whole through
// the library, as the segment would.
void append_normalized_cluster(std::string_view cluster, char32_t first, bool single, std::string& out) {
  if (single) {
    std::array<utf8proc_int32_t, 4> decomposed{};
    int boundclass = 0;
    const utf8proc_ssize_t count =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(first), decomposed.data(),
                                static_cast<utf8proc_ssize_t>(decomposed.size()),
                                static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &boundclass);
    if (count == 1) {
      if (static_cast<char32_t>(decomposed[0]) == first) {
        append_special_replaced(first, cluster, out);
      } else {
        append_code_point(static_cast<char32_t>(decomposed[0]), out);
      }
      return;
    }
  }
  const auto composed = nfkc(cluster);
  if (!composed) {
    out += "\xEF\xBF\xBD";
    return;
  }
  for (std::size_t pos = 0; pos < composed->size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(*composed, pos, length);
    append_special_replaced(c, std::string_view(*composed).substr(pos, length), out);
    pos += length;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The integer part of a run that contains ",": 1-3 digits, then groups of exactly 3.
bool well_grouped(std::string_view integer_part) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t comma = integer_part.find(',', start);
    const std::string_view group = integer_part.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!all_ascii_digits(group)) return false;
    if (first ? (group.empty() || group.size() > 3) : group.size() != 3) return false;
    if (comma == std::string_view::npos) return true;
    first = false;
    start = comma + 1;
  }
}

bool malformed_run(std::string_view run) {
  const std::size_t point = run.find('.');
  const std::string_view integer_part = run.substr(0, point);
  if (point != std::string_view::npos) {
    const std::string_view fraction = run.substr(point + 1);
    if (fraction.empty() || fraction.size() > 2 || !all_ascii_digits(fraction)) return true;
  }
  return integer_part.find(',') != std::string_view::npos && !well_grouped(integer_part);
}

// Compiled on first use and shared read-only by every thread afterwards.
const Regex& signed_regex() {
  static const Regex regex = Regex::compile_or_die(SIGNED_PATTERN, "signed regex must compile");
  return regex;
}
const Regex& scientific_regex() {
  static const Regex regex = Regex::compile_or_die(SCIENTIFIC_PATTERN, "scientific regex must compile");
  return regex;
}

}  // namespace

char lookalike_digit(char c) {
  switch (c) {
    case 'I': case 'l': return '1';
    case 'O': case 'o': return '0';
    case 'S': return '5';
    case 'Z': return '2';
    case 'B': return '8';
    default: return 0;
  }
}

std::vector<SegmentRange> split_bet_segments(std::string_view text) {
  std::vector<SegmentRange> segments;
  for_each_bet_segment(text, [&](SegmentRange range) { segments.push_back(range); });
  return segments;
}

std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const bool nbsp = text[pos] == '\xC2' && pos + 1 < text.size() && text[pos + 1] == '\xA0';
    const bool blank = text[pos] == ' ' || text[pos] == '\t' || nbsp;
    if (blank) {
      length = nbsp ? 2 : 1;
      if (!in_blank) out += ' ';
    } else {
      out += text[pos];
    }
    in_blank = blank;
    pos += length;
  }
  return out;
}

std::optional<NormalizedSegment> normalize_bet_segment(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > end || end > text.size()) return std::nullopt;
  const std::string_view raw = text.substr(begin, end - begin);
  std::optional<std::string> composed = nfkc(raw);
  if (!composed) return std::nullopt;
  if (may_hold_special_characters(*composed)) composed = replace_special_characters(*composed);
  std::string collapsed = collapse_blanks(*composed);
  const std::string_view trimmed = text::trim(collapsed);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed text kept in the collapsed one's own buffer.
  const std::size_t leading = static_cast<std::size_t>(trimmed.data() - collapsed.data());
  const std::size_t kept = trimmed.size();
  collapsed.erase(0, leading);
  collapsed.resize(kept);
  return NormalizedSegment{std::string(raw), std::move(collapsed)};
}

SearchText normalize_for_search(std::string_view text) {
  SearchText out;
  out.text.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      // ASCII is its own form: copy the whole run at once.
      std::size_t end = pos + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      out.text.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const std::size_t begin = out.text.size();
    const auto first = text::decode_utf8_at(text, pos);
    std::size_t end = pos + (first ? first->length : 1);
    if (!first) {
      out.text += "\xEF\xBF\xBD";
    } else {
      bool single = true;
      while (end < text.size()) {
        const auto next = text::decode_utf8_at(text, end);
        if (!next || utf8proc_get_property(static_cast<utf8proc_int32_t>(next->code_point))->combining_class == 0) break;
        end += next->length;
        single = false;
      }
      append_normalized_cluster(text.substr(pos, end - pos), first->code_point, single, out.text);
    }
    if (std::string_view(out.text).substr(begin) != text.substr(pos, end - pos)) {
      out.changes.push_back(SearchText::Change{begin, out.text.size(), pos, end});
    }
    pos = end;
  }
  return out;
}

std::size_t SearchText::source_offset(std::size_t offset, bool is_end) const {
  const auto after = std::upper_bound(changes.begin(), changes.end(), offset,
                                      [](std::size_t value, const Change& change) { return value < change.begin; });
  if (after == changes.begin()) return offset;
  const Change& change = *std::prev(after);
  if (offset >= change.end) return change.source_end + (offset - change.end);
  if (offset == change.begin) return change.source_begin;
  return is_end ? change.source_end : change.source_begin;
}

bool has_malformed_numeric_run(std::string_view normalized) {
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    if (!is_ascii_digit(normalized[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < normalized.size() &&
           (is_ascii_digit(normalized[end]) || normalized[end] == '.' || normalized[end] == ',')) {
      ++end;
    }
    if (malformed_run(normalized.substr(pos, end - pos))) return true;
    pos = end;
  }
  return false;
}

bool is_refused_segment(std::string_view normalized) {
  // Each pattern names a character without which it cannot match; most segments hold neither.
  const bool exponent = normalized.find_first_of("eE") != std::string_view::npos;
  const bool sign = normalized.find_first_of("+-") != std::string_view::npos;
  return (exponent && scientific_regex().search(normalized)) || (sign && signed_regex().search(normalized)) ||
         has_malformed_numeric_run(normalized);
}

std::optional<money::Amount> read_bet_amount(std::string_view captured) {
  std::string digits;
  digits.reserve(captured.size());
  for (const char c : captured) {
    if (c != ',') digits += c;
  }
  // parse_amount refuses what the decimal cannot hold, more than two places and the range.
  auto amount = money::parse_amount(digits);
  if (!amount) return std::nullopt;
  return *amount;
}

bool amount_equals_number(const money::Amount& amount, std::uint8_t number) {
  return amount.cents() == static_cast<std::int64_t>(number) * 100;
}

}  // namespace kestrova::ocr
