// Reading a draw-result source's reply: which JSON record holds the draw, and the rules of the
// open code in its old "6+1" and its new seven-number form. Pure functions of the decoded body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/lottery/fetched_draw.hpp"

namespace kestrova::lottery {

// Why a chosen record cannot be read as a draw.
struct NotAnObject {};
struct MissingField {
  std::string name;  // "expect", "openTime" or "openCode"
};
struct BadOpenCode {
  std::string code;  // the whole trimmed open code
};
struct BadSpecialNumber {
  std::string text;  // the trimmed special number
};
using DrawParseError = std::variant<NotAnObject, MissingField, BadOpenCode, BadSpecialNumber>;

// "record is not a JSON object", "missing or empty field `openTime`",
// "openCode `…` must be old `6+1` or new 7-comma format", "special number `…` not a valid u8 in 1..=49".
[[nodiscard]] std::string draw_parse_error_text(const DrawParseError& error);

// An object whose "expect", "openTime" and "openCode" are strings that are not blank.
[[nodiscard]] bool is_usable_draw_record(const nlohmann::json& value);

// The record to read from a decoded body: the first usable element of an array, or of the
// array under "data" (the object itself is then never used), or a usable object itself.
// Null when there is none.
[[nodiscard]] const nlohmann::json* pick_draw_record(const nlohmann::json& value);

// One record as the draw it describes, labelled with the source that sent it.
[[nodiscard]] std::expected<FetchedDraw, DrawParseError> parse_draw_record(const nlohmann::json& record,
                                                                          std::string_view label);

// Exactly `count` comma-separated numbers 1 to 49; their trimmed texts, or BadOpenCode(code).
[[nodiscard]] std::expected<std::vector<std::string_view>, DrawParseError> parse_open_code_numbers(
    std::string_view part, std::size_t count, std::string_view code);

// One drawn number: an optional "+", ASCII digits, a value 1 to 49. Empty -> BadOpenCode(code);
// anything else wrong -> BadSpecialNumber(trimmed text).
[[nodiscard]] std::expected<std::uint8_t, DrawParseError> parse_draw_number(std::string_view text,
                                                                           std::string_view code);

}  // namespace kestrova::lottery
