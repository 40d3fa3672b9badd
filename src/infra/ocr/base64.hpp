// Standard base64 (RFC 4648 alphabet, "=" padding) for screenshots: the strict reading of the
// text the page sends, which the recognition services then take as it is, and the writing of
// such a text from bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::ocr {

// The most characters a text of `bytes` decoded bytes can have: 4 for every 3 bytes begun.
[[nodiscard]] constexpr std::size_t base64_length_for(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// A screenshot as the recognition services take it: base64 text checked to be canonical, so it
// is exactly the text that encoding its bytes gives, and the number of bytes it stands for. The
// text is the caller's; it must outlive the value.
struct Base64Image {
  std::string_view text;
  std::size_t byte_count = 0;
};

// Canonical base64 only: a length that is a multiple of 4, no white space, "=" only as the
// final padding, and no set bits left over in the last symbol. The failure describes the
// first fault ("invalid byte 0x0a at offset 76", …). One pass, and nothing is decoded.
[[nodiscard]] std::expected<Base64Image, std::string> read_base64_strict(std::string_view text);

[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kestrova::ocr
