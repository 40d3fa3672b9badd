// Reading JSON that comes from outside (the page, the draw sources, the recognition engines, the
// update server) with one bound on nesting, so a text of brackets costs time and memory in line
// with its length instead of a tree as deep as the text is long.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::json_reader {

// Containers deeper than this are refused. Every text the program reads nests a few levels.
inline constexpr std::size_t MAX_DEPTH = 64;

// nlohmann::json::parse with the bound: a text nested deeper is refused with the reader's own
// parse_error (at the first bracket past the bound), and whatever is wrong before that bracket
// is reported as the reader reports it.
[[nodiscard]] nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

// Whether `parse` would accept the text, told without building a tree; the reader's message
// when it would not. Linear in the text and in constant memory.
[[nodiscard]] std::expected<void, std::string> check(std::string_view text);

}  // namespace kestrova::json_reader
