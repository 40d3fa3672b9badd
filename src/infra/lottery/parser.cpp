/*
 * Turns a decoded source reply into a FetchedDraw. pick_draw_record finds the record,
 * parse_draw_record checks its three text fields and splits the open code, and
 * draw_parse_error_text renders any refusal. special_separator decides which of the two open-code
 * forms applies by finding a '+' that ends a number. parse_open_code_numbers and parse_draw_number
 * then check each number against 1 to 49. Views returned along the way point into the JSON
 * strings, so the record must outlive them until parse_draw_record copies them into the result.
 */
#include "infra/lottery/parser.hpp"

#include "core/text.hpp"

namespace kestrova::lottery {
namespace {

using Json = nlohmann::json;

// The order is relied on: parse_draw_record reads index 0 as expect, 1 as openTime and 2 as
// openCode.
constexpr const char* RECORD_FIELDS[] = {"expect", "openTime", "openCode"};

// The member's trimmed text when it is a string that is not blank.
std::optional<std::string_view> usable_text(const Json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  // The view points into the record's own string and stays valid only while the record does.
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string backquoted(std::string_view text) {
  std::string out(1, '`');
  out.append(text).push_back('`');
  return out;
}

// An optional "+" and ASCII digits, read as a byte; none for anything else or above 255.
std::optional<unsigned> read_byte(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value from overflowing on a long run of digits. Leading
    // zeros pass, so "007" reads as 7, while a lone "+" gives none.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The "+" that separates the special number in the old form: the first one that follows a
// number rather than starting one, since every number may carry a leading "+".
std::size_t special_separator(std::string_view code) {
  // Start of the current comma-separated piece. In "01,02,03,04,05,06+07" the '+' at index 17
  // follows "06" (the piece begins at 15), so it is the separator. In "+1,+2,...,+7" each '+'
  // opens an empty piece, so none is returned and the new form applies.
  std::size_t piece_begin = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == ',') {
      piece_begin = i + 1;
    } else if (code[i] == '+' && !text::trim(code.substr(piece_begin, i - piece_begin)).empty()) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string draw_parse_error_text(const DrawParseError& error) {
  struct Visitor {
    std::string operator()(const NotAnObject&) const { return "record is not a JSON object"; }
    std::string operator()(const MissingField& e) const { return "missing or empty field " + backquoted(e.name); }
    std::string operator()(const BadOpenCode& e) const {
      return "openCode " + backquoted(e.code) + " must be old `6+1` or new 7-comma format";
    }
    std::string operator()(const BadSpecialNumber& e) const {
      return "special number " + backquoted(e.text) + " not a valid u8 in 1..=49";
    }
  };
  return std::visit(Visitor{}, error);
}

bool is_usable_draw_record(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* name : RECORD_FIELDS) {
    if (!usable_text(value, name)) return false;
  }
  return true;
}

const Json* pick_draw_record(const Json& value) {
  const Json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    const auto data = value.find("data");
    if (data != value.end() && data->is_array()) {
      list = &*data;
    } else {
      return is_usable_draw_record(value) ? &value : nullptr;
    }
  } else {
    return nullptr;
  }
  // The returned pointer refers into `value`, which must outlive it.
  for (const Json& element : *list) {
    if (is_usable_draw_record(element)) return &element;
  }
  return nullptr;
}

std::expected<std::vector<std::string_view>, DrawParseError> parse_open_code_numbers(std::string_view part,
                                                                                   std::size_t count,
                                                                                   std::string_view code) {
  const auto bad = [&] { return std::unexpected(DrawParseError(BadOpenCode{std::string(code)})); };
  std::vector<std::string_view> numbers;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = part.find(',', begin);
    const std::string_view piece =
        text::trim(part.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    const auto value = read_byte(piece);
    // An empty piece, as from a trailing or doubled comma, fails here too.
    if (!value || *value < 1 || *value > 49) return bad();
    numbers.push_back(piece);
    // Stops at the first surplus number rather than reading the rest.
    if (numbers.size() > count) return bad();
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (numbers.size() != count) return bad();
  return numbers;
}

std::expected<std::uint8_t, DrawParseError> parse_draw_number(std::string_view text_in, std::string_view code) {
  const std::string_view trimmed = text::trim(text_in);
  // Empty means the code ended without a special number, e.g. "1,2,3,4,5,6+", which counts as an
  // open-code fault rather than a bad number.
  if (trimmed.empty()) return std::unexpected(DrawParseError(BadOpenCode{std::string(code)}));
  const auto value = read_byte(trimmed);
  if (!value || *value < 1 || *value > 49) {
    return std::unexpected(DrawParseError(BadSpecialNumber{std::string(trimmed)}));
  }
  return static_cast<std::uint8_t>(*value);
}

std::expected<FetchedDraw, DrawParseError> parse_draw_record(const Json& record, std::string_view label) {
  if (!record.is_object()) return std::unexpected(DrawParseError(NotAnObject{}));
  std::string_view fields[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto value = usable_text(record, RECORD_FIELDS[i]);
    if (!value) return std::unexpected(DrawParseError(MissingField{RECORD_FIELDS[i]}));
    fields[i] = *value;
  }
  const std::string_view code = fields[2];

  std::expected<std::uint8_t, DrawParseError> special;
  if (const std::size_t plus = special_separator(code); plus != std::string_view::npos) {
    // The old form: six numbers, "+", the special number.
    const std::string_view left = code.substr(0, plus);
    const std::string_view right = code.substr(plus + 1);
    // A second '+' after the separator, as in "1,2,3,4,5,6+7+8" or "…6++7", refuses the whole
    // code.
    if (right.find('+') != std::string_view::npos) return std::unexpected(DrawParseError(BadOpenCode{std::string(code)}));
    // The six numbers are only checked; their values are not kept, since the stored open code is
    // the text itself.
    if (auto six = parse_open_code_numbers(left, 6, code); !six) return std::unexpected(six.error());
    special = parse_draw_number(right, code);
  } else {
    // The new form: seven numbers, the last one special.
    auto seven = parse_open_code_numbers(code, 7, code);
    if (!seven) return std::unexpected(seven.error());
    // The seventh number was already checked to lie in 1 to 49, so this call only converts it.
    special = parse_draw_number((*seven)[6], code);
  }
  if (!special) return std::unexpected(special.error());
  // The stored open code is the trimmed text as sent, in whichever form it came.
  return FetchedDraw{
      .fetched_source = std::string(label),
      .expect = std::string(fields[0]),
      .open_code = std::string(code),
      .open_time = std::string(fields[1]),
      .special_number = *special,
  };
}

}  // namespace kestrova::lottery
