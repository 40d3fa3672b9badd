// Standard base64 (RFC 4648 alphabet, "=" padding) for screenshots: the strict reading of the
// text the page sends, and the writing of the text the recognition services take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::ocr {

// The most characters a text of `bytes` decoded bytes can have: 4 for every 3 bytes begun.
[[nodiscard]] constexpr std::size_t base64_length_for(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Canonical base64 only: a length that is a multiple of 4, no white space, "=" only as the
// final padding, and no set bits left over in the last symbol. The failure describes the
// fault ("invalid byte 0x0a at offset 76", …).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);

[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, for building a larger text without another copy.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace kestrova::ocr
