// Reading a command's arguments from its JSON payload: each argument is the payload member
// of its name, read by its kind; records come as an object or as an array in field order.
// A failure is the text the bridge rejects the request with, before any lock or body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::args {

using Json = nlohmann::json;

// The reader's own message, e.g. "invalid type: string \"5\", expected u64".
using ReadError = std::string;

template <class T>
using Read = std::expected<T, ReadError>;

// One value by its kind; `value` is null when the member is absent.
[[nodiscard]] Read<std::string> text(const Json* value, std::string_view key);
[[nodiscard]] Read<std::uint64_t> revision(const Json* value, std::string_view key);
[[nodiscard]] Read<std::int64_t> unix_seconds(const Json* value, std::string_view key);
[[nodiscard]] Read<std::uint8_t> bet_number(const Json* value, std::string_view key);
[[nodiscard]] Read<std::optional<std::uint32_t>> optional_count(const Json* value, std::string_view key);
[[nodiscard]] Read<std::optional<std::string>> optional_text(const Json* value, std::string_view key);
[[nodiscard]] Read<std::optional<bool>> optional_flag(const Json* value, std::string_view key);
// A JSON array (possibly empty), whose elements the caller reads.
[[nodiscard]] Read<const Json*> sequence(const Json* value, std::string_view key);

// The fields of a record, from a JSON object (by key, unknown members ignored) or a JSON
// array (by position). `exact` records need exactly `field_count` elements in array form;
// the others may be shorter. A longer array is refused for every record.
class Record {
 public:
  [[nodiscard]] static Read<Record> open(const Json* value, std::string_view key, std::string_view record_name,
                                         std::size_t field_count, bool exact);

  // The field's value, or null when it is absent.
  [[nodiscard]] const Json* field(std::size_t index, std::string_view key) const;

 private:
  Record(const Json& value) : m_value(&value) {}
  const Json* m_value;
};

// Reads a record's fields in declared order into their places; the first field that cannot be
// read is kept as the error and the rest are skipped:
//   auto error = Fields(record)("sessionId", text, out.session_id)("number", bet_number, out.number).error;
class Fields {
 public:
  explicit Fields(const Record& record) : m_record(&record) {}

  template <class T, class Kind>
  Fields& operator()(std::string_view key, Kind kind, T& out) {
    if (!error) {
      auto value = kind(m_record->field(m_index, key), key);
      if (value) {
        out = std::move(*value);
      } else {
        error = std::move(value.error());
      }
    }
    ++m_index;
    return *this;
  }

  std::optional<ReadError> error;

 private:
  const Record* m_record;
  std::size_t m_index = 0;
};

// The members `keys` of a payload text that is a JSON object of strings only (the form the
// page sends), in the order of `keys`, read in one pass without a tree. None for every other
// text and for a key that is missing or given twice: the caller then reads the payload as a
// tree, whose refusals name what is wrong. `text` needs 64 bytes of spare capacity, or it is
// copied first.
[[nodiscard]] std::optional<std::vector<std::string>> string_members(const std::string& text,
                                                                    std::span<const std::string_view> keys);

// What string_members reads, without copying the values out: a value without escapes is a view
// into `text`, which must outlive it; any other is a view into a copy the result owns.
struct StringMemberViews {
  std::vector<std::string_view> values;  // in the order of the keys
  std::list<std::string> owned;          // its elements stay put when the result moves
};
[[nodiscard]] std::optional<StringMemberViews> string_member_views(const std::string& text,
                                                                   std::span<const std::string_view> keys);

// The member of the payload, or null when absent (also when the payload is not an object).
[[nodiscard]] const Json* member(const Json& payload, std::string_view key);

// The bridge's rejection text for an argument that cannot be read.
[[nodiscard]] std::string rejection(std::string_view command, std::string_view key, std::string_view error);

}  // namespace kestrova::args
