/*
 * Implements the argument readers. Each kind reader takes the payload member, which may be null,
 * and returns the value or the reader's message. The messages come from `describe`,
 * `invalid_type`, `invalid_value` and `missing`. `Record` gives field access by key or by
 * position, and `Fields` in the header relies on that. `string_member_views` is a separate
 * one-pass simdjson path for payloads made only of strings. Whenever it returns none, the caller
 * reads the payload as an nlohmann tree instead.
 */
#include "main/args.hpp"

#include <simdjson.h>

#include <algorithm>
#include <limits>

#include "shell/app.hpp"

namespace kestrova::args {
namespace {

// How the reader names a JSON value in its messages.
std::string describe(const Json& value) {
  // `dump()` writes the value as JSON text, so a string keeps its quotes: the string 5 is
  // described as string "5".
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// A wrong kind is an invalid type; the right kind out of range is an invalid value.
ReadError invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

ReadError invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

ReadError missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// An integer written without fraction or exponent, in [min, max].
template <class T>
Read<T> integer(const Json* value, std::string_view key, std::string_view kind) {
  // nlohmann stores a parsed non-negative integer as unsigned and a negative one as signed, so
  // each branch checks only the bounds it can break. For example, `bet_number` given 300 gives
  // "invalid value: integer `300`, expected u8".
  if (value == nullptr) return std::unexpected(missing(key));
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(*value, kind));
    }
    return static_cast<T>(v);
  }
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    // A negative number for an unsigned target, such as -1 for u8, is refused before the cast can
    // wrap it.
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return std::unexpected(invalid_value(*value, kind));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(*value, kind));
      }
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(*value, kind));
      }
    }
    return static_cast<T>(v);
  }
  // A float such as 5.0 or 1e3, a string or a boolean ends here, because none of them is an
  // integer kind.
  return std::unexpected(invalid_type(*value, kind));
}

}  // namespace

