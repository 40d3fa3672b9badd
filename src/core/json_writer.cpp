/*
 * Writes compact JSON into a caller-owned string as each call arrives. append_string quotes and
 * escapes text: it copies a plain ASCII prefix at once, then checks the rest as UTF-8 and escapes
 * it, or escapes the text::utf8_lossy form of the rest when it is ill-formed. Writer keeps one
 * flag per open object or array, and before_value combines that stack with m_after_key to decide
 * where commas go. For the output to be valid JSON, each begin needs its matching end, and each
 * value inside an object must follow a key or literal_key.
 */
#include "core/json_writer.hpp"

#include <array>
#include <charconv>

#include "core/text.hpp"

namespace kestrova::json {
namespace {

// Copies bytes that need no escape in whole runs, starting at `run`, and escapes only the quote,
// the backslash and bytes below 0x20. Bytes from 0x80 up pass through unchanged, so callers hand
// it text that is already well-formed UTF-8.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0x0f]);
    }
  }
  out.append(text, run, text.size() - run);
}

// Bytes that cannot stand in a JSON string as they are (controls, the quote, the backslash) and
// bytes beyond ASCII, whose sequences must be checked as UTF-8.
constexpr std::array<bool, 256> NOT_PLAIN = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Most texts are plain ASCII: copied in one go, with nothing to check or escape.
  std::size_t plain = 0;
  while (plain < text.size() && !NOT_PLAIN[static_cast<unsigned char>(text[plain])]) ++plain;
  out.append(text.substr(0, plain));
  const std::string_view rest = text.substr(plain);
  if (!rest.empty()) {
    // After an ASCII prefix the whole text is well-formed exactly when the rest is.
    if (text::first_invalid_utf8(rest) == std::string_view::npos) {
      append_escaped_valid(out, rest);
    } else {
      append_escaped_valid(out, text::utf8_lossy(rest));
    }
  }
  out.push_back('"');
}

// Picks the separator for the value about to be written. A value right after a key gets none. The
// first item in an open container gets none and clears that container's flag, and every later item
// gets a comma. With no container open nothing is written, so several top-level values are not
// separated.
void Writer::before_value() {
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (!m_first.empty()) {
    if (!m_first.back()) m_out.push_back(',');
    m_first.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  m_out.push_back('{');
  m_first.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  m_out.push_back('}');
  // Dropping the flag hands comma tracking back to the enclosing container, which before_value
  // already marked as non-empty when this container began.
  m_first.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  m_out.push_back('[');
  m_first.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  m_out.push_back(']');
  m_first.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(m_out, name);
  m_out.push_back(':');
  m_after_key = true;
  return *this;
}

Writer& Writer::literal_key(LiteralKey name) {
  before_value();
  m_out.push_back('"');
  m_out.append(name.name());
  // The closing quote and the colon go in one two-byte append. The name is not escaped because
  // LiteralKey checked it when the program was compiled.
  m_out.append("\":", 2);
  m_after_key = true;
  return *this;
}

Writer& Writer::value(std::string_view text) {
  before_value();
  append_string(m_out, text);
  return *this;
}

Writer& Writer::value(bool flag) {
  before_value();
  m_out += flag ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::uint64_t number) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  m_out.append(buffer, end);
  return *this;
}

Writer& Writer::value(std::int64_t number) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  m_out.append(buffer, end);
  return *this;
}

Writer& Writer::null() {
  before_value();
  m_out += "null";
  return *this;
}

// The text is appended without any check, but before_value still runs, so it gets the same comma
// placement as any other value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  m_out.append(json);
  return *this;
}

}  // namespace kestrova::json
