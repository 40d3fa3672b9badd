// A streaming JSON writer: compact text straight into a string, in the order the members are
// written. Its texts are exactly what the tree dump of the replies gives (UTF-8 as it is, the
// short escapes, other control characters as \u00xx, a text that is not valid UTF-8 with U+FFFD
// in place of each ill-formed sequence), without building a tree first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::json {

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// A member name written in the source, checked when the program is compiled: printable ASCII
// without quotation mark or reverse solidus, so it is copied out as it stands, with no
// escaping or UTF-8 check at run time.
class LiteralKey {
 public:
  consteval LiteralKey(const char* name) : m_name(name) {
    for (const char c : m_name) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') key_needs_escaping();
    }
  }

  [[nodiscard]] constexpr std::string_view name() const { return m_name; }

 private:
  static void key_needs_escaping();  // never defined: only named in a failing constant

  std::string_view m_name;
};

class Writer {
 public:
  explicit Writer(std::string& out) : m_out(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The member name of the next value inside an object.
  Writer& key(std::string_view name);

  Writer& value(std::string_view text);
  Writer& value(const std::string& text) { return value(std::string_view(text)); }
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(bool flag);
  Writer& value(std::uint64_t number);
  Writer& value(std::int64_t number);
  Writer& value(std::uint32_t number) { return value(static_cast<std::uint64_t>(number)); }
  Writer& value(std::int32_t number) { return value(static_cast<std::int64_t>(number)); }
  Writer& value(std::uint8_t number) { return value(static_cast<std::uint64_t>(number)); }
  Writer& null();
  // A value that is already JSON text, written as it is.
  Writer& raw(std::string_view json);

  // key(name).value(v)
  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // key() and member() for names written in the source, which need no escaping.
  Writer& literal_key(LiteralKey name);
  template <class T>
  Writer& literal_member(LiteralKey name, const T& v) {
    literal_key(name);
    return value(v);
  }

 private:
  void before_value();

  std::string& m_out;
  std::vector<bool> m_first;  // per open container: nothing written in it yet
  bool m_after_key = false;
};

}  // namespace kestrova::json
