#include "infra/ocr/parser.hpp"

#include <utf8proc.h>

#include "core/text.hpp"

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

// NFKC of the text, or none when it is not well-formed UTF-8.
std::optional<std::string> nfkc(std::string_view text) {
  if (text.empty()) return std::string();
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(mapped);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// Zero-width characters that recognition leaves between digits go; full-width punctuation that
// NFKC may have kept becomes its ASCII form.
std::string replace_special_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, pos, length);
    switch (c) {
      case 0xFEFF: case 0x200B: case 0x2060: break;
      case 0xFF0C: out += ','; break;
      case 0xFF0D: out += '-'; break;
      case 0xFF1A: out += ':'; break;
      case 0xFF1B: out += ';'; break;
      case 0xFF5C: out += '|'; break;
      default: out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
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

}  // namespace

std::vector<SegmentRange> split_bet_segments(std::string_view text) {
  std::vector<SegmentRange> segments;
  std::size_t begin = 0;
  std::size_t pos = 0;
  auto cut = [&](std::size_t separator_length) {
    segments.push_back(SegmentRange{begin, pos});
    pos += separator_length;
    begin = pos;
  };
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("\r\n")) {
      cut(2);
    } else if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == ';' || rest[0] == '|') {
      cut(1);
    } else if (rest.starts_with("、") || rest.starts_with("；") || rest.starts_with("｜")) {
      cut(3);
    } else {
      ++pos;
    }
  }
  segments.push_back(SegmentRange{begin, text.size()});
  return segments;
}

std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const bool blank = text[pos] == ' ' || text[pos] == '\t' || text.substr(pos).starts_with("\u00A0");
    if (blank) {
      length = text[pos] == ' ' || text[pos] == '\t' ? 1 : 2;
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
  const std::optional<std::string> composed = nfkc(raw);
  if (!composed) return std::nullopt;
  const std::string collapsed = collapse_blanks(replace_special_characters(*composed));
  const std::string_view trimmed = text::trim(collapsed);
  if (trimmed.empty()) return std::nullopt;
  return NormalizedSegment{std::string(raw), std::string(trimmed)};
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

bool is_refused_segment(std::string_view normalized, const Regex& scientific, const Regex& signed_number) {
  return scientific.search(normalized) || signed_number.search(normalized) || has_malformed_numeric_run(normalized);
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
