#include "infra/ocr/base64.hpp"

#include <array>
#include <cstdio>

namespace kestrova::ocr {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet; 0x80 for a byte outside it, "=" included.
constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(0x80);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto DECODING = decoding_table();

// The same test as the table's, in a form the compiler turns into vector compares.
inline bool outside_alphabet(unsigned char c) {
  const bool upper = static_cast<unsigned char>(c - 'A') < 26;
  const bool lower = static_cast<unsigned char>(c - 'a') < 26;
  const bool digit = static_cast<unsigned char>(c - '0') < 10;
  return !(upper | lower | digit | (c == '+') | (c == '/'));
}

// The start of the first 64-byte block of `symbols` that holds a byte outside the alphabet, or
// the end of the last whole block. Built also for AVX2, chosen when the processor has it: the
// image's text is the longest thing the program reads byte by byte.
constexpr std::size_t BLOCK = 64;
__attribute__((target_clones("avx2", "default"))) std::size_t end_of_clean_blocks(const unsigned char* bytes,
                                                                                  std::size_t symbols) {
  std::size_t i = 0;
  for (; i + BLOCK <= symbols; i += BLOCK) {
    std::uint8_t outside = 0;
    for (std::size_t j = 0; j < BLOCK; ++j) outside |= static_cast<std::uint8_t>(outside_alphabet(bytes[i + j]));
    if (outside != 0) break;
  }
  return i;
}

std::string invalid_byte(unsigned char byte, std::size_t offset) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "invalid byte 0x%02x at offset %zu", byte, offset);
  return text.data();
}

}  // namespace

std::expected<Base64Image, std::string> read_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());

  // Whole blocks without a branch per byte; the first block with a fault, and the rest after the
  // blocks, byte by byte, so the fault named is the first one.
  for (std::size_t i = end_of_clean_blocks(bytes, symbols); i < symbols; ++i) {
    if ((DECODING[bytes[i]] & 0x80) == 0) continue;
    if (bytes[i] == '=') return std::unexpected("invalid padding at offset " + std::to_string(i));
    return std::unexpected(invalid_byte(bytes[i], i));
  }
  // One or two symbols short of a full quantum leave 4 or 2 bits over; they must be zero.
  const std::uint8_t left_over = padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0x00;
  if (symbols > 0 && (DECODING[bytes[symbols - 1]] & left_over) != 0) {
    return std::unexpected("invalid last symbol at offset " + std::to_string(symbols - 1));
  }
  return Base64Image{text, symbols * 6 / 8};
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_length_for(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += ALPHABET[(group >> 6) & 63];
    out += ALPHABET[group & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kestrova::ocr