Read<std::string> text(const Json* value, std::string_view key) {
  if (value == nullptr) return std::unexpected(missing(key));
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Read<std::uint64_t> revision(const Json* value, std::string_view key) {
  return integer<std::uint64_t>(value, key, "u64");
}

Read<std::int64_t> unix_seconds(const Json* value, std::string_view key) {
  return integer<std::int64_t>(value, key, "i64");
}

Read<std::uint8_t> bet_number(const Json* value, std::string_view key) {
  return integer<std::uint8_t>(value, key, "u8");
}

Read<std::optional<std::uint32_t>> optional_count(const Json* value, std::string_view key) {
  // Absent and JSON null both read as none; any other value must be a u32, so -1 or 4294967296 is
  // refused.
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>{};
  auto v = integer<std::uint32_t>(value, key, "u32");
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>(*v);
}

Read<std::optional<std::string>> optional_text(const Json* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto v = text(value, key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// The key is unused: an absent flag is none, and a present one can only fail with a type error.
Read<std::optional<bool>> optional_flag(const Json* value, std::string_view) {
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  if (!value->is_boolean()) return std::unexpected(invalid_type(*value, "a boolean"));
  return std::optional<bool>(value->get<bool>());
}

Read<const Json*> sequence(const Json* value, std::string_view key) {
  if (value == nullptr) return std::unexpected(missing(key));
  if (!value->is_array()) return std::unexpected(invalid_type(*value, "a sequence"));
  return value;
}

Read<Record> Record::open(const Json* value, std::string_view key, std::string_view record_name,
                          std::size_t field_count, bool exact) {
  std::string expectation = "struct " + std::string(record_name);
  if (value == nullptr) return std::unexpected(missing(key));
  if (value->is_object()) return Record(*value);
  if (value->is_array()) {
    std::size_t n = value->size();
    // For example, with `field_count` 3, a non-exact record accepts an array of 2 and its third
    // field reads as absent. An array of 4 gives "invalid length 4, expected struct X with 3
    // elements".
    if (n > field_count || (exact && n < field_count)) {
      return std::unexpected("invalid length " + std::to_string(n) + ", expected " + expectation + " with " +
                             std::to_string(field_count) + " elements");
    }
    return Record(*value);
  }
  return std::unexpected(invalid_type(*value, expectation));
}

const Json* Record::field(std::size_t index, std::string_view key) const {
  // In object form only the key matters; in array form only the position matters.
  if (m_value->is_object()) {
    auto it = m_value->find(key);
    return it == m_value->end() ? nullptr : &*it;
  }
  return index < m_value->size() ? &(*m_value)[index] : nullptr;
}

std::optional<StringMemberViews> string_member_views(const std::string& text, std::span<const std::string_view> keys) {
  namespace od = simdjson::ondemand;
  static_assert(shell::PAYLOAD_PADDING >= simdjson::SIMDJSON_PADDING);
  std::optional<simdjson::padded_string> copy;
  // simdjson reads up to SIMDJSON_PADDING bytes past the text, so the string's spare capacity is
  // used when it is large enough; otherwise a padded copy is made.
  simdjson::padded_string_view input(text.data(), text.size(), text.capacity());
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) input = copy.emplace(text);

  // A parser's buffers are sized to the longest text it has read. The short payloads, nearly
  // all of them, share one parser per thread, whose buffers stay that small; a longer text has a
  // parser of its own. Nothing read stays in the parser once this returns.
  constexpr std::size_t SHARED_PARSER_TEXTS = 4096;
  // One parser per thread, so concurrent commands never share parser buffers.
  thread_local od::parser shared_parser;
  std::optional<od::parser> own_parser;
  od::parser& parser = text.size() <= SHARED_PARSER_TEXTS ? shared_parser : own_parser.emplace();
  // The whole text is checked before the first member is read: UTF-8, structure, and no
  // control character left unescaped in a string.
  od::document document;
  od::object object;
  if (parser.iterate(input).get(document) != simdjson::SUCCESS) return std::nullopt;
  if (document.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  StringMemberViews read;
  std::vector<std::optional<std::string_view>> found(keys.size());
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) != simdjson::SUCCESS) return std::nullopt;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    const auto wanted = std::find(keys.begin(), keys.end(), key);
    // A JSON reader keeps the last of equal keys; that case is left to it.
    if (wanted != keys.end() && found[wanted - keys.begin()]) return std::nullopt;

    od::value value = field.value();
    std::string_view token = value.raw_json_token();
    // The raw token must open with a quote, so a number, bool, null, array or object member fails
    // the whole fast path; the quotes are then cut off.
    if (!token.starts_with('"')) return std::nullopt;
    const std::size_t close = token.find_last_of('"');
    if (close == 0) return std::nullopt;
    token = token.substr(1, close - 1);
    std::string_view content;
    bool in_text = false;
    if (token.find('\\') == std::string_view::npos) {
      // Without escapes the text between the quotes is the value: no copy through the parser.
      od::raw_json_string unread;
      // The value is still consumed as a string, so the iterator moves past it. The returned view
      // covers the caller's text only when no padded copy exists.
      if (value.get_raw_json_string().get(unread) != simdjson::SUCCESS) return std::nullopt;
      content = token;
      in_text = !copy;
    } else if (value.get_string().get(content) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    // Unwanted members are read all the same, so that one non-string among them still fails the
    // whole fast path.
    if (wanted == keys.end()) continue;
    // What lives only as long as the parser (an unescaped value) or the padded copy is kept.
    if (!in_text) content = read.owned.emplace_back(content);
    found[wanted - keys.begin()] = content;
  }
  // Nothing may follow the object.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;

  read.values.reserve(keys.size());
  for (const auto& value : found) {
    // A wanted key that was never seen fails the whole read.
    if (!value) return std::nullopt;
    read.values.push_back(*value);
  }
  return read;
}

std::optional<std::vector<std::string>> string_members(const std::string& text, std::span<const std::string_view> keys) {
  auto read = string_member_views(text, keys);
  if (!read) return std::nullopt;
  // The values are copied before the views' backing storage goes out of scope.
  return std::vector<std::string>(read->values.begin(), read->values.end());
}

const Json* member(const Json& payload, std::string_view key) {
  // A payload that is not an object reads as if every member were absent, and each reader then
  // reports it as missing.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string rejection(std::string_view command, std::string_view key, std::string_view error) {
  // For example, key `number`, command `add_bet` and an error E give "invalid args `number` for
  // command `add_bet`: E".
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(error);
}

}  // namespace kestrova::args
