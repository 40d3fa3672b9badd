/*
 * Turns a version text into numbers and compares two of them. Both readers cut the text at the
 * first "-" or "+" and split it at dots; parse_version_numbers reads a bad piece as 0, while
 * names_version_numbers refuses it.
 */
#include "core/version.hpp"

#include <charconv>

namespace kestrova::version {

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    std::uint64_t value = 0;
    bool digits = !piece.empty();
    // A piece such as "1a" or "" stays 0, as does one with more digits than 64 bits hold, which
    // from_chars reports through ec.
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec != std::errc{} || ptr != piece.data() + piece.size()) value = 0;
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) return numbers;
    // Example: "1..2-rc" gives [1, 0, 2], and an empty text gives [0].
    text.remove_prefix(dot + 1);
  }
}

bool names_version_numbers(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return false;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || ptr != piece.data() + piece.size()) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version_numbers(a);
  const auto right = parse_version_numbers(b);
  // Example: "1.2" equals "1.2.0", and "1.10" is greater than "1.9".
  for (std::size_t i = 0; i < left.size() || i < right.size(); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace kestrova::version
